#!/usr/bin/python3
"""ravlo-check against names and files that turn hostile:
  - on a terminal, control characters in names are escaped in the results and
    the progress line, and the progress line is cleared before each result
    when both go to the same terminal;
  - on a terminal, a table of names (controls, format characters such as the
    bidirectional overrides, a backslash, valid and invalid UTF-8, with
    Python's strict decoder and Unicode database the judges) is shown
    escaped exactly once in text, TSV, -l, its stderr lines and messages; in
    JSON, on a terminal or not, the name is the text Python decodes, with
    path_lossy when it is not UTF-8;
  - a record longer than a pipe's atomic size (here 18 KiB) goes out in one
    write call, seen by strace;
  - a file a walk listed as regular that is a FIFO by its turn is reported,
    never waited on;
  - a file cut while the survey reads it through a mapping is reported as a
    failed read, the process not ended by SIGBUS; a SIGBUS sent to the tool
    by kill still ends it;
  - standard input named in a list read from it is checked in its turn,
    holding the rest of the list, at any number of jobs.

usage: tool_hostile.py RAVLO_CHECK
"""
import json
import os
import pty
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unicodedata

import checks
from mpeg_streams import PULLDOWN, START
from terminal import DEADLINE, in_thread, read_terminal, write_fifo_when_read

PULLDOWN_STREAM = START + PULLDOWN
PULLDOWN_MEANING = b"repeated fields found: soft pulldown"
SAYS_PULLDOWN = b": 1 " + PULLDOWN_MEANING

# Names as bytes, with what each holds.
NAMES = [
    (b"plain.m2v", "ASCII"),
    (b"caf\xc3\xa9", "U+00E9"),
    (b"nb\xc2\xa0sp", "U+00A0, the first character after the C1 controls"),
    (b"c1\xc2\x80", "U+0080, the first C1 control"),
    (b"csi\xc2\x9b1m", "U+009B, CSI"),
    (b"c1\xc2\x9f", "U+009F, the last C1 control"),
    (b"esc\x1b[2J", "ESC"),
    (b"c0\x01\x1f", "C0 controls"),
    (b"tab\there", "a tab"),
    (b"new\nline", "a newline"),
    (b"cr\rhere", "a carriage return"),
    (b"del\x7f", "DEL"),
    (b"new\\x0aline", "a backslash before what reads as an escape"),
    (b"back\\\\slash", "two backslashes"),
    (b"lone\x9b", "a continuation byte alone"),
    (b"sur\xed\xa0\x80", "an encoded surrogate, U+D800"),
    (b"sur\xed\xbf\xbf", "U+DFFF"),
    (b"hangul\xed\x9f\xbf", "U+D7FF, the last before the surrogates"),
    (b"private\xee\x80\x80", "U+E000, the first after them"),
    (b"max\xf4\x8f\xbf\xbf", "U+10FFFF"),
    (b"past\xf4\x90\x80\x80", "past U+10FFFF"),
    (b"f5\xf5\x80\x80\x80", "a lead byte never used"),
    (b"over\xc0\xaf", "an overlong /"),
    (b"over\xc1\xbf", "an overlong U+007F"),
    (b"over\xe0\x80\xaf", "an overlong / in three bytes"),
    (b"over\xe0\x9f\xbf", "the highest overlong in three bytes"),
    (b"first3\xe0\xa0\x80", "U+0800, the first in three bytes"),
    (b"over\xf0\x8f\xbf\xbf", "an overlong in four bytes"),
    (b"first4\xf0\x90\x80\x80", "U+10000, the first in four bytes"),
    (b"emoji\xf0\x9f\x98\x80", "U+1F600"),
    (b"cut\xe2\x82", "a sequence cut short by the name's end"),
    (b"cut\xe2\x82A", "cut short by an ASCII byte"),
    (b"cut\xe2\x82\xe2\x82\xac", "cut short by a whole sequence"),
    (b"ff\xff\xfe", "bytes never in UTF-8"),
    ("rtl\u202egpj.vob".encode(), "U+202E, RIGHT-TO-LEFT OVERRIDE, shown as rtlbov.jpg raw"),
    ("lre\u202a".encode(), "U+202A, the first of the embeddings and overrides"),
    ("isolate\u2066x\u2069".encode(), "U+2066 and U+2069, an isolate and its end"),
    ("marks\u200e\u200f\u061c".encode(), "U+200E, U+200F and U+061C, the directional marks"),
    ("zero\u200bwidth\u200d".encode(), "U+200B and U+200D, zero-width"),
    ("joiner\u2060".encode(), "U+2060, WORD JOINER"),
    ("\ufeffbom".encode(), "U+FEFF, a byte-order mark"),
    ("soft\u00adhyphen".encode(), "U+00AD, SOFT HYPHEN, two bytes"),
    ("tag\U000e0001".encode(), "U+E0001, a format character in four bytes"),
    ("hyphen\u2010".encode(), "U+2010, the first after the marks, a dash"),
    ("nnbsp\u202f".encode(), "U+202F, the first after the overrides, a space"),
    ("unassigned\u2065".encode(), "U+2065, unassigned, between the format characters"),
]
TSV_ESCAPES = {"\t": "\\t", "\n": "\\n", "\r": "\\r"}
# The categories a terminal is never given raw: controls and format characters.
HIDDEN = ("Cc", "Cf")


def shown(name, tsv=False):
    """How a terminal must show a name: Python's strict UTF-8 decoder says
    which bytes are not UTF-8 (surrogateescape keeps them, one a byte), and
    Unicode's categories which characters are controls (Cc) or format
    characters (Cf); TSV's own escapes stand in for theirs."""
    text = ""
    for character in name.decode("utf-8", "surrogateescape"):
        if "\udc80" <= character <= "\udcff":
            text += f"\\x{ord(character) - 0xdc00:02x}"
        elif character == "\\":
            text += "\\\\"
        elif tsv and character in TSV_ESCAPES:
            text += TSV_ESCAPES[character]
        elif unicodedata.category(character) in HIDDEN:
            text += "".join(f"\\x{byte:02x}" for byte in character.encode())
        else:
            text += character
    return text.encode("utf-8", "surrogateescape")


def on_a_terminal(command, folder):
    """What the command writes to one pseudo-terminal, its standard output
    and error, as lines."""
    master, slave = pty.openpty()
    process = subprocess.Popen(command, cwd=folder, stdout=slave, stderr=slave)
    os.close(slave)
    seen = read_terminal(master)
    process.wait(timeout=DEADLINE)
    return seen.replace(b"\r\n", b"\n").split(b"\n")[:-1]


def names_on_a_terminal(tool, folder):
    """Standard output and error on one pseudo-terminal; a FIFO whose writer
    waits 0.8 s holds the run long enough for the progress line to show."""
    names = [b"slow.m2v", b"esc\x1b[2J\\\xc2\x9b.m2v", b"csi\x9b1m.m2v"]
    folder = os.fsencode(folder)
    for name in names[1:]:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(PULLDOWN_STREAM)
    fifo = os.path.join(folder, names[0])
    os.mkfifo(fifo)
    writer = in_thread(write_fifo_when_read, fifo, PULLDOWN_STREAM, delay=0.8)
    master, slave = pty.openpty()
    # One job in the tool's own thread: the progress line names the file
    # being checked, the next one found as it waits.
    process = subprocess.Popen([tool, "--isolate", "-j", "1"] + names, cwd=folder, stdout=slave, stderr=slave)
    os.close(slave)
    seen = read_terminal(master)
    process.wait(timeout=DEADLINE)
    writer.join()
    problems = []
    if b"\x1b" in seen or b"\x9b" in seen:
        problems.append(f"a control character reached the terminal: {seen!r}")
    if b"1 of 2 found so far, 0 errors: esc\\x1b[2J\\\\\\xc2\\x9b.m2v" not in seen:
        problems.append(f"no escaped name in the progress line: {seen!r}")
    # What the terminal shows of each line is what follows its last CR.
    shown = [line.rsplit(b"\r", 1)[-1] for line in seen.replace(b"\r\n", b"\n").split(b"\n")]
    expected = [b"slow.m2v", b"esc\\x1b[2J\\\\\\xc2\\x9b.m2v", b"csi\\x9b1m.m2v"]
    if shown[:3] != [name + SAYS_PULLDOWN for name in expected]:
        problems.append(f"the lines shown are {shown!r}")
    return problems


def progress_line_cut_between_characters(tool, folder):
    """A name whose progress line is wider than the terminal (80 columns),
    with a three-byte character where the line is cut: the line ends before
    it, never inside it."""
    folder = os.fsencode(folder)
    name = b"x" * 47 + "\u6620\u753b".encode() + b".m2v"
    with open(os.path.join(folder, name), "wb") as f:
        f.write(PULLDOWN_STREAM)
    fifo = os.path.join(folder, b"slow.m2v")
    os.mkfifo(fifo)
    writer = in_thread(write_fifo_when_read, fifo, PULLDOWN_STREAM, delay=0.8)
    master, slave = pty.openpty()
    process = subprocess.Popen([tool, "--isolate", "-j", "1", b"slow.m2v", name], cwd=folder, stdout=subprocess.DEVNULL,
                               stderr=slave)
    os.close(slave)
    seen = read_terminal(master)
    process.wait(timeout=DEADLINE)
    writer.join()
    line = b"1 of 2 found so far, 0 errors: " + name
    cut = line.decode()[:79]
    while len(cut.encode()) > 79:
        cut = cut[:-1]
    try:
        seen.decode("utf-8")
    except UnicodeDecodeError:
        return [f"part of a character reached the terminal: {seen!r}"]
    if b"\r" + cut.encode() + b"\r" not in seen:
        return [f"the progress line is not {cut!r}: {seen!r}"]
    return []


def names_escaped_once_in_every_format(tool, folder):
    """Each name of the table a file with repeated fields, the same name
    with missing- before it a path that is not there."""
    names = [name for name, _ in NAMES]
    for name in names:
        with open(os.path.join(os.fsencode(folder), name), "wb") as f:
            f.write(PULLDOWN_STREAM)
    problems = []

    def compare(what, seen, expected, holds=[holds for _, holds in NAMES]):
        for got, wanted, name_holds in zip(seen, expected, holds):
            if got != wanted:
                problems.append(f"{what}, {name_holds}: {got!r}, not {wanted!r}")
        if len(seen) != len(expected):
            problems.append(f"{what}: {len(seen)} lines, not {len(expected)}: {seen!r}")

    for jobs in ("1", "4"):
        compare(f"text, -j {jobs}", on_a_terminal([tool, "--no-progress", "-j", jobs] + names, folder),
                [shown(name) + SAYS_PULLDOWN for name in names])
    compare("tsv", on_a_terminal([tool, "--no-progress", "--format", "tsv"] + names, folder),
            [b"1\t" + PULLDOWN_MEANING + b"\t" + shown(name, tsv=True) for name in names])
    # One job: the stderr line for each missing path follows the name before it.
    both = [path for name in names for path in (name, b"missing-" + name)]
    compare("-l and its stderr lines", on_a_terminal([tool, "--no-progress", "-j", "1", "-l"] + both, folder),
            [line for name in names for line in (shown(name), b"ravlo-check: " + shown(b"missing-" + name) +
                                                  b": not found")],
            [f"{what} {holds}" for _, holds in NAMES for what in ("named", "missing")])
    list_name = b"list\x1b[2J\\\xc2\x9b\xed\xa0\x80"
    compare("a message", on_a_terminal([tool, "--files-from", list_name], folder),
            [b"ravlo-check: cannot open " + shown(list_name) + b": No such file or directory"], ["a list's name"])

    # JSON escapes controls its own way; on a terminal DEL and C1 too, which
    # it may leave raw elsewhere.
    piped = subprocess.run([tool, "--format", "json"] + names, cwd=folder, capture_output=True,
                           timeout=DEADLINE).stdout.split(b"\n")[:-1]
    for where, lines in (("a pipe", piped),
                         ("a terminal", on_a_terminal([tool, "--no-progress", "--format", "json"] + names, folder))):
        for line, (name, holds) in zip(lines, NAMES):
            record = json.loads(line)
            try:
                name.decode("utf-8")
                lossy = False
            except UnicodeDecodeError:
                lossy = True
            if record["path"] != name.decode("utf-8", "replace") or record.get("path_lossy", False) != lossy:
                problems.append(f"json on {where}, {holds} ({name!r}): {line!r}")
            if where == "a terminal" and any(unicodedata.category(c) in HIDDEN for c in line.decode()):
                problems.append(f"json on {where}, {holds}: a control or format character reached it: {line!r}")
        if len(lines) != len(names):
            problems.append(f"json on {where}: {len(lines)} lines: {lines!r}")
    return problems


def every_format_character_escaped(tool, folder):
    """Each format character (Cf) Python's Unicode database knows, and each
    assigned character beside one, in a name a list gives: on a terminal the
    record shows the name as shown() says, all of them in one run."""
    points = set()
    for point in range(0x110000):
        if unicodedata.category(chr(point)) == "Cf":
            points.update(p for p in (point - 1, point, point + 1)
                          if unicodedata.category(chr(p)) not in ("Cn", "Cs", "Co"))
    names = [f"missing{chr(point)}.vob".encode() for point in sorted(points)]
    with open(os.path.join(folder, "list"), "wb") as f:
        f.write(b"\0".join(names))
    seen = on_a_terminal([tool, "--no-progress", "-j", "1", "-0", "--files-from", "list"], folder)
    expected = [shown(name) + b": -1 not found" for name in names]
    problems = [f"{got!r}, not {wanted!r}" for got, wanted in zip(seen, expected) if got != wanted]
    if len(seen) != len(expected):
        problems.append(f"{len(seen)} lines, not {len(expected)}")
    return problems


def long_record_in_one_write(tool, folder):
    """A JSON record of over 18 KiB, for a name too long to open, to a pipe."""
    name = "x/" * 9000 + "f.m2v"
    trace = os.path.join(folder, "trace")
    # LeakSanitizer cannot run under ptrace; the sanitizer build's leak check
    # is left to the other runs.
    environment = dict(os.environ)
    environment["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    run = subprocess.run(["strace", "-f", "-qq", "-e", "trace=write", "-e", "signal=none", "-o", trace, tool,
                          "--format", "json", name], cwd=folder, capture_output=True, timeout=DEADLINE,
                         env=environment)
    if run.returncode != 1:
        return [f"exit status {run.returncode}, stderr {run.stderr!r}"]
    if not os.path.exists(trace):
        return [f"strace could not trace the tool: {run.stderr!r}"]
    with open(trace) as f:
        writes = [int(m.group(1)) for m in re.finditer(r"write\(1, .*\) = (\d+)$", f.read(), re.MULTILINE)]
    if writes != [len(run.stdout)] or len(run.stdout) < 18000:
        return [f"{len(run.stdout)} bytes of output in writes of {writes}"]
    return []


def file_turned_fifo_in_a_walk(tool, folder):
    """Two jobs wait on the FIFOs gate1 and gate2; meanwhile the walk has
    found dir/b.m2v a regular file, which the test now replaces with a
    FIFO."""
    os.mkdir(os.path.join(folder, "dir"))
    for name in ("b.m2v", "c.m2v"):
        with open(os.path.join(folder, "dir", name), "wb") as f:
            f.write(PULLDOWN_STREAM)
    for gate in ("gate1", "gate2"):
        os.mkfifo(os.path.join(folder, gate))
    walked = os.path.join(folder, "dir", "b.m2v")
    both_opened, swapped = threading.Event(), threading.Event()

    def swap():
        both_opened.wait(DEADLINE)
        time.sleep(0.2)  # the walk goes on while both jobs wait
        os.unlink(walked)
        os.mkfifo(walked)
        swapped.set()

    def wait_for_swap():
        both_opened.set()
        swapped.wait(DEADLINE)

    writers = [in_thread(write_fifo_when_read, os.path.join(folder, "gate1"), PULLDOWN_STREAM, before_writing=swap),
               in_thread(write_fifo_when_read, os.path.join(folder, "gate2"), PULLDOWN_STREAM,
                         before_writing=wait_for_swap)]
    try:
        run = subprocess.run([tool, "-j", "2", "gate1", "gate2", "-r", "dir"], cwd=folder, capture_output=True,
                             timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        return ["the tool waited on the FIFO the walked file became"]
    finally:
        for writer in writers:
            writer.join()
    expected = (b"gate1" + SAYS_PULLDOWN + b"\n" + b"gate2" + SAYS_PULLDOWN + b"\n" +
                b"dir/b.m2v: -1 not a regular file when opened\n" + b"dir/c.m2v" + SAYS_PULLDOWN + b"\n")
    if run.stdout != expected or run.returncode != 1:
        return [f"exit status {run.returncode}, stdout {run.stdout!r}, stderr {run.stderr!r}"]
    return []


def survey_once_mapped(tool, folder, act):
    """Surveys a sparse elementary stream of 512 MiB, and calls act(path, run)
    once the tool's /proc/PID/maps shows the file mapped. Returns whether it
    did, the exit status and the output."""
    path = os.path.join(folder, "long.m2v")
    with open(path, "wb") as f:
        f.write(PULLDOWN_STREAM)
        f.truncate(512 << 20)
    run = subprocess.Popen([tool, "--no-progress", "--survey", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    mapped = False
    deadline = time.monotonic() + DEADLINE
    while not mapped and run.poll() is None and time.monotonic() < deadline:
        try:
            with open(f"/proc/{run.pid}/maps") as maps:
                mapped = path in maps.read()
        except OSError:
            break
    if mapped:
        act(path, run)
    stdout, stderr = run.communicate(timeout=DEADLINE)
    return mapped, run.returncode, stdout, stderr


def file_cut_while_surveyed(tool, folder):
    """The file cut to 2 MiB once mapped: the pages past the cut fault as the
    survey touches them."""
    cut = 2 << 20
    mapped, status, stdout, stderr = survey_once_mapped(tool, folder, lambda path, run: os.truncate(path, cut))
    if status < 0:
        return [f"ended by signal {-status}, stderr {stderr!r}"]
    if not mapped:
        return []  # surveyed before it could be cut, or not mapped on this file system
    failed = re.fullmatch(rb".*long\.m2v: 1 cannot be read at byte (\d+): Input/output error\n", stdout)
    if status != 1 or not failed or int(failed.group(1)) < cut:
        return [f"exit status {status}, stdout {stdout!r}, stderr {stderr!r}"]
    return []


def bus_signal_sent_while_surveyed(tool, folder):
    """A SIGBUS sent to the tool (kill -BUS) while it surveys a mapped file
    ends it, as the handler before the survey's would: only a fault in the
    survey's own mapping is the survey's to handle."""
    mapped, status, stdout, stderr = survey_once_mapped(tool, folder,
                                                        lambda path, run: run.send_signal(signal.SIGBUS))
    # Ended without its record: by SIGBUS's default, or under
    # AddressSanitizer, whose handler was there before, by the sanitizer.
    if not mapped or (status != 0 and not stdout):
        return []  # surveyed before the signal could be sent, or ended
    return [f"exit status {status} after SIGBUS, stdout {stdout!r}, stderr {stderr!r}"]


def standard_input_named_in_its_list(tool, folder):
    """A list read from standard input that names /dev/stdin: that entry is
    checked as it is read, and so holds what the list's writer sends after
    it, at any number of jobs; the entries after it are never read as
    names. The writer waits after the entry, so that a tool that read the
    list on first would take the rest as names."""
    sample = os.path.join(folder, "a.m2v")
    with open(sample, "wb") as f:
        f.write(bytes.fromhex("000001b3") + bytes(100))
    problems = []
    outputs = set()
    for jobs in ("1", "8"):
        run = subprocess.Popen([tool, "--no-progress", "-j", jobs, "--files-from", "-"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=folder)
        run.stdin.write(b"a.m2v\na.m2v\n/dev/stdin\n")
        run.stdin.flush()
        time.sleep(0.3)
        run.stdin.write(b"a.m2v\n" * 100)
        run.stdin.close()
        stdout = run.stdout.read().decode()
        run.wait(timeout=30)
        names = [line.split(": ")[0] for line in stdout.splitlines()]
        if names != ["a.m2v", "a.m2v", "/dev/stdin"]:
            problems.append(f"-j {jobs}: records of {names}")
        outputs.add(stdout)
    if len(outputs) != 1:
        problems.append(f"-j 1 and -j 8 differ: {sorted(outputs)}")
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    tool = os.path.abspath(sys.argv[1])
    cases = (names_on_a_terminal, progress_line_cut_between_characters, names_escaped_once_in_every_format,
             every_format_character_escaped, long_record_in_one_write, file_turned_fifo_in_a_walk,
             file_cut_while_surveyed, bus_signal_sent_while_surveyed, standard_input_named_in_its_list)
    for case in cases:
        with tempfile.TemporaryDirectory(prefix="ravlo-hostile-") as folder:
            problems = case(tool, folder)
        checks.case(case.__name__, problems)
    return checks.tally()


if __name__ == "__main__":
    sys.exit(main())
