#!/usr/bin/python3
"""ravlo-check --report, as headless Chromium draws the page it writes.

usage: report_page.py [--output DIR] [--fwrite-fails LIBRARY] RAVLO_CHECK [EMULATOR...]

On files made here from tests/data/samples (each sample; a hybrid of film,
interlaced and progressive parts joined; one of 140 alternating parts, past
the 64 segments a record lists; files that are not video; a path that is
not found and a folder without -r), with hostile names on Linux (<, &,
quotes, a script end tag, control characters, bytes not part of UTF-8, a
backslash; a right-to-left override and zero-width characters on Windows
too):

- the page is tools/output/report/page.html with page.css and page.js in
  their places and the run's data at its markers;
- the entries the page embeds equal, one for one, what it draws of the
  JSON records of --survey --format json on the same paths, made here; a
  run with -j 4 writes the same page as one with -j 1 but for the command
  line and date;
- Chromium, once the page's script made every row (--dump-dom, the virtual
  time letting its steps run), shows a row per record that is MPEG video,
  in order, and one closed group row counting the others: its name (escaped
  as a terminal shows it, judged by Python's strict UTF-8 decoder and
  Unicode's Cc and Cf categories) on hover, the name shown reading as it
  (the prefix above the table, then each … standing for what was left out,
  never cut at the end), result, shares, duration, segment and picture
  counts, method (a raw scan's with its note); its bar holds a span per
  segment listed with its kind, start, first picture and byte offset, its
  place and width along the displayed time, and a hover text made here from
  the JSON record; a hatched span for the segments not listed; the errors
  section lists exactly the error records; the summary is the --summary
  line; the totals by kind (time, and files having it), by verdict where
  the records give one, and by what the records are equal sums made here;
  the head names the paths, the command line (as shlex.join writes it), the
  version --version gives and the date of the run;
- in the address: #sort=-film orders the rows by film share, highest
  first, records without a survey last, the run's order among equals;
  #where=... each filter, #q=... a search (in another case; one that only
  files not video match), combined; #scale=duration gives each bar its
  length against the longest; #group=folder puts each row under its
  folder's heading row, which counts them;
- a tree of near-identical disc folders (rips/Lawrence of Arabia (1962)
  Disc N/VIDEO_TS, of VOB files alike and of DVD titles, with logs) walked
  twice with the page in it: no record of the page; each title named
  "FOLDER: title N" of its JSON record's path and title, found by a search
  for that name and grouped under its disc's folder; at 1000 and 1400 pixels
  each row's name differs from every other's; a script added to a copy of
  the page finds no name or column heading (sort arrow included) wider than
  its cell, there and on the page of the files at 1000 pixels;
- no name becomes markup: the page holds its three script elements and no
  other, and nothing outside it is referred to (no src, href, url() or
  @import; a Content-Security-Policy that allows none);
- without --survey the rows are the check's records, without bars, and -l
  writes the same page but for its command line;
- a report that cannot be created, or written (/dev/full), ends the run with
  2 and says why; with LIBRARY preloaded (a write to the page fails without
  setting errno, as C lets fwrite fail) it says "Input/output error", not
  what an earlier call left in errno.

Screenshots of the page are kept in DIR (by default the working folder):
report_page-1000.png and report_page-1400.png, and of the discs'
report_page-discs-1000.png and -1400.png. Under an emulator (the Windows
tool under Wine) the names are those Windows allows. Prints one line per
failed check and `N passed, M failed`; exits 1 on a failure, 77 (skipped)
when chromium is missing, unless CI is `true`.
"""
import datetime
import functools
import html.parser
import json
import math
import os
import re
import shlex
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
ELLIPSIS = "\u2026"
# Run after the page's script has drawn every row: marks each name cell and
# column heading whose text is wider than the cell (cut by the style), then
# clicks the first row's name and keeps what the path field then holds and
# what is selected in it.
PROBE = """<script>
(function wait() {
  if (document.documentElement.dataset.drawn !== "true") return setTimeout(wait, 10);
  document.querySelectorAll(".record .name, .heading > div").forEach(function (cell) {
    cell.dataset.width = cell.clientWidth;
    cell.dataset.overflow = cell.scrollWidth > cell.clientWidth;
  });
  var name = document.querySelector(".record .name");
  if (name) {
    name.click();
    document.documentElement.dataset.copied = document.getElementById("path").value;
    var field = document.activeElement;
    document.documentElement.dataset.selected = field.id + " " + field.selectionStart + " " + field.selectionEnd;
  }
  document.documentElement.dataset.probed = "true";
})();
</script>
</body>"""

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
        text += f", PTS {clock(segment['pts_seconds'])}"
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


def chromium_dom(chromium, page, profile, fragment="", screenshot=None, width=1400, probe=False):
    """The DOM once the page has drawn every row (the virtual time lets its
    steps run); with probe, of a copy of the page that marks cut cells."""
    if probe:
        with open(page, encoding="utf-8") as f:
            text = f.read()
        page = page + ".probe.html"
        with open(page, "w", encoding="utf-8") as f:
            f.write(text.replace("</body>", PROBE))
    url = "file://" + os.path.abspath(page) + fragment
    common = [chromium, "--headless", "--disable-gpu", "--disable-background-networking", "--no-first-run",
              f"--user-data-dir={profile}", f"--window-size={width},900", "--virtual-time-budget=60000"]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        common.append("--no-sandbox")
    if screenshot:
        subprocess.run(common + [f"--screenshot={screenshot}", url], capture_output=True, timeout=120)
    done = subprocess.run(common + ["--dump-dom", url], capture_output=True, timeout=120)
    return Tree(done.stdout.decode("utf-8"))


def by_id(tree, name):
    found = tree.root.find(lambda e: e.attributes.get("id") == name)
    return found[0] if found else None


def record_rows(tree):
    return tree.root.find(lambda e: "record" in e.classes and "row" in e.classes)


def group_rows(tree):
    return tree.root.find(lambda e: "group" in e.classes and "row" in e.classes)


def embedded(page_text):
    """The entries the page holds, as its script reads them."""
    match = re.search(r'<script type="application/json" id="record-data">(.*?)</script>', page_text, re.S)
    try:
        return json.loads(match.group(1)) if match else None
    except ValueError:
        return None


def run_data(page_text):
    match = re.search(r'<script type="application/json" id="run-data">(.*?)</script>', page_text, re.S)
    return json.loads(match.group(1)) if match else None


def without_run_data(page_text):
    return re.sub(r'(<script type="application/json" id="run-data">).*?(</script>)', r"\1\2", page_text, flags=re.S)


def drawn_entry(record, path, windows):
    """What the page embeds of a JSON record: [SHOWN, RESULT, MEANING,
    ERROR, SURVEY], SURVEY of a complete survey only; on Windows, for a name
    shown with escapes, then its parts and separators."""
    name = shown(path, windows)
    survey = record.get("survey")
    if survey and survey["complete"]:
        survey = [survey["duration_seconds"], *(survey["shares"][kind] for kind in KINDS),
                  survey["counts"]["pictures"], survey["method"], survey["method_note"], survey.get("verdict"),
                  survey["segments_not_listed"],
                  [[KINDS.index(s["kind"]), s["start_seconds"], s["duration_seconds"], s["pictures"],
                    s["first_picture"], s["offset"], s["pts_seconds"]] for s in survey["segments"]]]
    else:
        survey = None
    entry = [name, record["result"], record["meaning"], record.get("error"), survey]
    if windows and name != os.fsdecode(path):
        parts = re.split(r"([/\\])", os.fsdecode(path))
        entry.append([part if part in ("/", "\\") else shown(part, windows) for part in parts])
    return entry


def complete(record):
    survey = record.get("survey")
    return survey if survey and survey["complete"] else None


def not_video(record):
    """No sequence header, or no picture: collapsed into one group."""
    return "error" not in record and (complete(record)["counts"]["pictures"] == 0 if complete(record)
                                      else record["result"] == -1)


def has_kind(record, kind):
    return bool(complete(record)) and complete(record)["shares"][kind] > 0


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
    with open(os.path.join(folder, "notes.log"), "wb") as f:
        f.write(b"not video\n")
    names += ["hybrid.m2v", "many.m2v", "notes.log"]
    # __proto__: a name the page's script must not take for a property of
    # its own.
    hostile = ["a&b'c.m2v", "caf\u00e9.m2v", "rtl\u202egpj.m2v", "zero\u200bwidth\ufeff.m2v", "__proto__"]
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


def make_discs(folder):
    """rips/Lawrence of Arabia (1962) Disc N/VIDEO_TS, three discs of three
    title VOBs alike and a log each, and two discs of four titles (the IFO
    files of tests/data/dvd over film); and the VOB file of two discs whose
    names differ in their middle."""
    with open(os.path.join(SAMPLES, "pulldown.vob"), "rb") as f:
        vob = f.read()
    vob += bytes(-len(vob) % 2048)
    for disc in range(1, 6):
        video_ts = os.path.join(folder, "rips", f"Lawrence of Arabia (1962) Disc {disc}", "VIDEO_TS")
        os.makedirs(video_ts)
        if disc > 3:
            for name in os.listdir(os.path.join(os.path.dirname(SAMPLES), "dvd")):
                shutil.copy(os.path.join(os.path.dirname(SAMPLES), "dvd", name), video_ts)
        for number in range(1, 4 if disc <= 3 else 3):
            with open(os.path.join(video_ts, f"VTS_0{number}_1.VOB" if disc > 3 else f"VTS_01_{number}.VOB"),
                      "wb") as f:
                f.write(vob * 40)
        with open(os.path.join(video_ts, "rip.log"), "wb") as f:
            f.write(b"ripped\n")
    # Names that differ in their middle, not at the end.
    for season in (1, 2):
        video_ts = os.path.join(folder, "rips", f"The Prisoner Season {season} Disc 1 (1967)", "VIDEO_TS")
        os.makedirs(video_ts)
        with open(os.path.join(video_ts, "VTS_01_1.VOB"), "wb") as f:
            f.write(vob * 40)


def reads_as(label, prefix, name):
    """Whether a name shown cut reads as the name: the prefix shown above
    the table, then the label, each … standing for what was left out; never
    cut at its end."""
    pattern = re.escape(prefix) + ".+".join(re.escape(part) for part in label.split(ELLIPSIS))
    return bool(label) and not label.endswith(ELLIPSIS) and re.fullmatch(pattern, name, re.S) is not None


def prefix_of(tree):
    text = by_id(tree, "prefix").text()
    return text[len("Names below are in "):] if text else ""


def check_rows(tree, wanted, records, paths, surveyed, windows, what):
    """The record rows are those of the indices wanted, in order."""
    rows = record_rows(tree)
    got = [int(row.attributes.get("data-index", -1)) for row in rows]
    if not check(got == wanted, f"{what}: rows of records {got}, not {wanted}"):
        return rows
    prefix = prefix_of(tree)
    for index, row in zip(wanted, rows):
        record, path = records[index], paths[index]
        label = f"{what}: row {index} ({path!r})"
        cells = row.cells()
        name = shown(path, windows)
        check(reads_as(cells[0].text(), prefix, name), f"{label}: name {prefix!r} {cells[0].text()!r} for {name!r}")
        says = record.get("error", record["meaning"])
        check(cells[0].attributes.get("title") == name + "\n" + says, f"{label}: title {cells[0].attributes}")
        check(cells[1].text() == str(record["result"]), f"{label}: result {cells[1].text()!r}")
        check(("error" in record) == ("error" in row.classes), f"{label}: marked an error or not, wrongly")
        survey = complete(record)
        if not surveyed:
            check(len(cells) == 3 and cells[2].text() == says, f"{label}: check-only cells {cells[2:]}")
            continue
        check(len(cells) == 10, f"{label}: {len(cells)} cells")
        segments = cells[2].find(lambda e: "segment" in e.classes)
        if survey is None:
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


def files(count):
    return f"{count} file" + ("" if count == 1 else "s")


def check_others_group(tree, count, what):
    """The records not MPEG video: one closed group row that counts them."""
    heads = [row.text() for row in group_rows(tree)]
    expected = [f"{files(count)} not MPEG video (no sequence header, or no picture)"] if count else []
    check(heads == expected, f"{what}: group rows {heads}, not {expected}")


def check_totals(tree, records, surveyed, what):
    """The totals above the table, against sums of the JSON records made
    here in the run's order: each kind's displayed time and the files that
    have it; each verdict's files and time; the records by what they are."""
    totals = {e.attributes["data-where"]: e for e in tree.root.find(lambda e: "total" in e.classes)}
    videos = [complete(r) for r in records if complete(r) and not not_video(r)]
    expected = {}
    if surveyed:
        for kind in KINDS:
            seconds = 0
            for survey in videos:
                seconds += survey["duration_seconds"] * survey["shares"][kind] / 100
            having = sum(1 for survey in videos if survey["shares"][kind] > 0)
            expected[kind] = (seconds, having, f"{clock(seconds)} in {files(having)}")
        verdicts = {}
        for survey in videos:
            if survey.get("verdict") is not None:
                seconds, count = verdicts.get(survey["verdict"], (0, 0))
                verdicts[survey["verdict"]] = (seconds + survey["duration_seconds"], count + 1)
        for verdict, (seconds, count) in verdicts.items():
            expected["verdict:" + verdict] = (seconds, count, f"{files(count)}, {clock(seconds)}")
    others = sum(1 for r in records if not_video(r))
    failed = sum(1 for r in records if "error" in r)
    for where, count in (("video", len(records) - others - failed), ("other", others), ("error", failed)):
        expected[where] = (None, count, files(count))
    check(sorted(totals) == sorted(expected), f"{what}: totals of {sorted(totals)}, not {sorted(expected)}")
    for where, (seconds, count, text) in expected.items():
        total = totals.get(where)
        if total is None:
            continue
        a = total.attributes
        got = (float(a["data-seconds"]) if "data-seconds" in a else None, int(a.get("data-files", -1)),
               total.cells()[-1].text())
        check(got == (seconds, count, text), f"{what}: total {where} {got}, not {(seconds, count, text)}")


def check_context(tree, arguments, given, version, started, what, listed=None):
    """The page's head: the names given and the list, the command line and
    version, the date (UTC) of the run."""
    terms = [e.text() for e in by_id(tree, "context").find(lambda e: e.tag == "dt")]
    values = [[code.text() for code in dd.find(lambda e: e.tag == "code")]
              for dd in by_id(tree, "context").find(lambda e: e.tag == "dd")]
    facts = dict(zip(terms, values))
    check(facts.get("Checked", []) == given, f"{what}: checked {facts.get('Checked')}, not {given}")
    check(facts.get("List") == ([listed] if listed else None), f"{what}: list {facts.get('List')}, not {listed!r}")
    command = (facts.get("Command") or [""])[0]
    check(command.endswith(" " + shlex.join(arguments)),
          f"{what}: command {command!r}, not … {shlex.join(arguments)}")
    check(facts.get("Version") == [version], f"{what}: version {facts.get('Version')}, not {version!r}")
    date = (facts.get("Date") or [""])[0]
    check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", date) and started <= date <= time_now(),
          f"{what}: date {date!r}, not of the run (from {started})")


def time_now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def check_fitted(tree, what):
    """Every name cell and column heading holds its whole text: nothing cut
    by the style at the cell's end."""
    cells = tree.root.find(lambda e: "data-overflow" in e.attributes)
    check(tree.root.find(lambda e: e.attributes.get("data-probed") == "true"), f"{what}: the probe did not run")
    cut = [(c.text(), c.attributes["data-width"]) for c in cells if c.attributes["data-overflow"] != "false"]
    check(cells and not cut, f"{what}: cut by the style: {cut[:5]}")
    check(all(int(c.attributes["data-width"]) > 0 for c in cells), f"{what}: cells not laid out")


def check_page(tree, page_text, records, paths, summary, surveyed, windows, what):
    entries = embedded(page_text)
    expected = [drawn_entry(record, path, windows) for record, path in zip(records, paths)]
    check(entries == expected, f"{what}: the entries embedded are not the JSON records' drawn parts")
    check(from_assets(page_text), f"{what}: the page is not its HTML, style and script with the run's data")
    check(tree.root.find(lambda e: e.tag == "html" and e.attributes.get("data-drawn") == "true"),
          f"{what}: the page's script did not end")
    check_rows(tree, [i for i, r in enumerate(records) if not not_video(r)], records, paths, surveyed, windows, what)
    check_others_group(tree, sum(1 for r in records if not_video(r)), what)
    check_totals(tree, records, surveyed, what)
    errors = by_id(tree, "errors")
    listed = [[cell.text() for cell in row.cells()] for row in errors.find(lambda e: e.tag == "tr")[1:]]
    expected = [[shown(path, windows), record["error"]] for record, path in zip(records, paths) if "error" in record]
    check(listed == expected, f"{what}: errors {listed}, not {expected}")
    text = by_id(tree, "summary").text()
    check(text == f"{len(records)} records. {summary}", f"{what}: summary {text!r}, not {summary!r}")
    scripts = tree.root.find(lambda e: e.tag == "script")
    check(len(scripts) == 3, f"{what}: {len(scripts)} script elements")
    outside = re.sub(r'<script type="application/json" id="record-data">.*?</script>', "", page_text, flags=re.S)
    check(not re.search(r"\s(src|href)=|url\(|@import|://", outside), f"{what}: refers to something outside")
    check("content=\"default-src 'none';" in page_text, f"{what}: no Content-Security-Policy")


def check_address(chromium, page, profile, records, paths, windows):
    """Filters, search, sort, scale and groups asked in the page's address."""
    names = [shown(path, windows) for path in paths]
    video = [i for i, r in enumerate(records) if not not_video(r)]
    others = [i for i, r in enumerate(records) if not_video(r)]

    def film(index):
        survey = complete(records[index])
        return survey["shares"]["film"] if survey else None

    cases = [
        ("#sort=-film", sorted(video, key=lambda i: (film(i) is None, -(film(i) or 0), i)), len(others)),
        ("#where=film", [i for i in video if has_kind(records[i], "film")], 0),
        ("#where=interlaced&sort=name", sorted((i for i in video if has_kind(records[i], "interlaced")),
                                               key=lambda i: names[i]), 0),
        ("#where=error", [i for i in video if "error" in records[i]], 0),
        ("#where=video", [i for i in video if "error" not in records[i]], 0),
        ("#where=other", others, 0),
        ("#q=CAF", [i for i in video if "caf" in names[i].lower()], 0),
        ("#q=.png", [], sum(1 for i in others if ".png" in names[i])),
        ("#where=film&q=" + "%E2%80%A6".join(["hyb", "rid"]), [], 0),
        ("#where=film&q=hybrid", [i for i in video if has_kind(records[i], "film") and "hybrid" in names[i]], 0)]
    for fragment, wanted, hidden in cases:
        tree = chromium_dom(chromium, page, profile, fragment)
        check_rows(tree, wanted, records, paths, True, windows, fragment)
        check_others_group(tree, hidden, fragment)
        where = re.search(r"where=([^&]*)", fragment)
        pressed = [e.attributes["data-where"] for e in tree.root.find(lambda e: e.attributes.get("aria-pressed") ==
                                                                      "true")]
        check(pressed == ([where.group(1)] if where else []), f"{fragment}: totals pressed {pressed}")

    tree = chromium_dom(chromium, page, profile, "#scale=duration")
    longest = max(complete(r)["duration_seconds"] for r in records if complete(r))
    for index, row in zip(video, record_rows(tree)):
        bar = row.find(lambda e: "bar" in e.classes)
        if bar:
            width = re.search(r"(?:^|;)\s*width: ([0-9.e-]+)%", bar[0].attributes.get("style", ""))
            expected = 100 * complete(records[index])["duration_seconds"] / longest
            check(width and math.isclose(float(width.group(1)), expected, rel_tol=1e-5),
                  f"#scale=duration: row {index}: bar {bar[0].attributes}, not {expected} %")

    # Under each folder's heading row, the rows of that folder.
    tree = chromium_dom(chromium, page, profile, "#group=folder")
    rows = tree.root.find(lambda e: "row" in e.classes and ("record" in e.classes or "group" in e.classes))
    heading, under, count = None, 0, 0
    for row in rows + [None]:
        if row is not None and row.text().endswith("not MPEG video (no sequence header, or no picture)"):
            row = None
        if row is None or "group" in row.classes:
            if heading is not None:
                check(heading.text().endswith(f"({files(under)})"), f"#group=folder: {heading.text()!r} over {under}")
                count += under
            heading, under = row, 0
            if row is None:
                break
            continue
        folder = re.sub(r"(/[^/]*)?: title \d+$|/[^/]*$|^[^/]*$", "", names[int(row.attributes["data-index"])])
        check(heading is not None and heading.text().startswith(folder or "."),
              f"#group=folder: row {row.attributes['data-index']} under {heading and heading.text()!r}")
        under += 1
    check(count == len(video), f"#group=folder: {count} rows under headings, not {len(video)}")


def check_verdicts(chromium, page, page_text, records, paths, profile, windows):
    """Records that give verdicts (each its own here, in turn): their
    totals, and the filter of one with a space in its name."""
    verdicts = ["film", "vfr", "interlaced", "progressive", "mixed rates"]
    given = json.loads(json.dumps(records))
    for number, record in enumerate(r for r in given if complete(r) and not not_video(r)):
        record["survey"]["verdict"] = verdicts[number % len(verdicts)] if number % 7 else None
    entries = ",\n".join(json.dumps(drawn_entry(r, p, windows), ensure_ascii=False).replace("<", "\\u003c")
                         for r, p in zip(given, paths))
    with_verdicts = page + ".verdicts.html"
    with open(with_verdicts, "w", encoding="utf-8") as f:
        f.write(re.sub(r'(id="record-data">\[\n).*?(\n\]</script>)', lambda m: m.group(1) + entries + m.group(2),
                       page_text, count=1, flags=re.S))
    check_totals(chromium_dom(chromium, with_verdicts, profile), given, True, "verdicts")
    wanted = [i for i, r in enumerate(given) if complete(r) and complete(r).get("verdict") == "mixed rates"]
    check(wanted, "verdicts: none mixed")
    check_rows(chromium_dom(chromium, with_verdicts, profile, "#where=verdict:mixed%20rates"), wanted, given, paths,
               True, windows, "#where=verdict:mixed%20rates")


def check_discs(tool, chromium, folder, profile, output, windows):
    """A walk over near-identical disc folders, with the page in the tree:
    at 1000 pixels every row's name differs and holds its whole text, the
    page is no record of its own, and the titles are as check_disc_titles
    says."""
    tree_folder = os.path.join(folder, "discs")
    make_discs(tree_folder)
    page = os.path.join(tree_folder, "rips", "page.html")
    entries = []
    for _ in range(2):
        run(tool, "--survey", "-r", "--report", os.path.join("rips", "page.html"), "rips", cwd=tree_folder)
        with open(page, encoding="utf-8") as f:
            entries.append(embedded(f.read()))
    check(entries[0] and entries[0] == entries[1] and not any("page.html" in e[0] for e in entries[1]),
          f"discs: the page's own records {entries[1] and [e[0] for e in entries[1]]}")
    check_disc_titles(tool, chromium, tree_folder, page, entries[0], profile)
    for width in (1000, 1400):
        tree = chromium_dom(chromium, page, profile, "#sort=-interlaced", width=width, probe=True,
                            screenshot=os.path.join(output, f"report_page-discs-{width}.png"))
        labels = [row.cells()[0].text() for row in record_rows(tree)]
        check(len(labels) == len([e for e in entries[0] if e[4] and e[4][4]]) == 19,
              f"discs at {width} px: {len(labels)} rows")
        check(len(set(labels)) == len(labels), f"discs at {width} px: names alike in {labels}")
        prefix = "rips" + ("\\" if windows else "/")
        check(prefix_of(tree) == prefix, f"discs at {width} px: prefix {prefix_of(tree)!r}")
        for row in record_rows(tree):
            name = entries[0][int(row.attributes["data-index"])][0]
            check(reads_as(row.cells()[0].text(), prefix, name), f"discs at {width} px: {row.cells()[0].text()!r}"
                  f" for {name!r}")
        check_fitted(tree, f"discs at {width} px")
        html_element = tree.root.find(lambda e: e.tag == "html")[0].attributes
        first = entries[0][int(record_rows(tree)[0].attributes["data-index"])][0]
        check(html_element.get("data-copied") == first and
              html_element.get("data-selected") == f"path 0 {len(first)}",
              f"discs at {width} px: a click on {first!r} put {html_element.get('data-copied')!r} in the path field, "
              f"selected {html_element.get('data-selected')!r}")


def check_disc_titles(tool, chromium, tree_folder, page, entries, profile):
    """The discs' titles on the page: each named as the text output names it,
    "FOLDER: title N" of its JSON record's path and title; searched by that
    name; and grouped under the folder that holds its VIDEO_TS folder."""
    done = run(tool, "--survey", "--format", "json", "-r", "--report", os.path.join("rips", "page.html"), "rips",
               cwd=tree_folder)
    records = [json.loads(line) for line in done.stdout.decode("utf-8").splitlines()]
    named = [f"{r['path']}: title {r['title']}" if "title" in r else r["path"] for r in records]
    check(named == [e[0] for e in entries], f"disc titles: the page's names {[e[0] for e in entries]}, JSON's {named}")
    # The two discs of tests/data/dvd's four titles each (lsdvd lists them).
    titles = [i for i, r in enumerate(records) if "title" in r]
    check(sorted(records[i]["title"] for i in titles) == [1, 1, 2, 2, 3, 3, 4, 4], f"disc titles: {titles}")
    wanted = [i for i in titles if records[i]["title"] == 2]
    got = [int(row.attributes["data-index"]) for row in record_rows(chromium_dom(chromium, page, profile,
                                                                                 "#q=VIDEO_TS%3A%20title%202"))]
    check(got == wanted, f"#q=VIDEO_TS: title 2: rows {got}, not {wanted}")
    tree = chromium_dom(chromium, page, profile, "#group=folder")
    heading = None
    for row in tree.root.find(lambda e: "row" in e.classes and ("record" in e.classes or "group" in e.classes)):
        if "group" in row.classes:
            heading = row.text()
            continue
        index = int(row.attributes["data-index"])
        if index in titles:
            disc = re.sub(r"[\\/][^\\/]*$", "", records[index]["path"])
            check(heading is not None and heading.startswith(disc + " ("),
                  f"#group=folder: title row {index} ({named[index]!r}) under {heading!r}, not {disc!r}")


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
        version = run(tool, "--version", cwd=files).stdout.decode("utf-8").splitlines()[0]
        json_run = run(tool, "--survey", "--format", "json", "-j", "1", *given, cwd=files)
        records = [json.loads(line) for line in json_run.stdout.decode("utf-8").splitlines()]
        check(len(records) == len(paths), f"{len(records)} JSON records for {len(paths)} paths")
        pages = {}
        started = time_now()
        for jobs in ("1", "4"):
            page = os.path.join(folder, f"page-{jobs}.html")
            done = run(tool, "--survey", "--summary", "--report", page, "-j", jobs, *given, cwd=files)
            check(done.returncode == 1, f"-j {jobs}: exit status {done.returncode}, {done.stderr!r}")
            with open(page, "rb") as f:
                pages[jobs] = f.read().decode("utf-8")
            summary = done.stderr.decode("utf-8").splitlines()[-1]
        # The same page, but for the command line and the date.
        runs = [{k: v for k, v in run_data(pages[jobs]).items() if k not in ("command", "date")} for jobs in "14"]
        check(without_run_data(pages["1"]) == without_run_data(pages["4"]) and runs[0] == runs[1],
              "-j 4 wrote another page than -j 1")
        page = os.path.join(folder, "page-1.html")
        page_text = pages["1"]
        for width in (1000, 1400):
            shot = os.path.join(output, f"report_page-{width}.png")
            tree = chromium_dom(chromium, page, profile, screenshot=shot, width=width)
            with open(shot, "rb") as f:
                check(f.read(8) == b"\x89PNG\r\n\x1a\n", f"no screenshot at {width} px kept")
        check_page(tree, page_text, records, paths, summary, True, windows, "--survey")
        check_context(tree, ["--survey", "--summary", "--report", page, "-j", "1", *(shown(p, windows) for p in given)],
                      [shown(p, windows) for p in given], version, started, "--survey")
        check_fitted(chromium_dom(chromium, page, profile, "#sort=-interlaced", width=1000, probe=True),
                     "at 1000 px")
        check_address(chromium, page, profile, records, paths, windows)
        check_verdicts(chromium, page, page_text, records, paths, profile, windows)
        check_discs(tool, chromium, folder, profile, output, windows)

        check_run = run(tool, "--format", "json", *given, cwd=files)
        check_records = [json.loads(line) for line in check_run.stdout.decode("utf-8").splitlines()]
        plain = os.path.join(folder, "check.html")
        done = run(tool, "--summary", "--report", plain, *given, cwd=files)
        with open(plain, encoding="utf-8") as f:
            plain_text = f.read()
        plain_tree = chromium_dom(chromium, plain, profile)
        check_page(plain_tree, plain_text, check_records, paths, done.stderr.decode("utf-8").splitlines()[-1], False,
                   windows, "without --survey")
        check_rows(chromium_dom(chromium, plain, profile, "#where=other"),
                   [i for i, r in enumerate(check_records) if not_video(r)], check_records, paths, False, windows,
                   "without --survey, #where=other")
        names_only = os.path.join(folder, "names-only.html")
        run(tool, "-l", "--summary", "--report", names_only, *given, cwd=files)
        with open(names_only, encoding="utf-8") as f:
            names_text = f.read()
        check(without_run_data(names_text) == without_run_data(plain_text),
              "-l wrote another page than the check's records")
        with open(os.path.join(files, "list.txt"), "wb") as f:
            f.write(b"".join(path + b"\0" for path in paths))
        listed = os.path.join(folder, "listed.html")
        started = time_now()
        run(tool, "-0", "--files-from", "list.txt", "--report", listed, cwd=files)
        check_context(chromium_dom(chromium, listed, profile), ["-0", "--files-from", "list.txt", "--report", listed],
                      [], version, started, "--files-from", listed="list.txt")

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
