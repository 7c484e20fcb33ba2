#!/usr/bin/python3
"""ravlo-check --report, as headless Chromium draws the page it writes.

usage: report_page.py [--output DIR] [--fwrite-fails LIBRARY] RAVLO_CHECK [EMULATOR...]

On files made here from tests/data/samples (each sample; a hybrid of film,
interlaced and progressive parts joined; one of 140 alternating parts, past
the 64 segments a record lists; a file that is not video; a path that is not
found and a folder without -r), with hostile names on Linux (<, &, quotes, a
script end tag, control characters, bytes not part of UTF-8, a backslash;
a right-to-left override and zero-width characters on Windows too):

- the page is tools/output/report/page.html with page.css and page.js in
  their places and the run's data at its markers;
- the records the page embeds equal, one for one, the JSON records of
  --survey --format json on the same paths; a run with -j 4 writes the same
  page as one with -j 1;
- Chromium, after the page's script ran (--dump-dom), shows a row per
  record, in order: its name (escaped as a terminal shows it, judged by
  Python's strict UTF-8 decoder and Unicode's Cc and Cf categories), result,
  shares, duration, segment and picture counts, method (a raw scan's with its
  note); its bar holds a span per segment listed with its kind, start, first
  picture and byte offset, its
  place and width along the displayed time, and a hover text made here from
  the JSON record; a hatched span for the segments not listed; the errors
  section lists exactly the error records; the summary is the --summary line;
- #sort=-film orders the rows by film share, highest first, records without
  a survey last, the run's order among equals;
- no name becomes markup: the page holds its three script elements and no
  other, and nothing outside it is referred to (no src, href, url() or
  @import; a Content-Security-Policy that allows none);
- without --survey the rows are the check's records, without bars, and -l
  writes the same page;
- a report that cannot be created, or written (/dev/full), ends the run with
  2 and says why; with LIBRARY preloaded (a write to the page fails without
  setting errno, as C lets fwrite fail) it says "Input/output error", not
  what an earlier call left in errno.

A screenshot of the page is kept in DIR (by default the working folder) as
report_page.png. Under an emulator (the Windows tool under Wine) the names
are those Windows allows. Prints one line per failed check and
`N passed, M failed`; exits 1 on a failure, 77 (skipped) when chromium is
missing, unless CI is `true`.
"""
import functools
import html.parser
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unicodedata

import checks

SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "samples")
# The page's HTML, style and script, as the tool's build embeds them.
ASSETS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools", "output", "report")
KINDS = ("film", "progressive", "interlaced")

# A failed check's line is its message alone.
check = functools.partial(checks.check, prefix="")


def shown(name, windows):
    """A name as a terminal shows it: bytes not part of UTF-8, control and
    format characters (such as U+202E, which would turn the name around) as
    \\xHH, a backslash (but on Windows) as \\\\."""
    text = ""
    for character in os.fsdecode(name) if isinstance(name, bytes) else name:
        if "\udc80" <= character <= "\udcff":
            text += f"\\x{ord(character) - 0xdc00:02x}"
        elif character == "\\" and not windows:
            text += "\\\\"
        elif unicodedata.category(character) in ("Cc", "Cf"):
            text += "".join(f"\\x{byte:02x}" for byte in character.encode())
        else:
            text += character
    return text


def clock(seconds):
    milliseconds = math.floor(seconds * 1000 + 0.5)
    return (f"{milliseconds // 3600000}:{milliseconds // 60000 % 60:02d}:{milliseconds // 1000 % 60:02d}."
            f"{milliseconds % 1000:03d}")


def hover(segment):
    start, duration = segment["start_seconds"], segment["duration_seconds"]
    text = (f"{segment['kind']} from {clock(start)} to {clock(start + duration)}, {segment['pictures']} pictures "
            f"from picture {segment['first_picture']} at byte {segment['offset']}")
    if segment["pts_seconds"] is not None:
        text += f", PTS {segment['pts_seconds']:.3f} s"
    return text


class Element:
    def __init__(self, tag, attributes, parent):
        self.tag, self.attributes, self.parent = tag, dict(attributes), parent
        self.children = []
        self.classes = (self.attributes.get("class") or "").split()

    def text(self):
        return "".join(child if isinstance(child, str) else child.text() for child in self.children)

    def find(self, predicate):
        found = [self] if predicate(self) else []
        for child in self.children:
            if isinstance(child, Element):
                found += child.find(predicate)
        return found

    def cells(self):
        return [child for child in self.children if isinstance(child, Element)]


VOID = {"meta", "br", "img", "input", "link", "hr"}


class Tree(html.parser.HTMLParser):
    """The DOM Chromium dumps, as a tree of elements."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.root = Element("#document", {}, None)
        self.at = self.root
        self.feed(text)

    def handle_starttag(self, tag, attributes):
        element = Element(tag, attributes, self.at)
        self.at.children.append(element)
        if tag not in VOID:
            self.at = element

    def handle_endtag(self, tag):
        at = self.at
        while at is not self.root and at.tag != tag:
            at = at.parent
        if at is not self.root:
            self.at = at.parent

    def handle_data(self, data):
        self.at.children.append(data)


def run(tool, *arguments, cwd, env=None):
    return subprocess.run(tool + list(arguments), cwd=cwd, capture_output=True, timeout=120,
                          env=dict(os.environ, **env) if env else None)


def chromium_dom(chromium, page, profile, fragment="", screenshot=None):
    url = "file://" + os.path.abspath(page) + fragment
    common = [chromium, "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={profile}"]
    if screenshot:
        subprocess.run(common + [f"--screenshot={screenshot}", "--window-size=1400,900", url],
                       capture_output=True, timeout=120)
    done = subprocess.run(common + ["--dump-dom", url], capture_output=True, timeout=120)
    return Tree(done.stdout.decode("utf-8"))


def embedded(page_text):
    """The entries the page holds, as its script reads them."""
    match = re.search(r'<script type="application/json" id="record-data">(.*?)</script>', page_text, re.S)
    try:
        return json.loads(match.group(1)) if match else None
    except ValueError:
        return None


def from_assets(page_text):
    """Whether the page is page.html with page.css and page.js in the place
    of their markers' lines, and data where @records@ and @run@ are."""

    def asset(name):
        with open(os.path.join(ASSETS, name), encoding="utf-8", newline="") as f:
            return f.read()

    template = asset("page.html").replace("@page.css@\n", asset("page.css")).replace("@page.js@\n", asset("page.js"))
    before_records, before_run, after_run = re.split("@records@|@run@", template)
    return re.fullmatch(re.escape(before_records) + ".*" + re.escape(before_run) + ".*" + re.escape(after_run),
                        page_text, re.S) is not None


def make_files(folder, windows):
    """The files, and the paths given to the tool (names relative to folder)."""

    def sample(name):
        with open(os.path.join(SAMPLES, name), "rb") as f:
            return f.read()

    names = sorted(os.listdir(SAMPLES))
    for name in names:
        shutil.copy(os.path.join(SAMPLES, name), os.path.join(folder, name))
    film, interlaced, progressive = sample("pulldown.m2v"), sample("mpeg2-interlaced.m2v"), sample(
        "mpeg2-progressive.m2v")
    with open(os.path.join(folder, "hybrid.m2v"), "wb") as f:
        f.write(film + interlaced + film + progressive)
    with open(os.path.join(folder, "many.m2v"), "wb") as f:
        f.write((film + interlaced) * 70)
    names += ["hybrid.m2v", "many.m2v"]
    hostile = ["a&b'c.m2v", "caf\u00e9.m2v", "rtl\u202egpj.m2v", "zero\u200bwidth\ufeff.m2v"]
    if not windows:
        hostile += [b'lt<gt>amp&quot".m2v', b"</script><script>document.title='x'</script>.m2v",
                    b"<!--.m2v", b"c0\x01\x1b[2J.m2v", b"c1\xc2\x9b.m2v", b"del\x7f.m2v", b"ff\xff\xfe.m2v",
                    b"back\\slash.m2v", b"new\nline.m2v"]
    for name in hostile:
        # A name with a / is in folders of its parts' names.
        os.makedirs(os.path.dirname(os.path.join(os.fsencode(folder), os.fsencode(name))), exist_ok=True)
        with open(os.path.join(os.fsencode(folder), os.fsencode(name)), "wb") as f:
            f.write(film + interlaced)
    os.mkdir(os.path.join(folder, "folder"))
    return [os.fsencode(name) for name in names + hostile] + [b"not-there.m2v", b"folder"]


def check_rows(tree, records, paths, surveyed, windows, what):
    rows = tree.root.find(lambda e: "record" in e.classes and "row" in e.classes)
    if not check(len(rows) == len(records), f"{what}: {len(rows)} rows for {len(records)} records"):
        return rows
    for index, (row, record, path) in enumerate(zip(rows, records, paths)):
        label = f"{what}: row {index} ({path!r})"
        check(row.attributes.get("data-index") == str(index), f"{label}: data-index {row.attributes}")
        cells = row.cells()
        name = shown(path, windows)
        check(cells[0].text() == name, f"{label}: name {cells[0].text()!r}, not {name!r}")
        says = record.get("error", record["meaning"])
        check(cells[0].attributes.get("title") == name + "\n" + says, f"{label}: title {cells[0].attributes}")
        check(cells[1].text() == str(record["result"]), f"{label}: result {cells[1].text()!r}")
        check(("error" in record) == ("error" in row.classes), f"{label}: marked an error or not, wrongly")
        survey = record.get("survey")
        if not surveyed:
            check(len(cells) == 3 and cells[2].text() == says, f"{label}: check-only cells {cells[2:]}")
            continue
        check(len(cells) == 10, f"{label}: {len(cells)} cells")
        segments = cells[2].find(lambda e: "segment" in e.classes)
        if survey is None or not survey["complete"]:
            check(not segments and cells[2].text() == says, f"{label}: no bar, but {cells[2].text()!r}")
            continue
        expected = [f"{survey['shares'][kind]:.1f}" for kind in KINDS] + [
            clock(survey["duration_seconds"]),
            str(len(survey["segments"]) + survey["segments_not_listed"]),
            str(survey["counts"]["pictures"]),
            survey["method"] + (": " + survey["method_note"] if survey["method_note"] else "")]
        got = [cell.text() for cell in cells[3:]]
        check(got == expected, f"{label}: cells {got}, not {expected}")
        total = survey["duration_seconds"]
        if total <= 0:
            check(not segments and cells[2].text() == says, f"{label}: bar of no time: {cells[2].text()!r}")
            continue
        listed = [s for s in segments if "unlisted" not in s.classes]
        check(len(listed) == len(survey["segments"]), f"{label}: {len(listed)} segments drawn")
        for span, segment in zip(listed, survey["segments"]):
            a = span.attributes
            check(segment["kind"] in span.classes and a.get("data-kind") == segment["kind"] and
                  float(a.get("data-start")) == segment["start_seconds"] and
                  float(a.get("data-duration")) == segment["duration_seconds"] and
                  int(a.get("data-first-picture")) == segment["first_picture"] and
                  int(a.get("data-offset")) == segment["offset"], f"{label}: segment {a} for {segment}")
            check(a.get("title") == hover(segment), f"{label}: hover {a.get('title')!r}, not {hover(segment)!r}")
            place = re.fullmatch(r"left: ([0-9.e-]+)%; width: ([0-9.e-]+)%;", a.get("style", ""))
            # Chromium gives a style's percentages to six digits.
            check(place and math.isclose(float(place.group(1)), 100 * segment["start_seconds"] / total,
                                         rel_tol=1e-5, abs_tol=1e-9) and
                  math.isclose(float(place.group(2)), 100 * segment["duration_seconds"] / total, rel_tol=1e-5),
                  f"{label}: placed {a.get('style')!r}")
        unlisted = [s for s in segments if "unlisted" in s.classes]
        check(len(unlisted) == (1 if survey["segments_not_listed"] else 0) and
              all(s.attributes.get("title") == f"{survey['segments_not_listed']} more segments, not listed"
                  for s in unlisted), f"{label}: {len(unlisted)} spans for segments not listed")
    return rows


def check_page(tree, page_text, records, paths, summary, surveyed, windows, what):
    entries = embedded(page_text)
    check(entries is not None and [entry[0] for entry in entries] == records,
          f"{what}: the records embedded are not the JSON records")
    check(from_assets(page_text), f"{what}: the page is not its HTML, style and script with the run's data")
    check(tree.root.find(lambda e: e.tag == "html" and e.attributes.get("data-drawn") == "true"),
          f"{what}: the page's script did not end")
    check_rows(tree, records, paths, surveyed, windows, what)
    errors = tree.root.find(lambda e: e.attributes.get("id") == "errors")[0]
    listed = [[cell.text() for cell in row.cells()] for row in errors.find(lambda e: e.tag == "tr")[1:]]
    expected = [[shown(path, windows), record["error"]] for record, path in zip(records, paths) if "error" in record]
    check(listed == expected, f"{what}: errors {listed}, not {expected}")
    text = tree.root.find(lambda e: e.attributes.get("id") == "summary")[0].text()
    check(text == f"{len(records)} records. {summary}", f"{what}: summary {text!r}, not {summary!r}")
    scripts = tree.root.find(lambda e: e.tag == "script")
    check(len(scripts) == 3, f"{what}: {len(scripts)} script elements")
    outside = re.sub(r'<script type="application/json" id="record-data">.*?</script>', "", page_text, flags=re.S)
    check(not re.search(r"\s(src|href)=|url\(|@import|://", outside), f"{what}: refers to something outside")
    check("content=\"default-src 'none';" in page_text, f"{what}: no Content-Security-Policy")


def main():
    arguments = sys.argv[1:]
    options = {"--output": os.getcwd(), "--fwrite-fails": None}
    while arguments[:1] and arguments[0] in options:
        options[arguments[0]], arguments = arguments[1], arguments[2:]
    output = options["--output"]
    if not arguments:
        sys.exit(__doc__.split("\n\n")[1])
    tool = arguments[1:] + [os.path.abspath(arguments[0])]
    windows = len(tool) > 1
    chromium = shutil.which("chromium")
    if not chromium:
        print("chromium not found")
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
    os.makedirs(output, exist_ok=True)
    with tempfile.TemporaryDirectory() as folder:
        files = os.path.join(folder, "files")
        os.mkdir(files)
        paths = make_files(files, windows)
        given = [os.fsdecode(path) for path in paths]
        profile = os.path.join(folder, "profile")
        json_run = run(tool, "--survey", "--format", "json", "-j", "1", *given, cwd=files)
        records = [json.loads(line) for line in json_run.stdout.decode("utf-8").splitlines()]
        check(len(records) == len(paths), f"{len(records)} JSON records for {len(paths)} paths")
        pages = {}
        for jobs in ("1", "4"):
            page = os.path.join(folder, f"page-{jobs}.html")
            done = run(tool, "--survey", "--summary", "--report", page, "-j", jobs, *given, cwd=files)
            check(done.returncode == 1, f"-j {jobs}: exit status {done.returncode}, {done.stderr!r}")
            with open(page, "rb") as f:
                pages[jobs] = f.read()
            summary = done.stderr.decode("utf-8").splitlines()[-1]
        check(pages["1"] == pages["4"], "-j 4 wrote another page than -j 1")
        page = os.path.join(folder, "page-1.html")
        page_text = pages["1"].decode("utf-8")
        tree = chromium_dom(chromium, page, profile, screenshot=os.path.join(output, "report_page.png"))
        check_page(tree, page_text, records, paths, summary, True, windows, "--survey")
        with open(os.path.join(output, "report_page.png"), "rb") as f:
            check(f.read(8) == b"\x89PNG\r\n\x1a\n", "no screenshot kept")

        sorted_tree = chromium_dom(chromium, page, profile, "#sort=-film")
        rows = sorted_tree.root.find(lambda e: "record" in e.classes and "row" in e.classes)

        def film(index):
            survey = records[index].get("survey")
            return survey["shares"]["film"] if survey and survey["complete"] else None

        order = sorted(range(len(records)), key=lambda i: (film(i) is None, -(film(i) or 0), i))
        got = [int(row.attributes["data-index"]) for row in rows]
        check(got == order, f"#sort=-film: rows in the order {got}, not {order}")

        check_run = run(tool, "--format", "json", *given, cwd=files)
        check_records = [json.loads(line) for line in check_run.stdout.decode("utf-8").splitlines()]
        plain = os.path.join(folder, "check.html")
        done = run(tool, "--summary", "--report", plain, *given, cwd=files)
        with open(plain, encoding="utf-8") as f:
            plain_text = f.read()
        check_page(chromium_dom(chromium, plain, profile), plain_text, check_records, paths,
                   done.stderr.decode("utf-8").splitlines()[-1], False, windows, "without --survey")
        names_only = os.path.join(folder, "names-only.html")
        run(tool, "-l", "--summary", "--report", names_only, *given, cwd=files)
        with open(names_only, encoding="utf-8") as f:
            check(f.read() == plain_text, "-l wrote another page than the check's records")

        missing = os.path.join(folder, "no-folder", "page.html")
        cannot = [(missing, b"cannot write the report " + os.fsencode(missing) + b": No such file or directory", b"",
                   None),
                  (files, b"cannot write the report " + os.fsencode(files) + b": ", b"", None)]
        if not windows:
            cannot.append(("/dev/full", b"cannot write the report /dev/full: No space left on device", b"hybrid", None))
        if options["--fwrite-fails"]:
            # A new page: the status read that finds none leaves ENOENT in errno.
            unsaid = os.path.join(folder, "unsaid.html")
            cannot.append((unsaid, b"cannot write the report " + os.fsencode(unsaid) + b": Input/output error", b"",
                           {"LD_PRELOAD": os.path.abspath(options["--fwrite-fails"])}))
        for where, message, out, env in cannot:
            done = run(tool, "--survey", "--report", where, "hybrid.m2v", cwd=files, env=env)
            said = done.stderr.strip().split(b"\n")[-1]
            check(done.returncode == 2 and said.startswith(b"ravlo-check: " + message) and
                  done.stdout.startswith(out), f"--report {where}: status {done.returncode}, said {done.stderr!r}")
    sys.exit(checks.tally())


if __name__ == "__main__":
    main()
