#!/usr/bin/python3
"""ravlo-check against names and files that turn hostile:
  - on a terminal, control characters in names are escaped in the results and
    the progress line, and the progress line is cleared before each result
    when both go to the same terminal;
  - a record longer than a pipe's atomic size (here 18 KiB) goes out in one
    write call, seen by strace;
  - a file a walk listed as regular that is a FIFO by its turn is reported,
    never waited on.

usage: tool_hostile.py RAVLO_CHECK
"""
import os
import pty
import re
import subprocess
import sys
import tempfile
import threading
import time

from mpeg_streams import PULLDOWN, START
from terminal import DEADLINE, in_thread, read_terminal, write_fifo_when_read

PULLDOWN_STREAM = START + PULLDOWN
SAYS_PULLDOWN = b": 1 repeated fields found: soft pulldown"


def names_on_a_terminal(tool, folder):
    """Standard output and error on one pseudo-terminal; a FIFO whose writer
    waits 0.8 s holds the run long enough for the progress line to show."""
    names = [b"slow.m2v", b"esc\x1b[2J.m2v", b"csi\x9b1m.m2v"]
    folder = os.fsencode(folder)
    for name in names[1:]:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(PULLDOWN_STREAM)
    fifo = os.path.join(folder, names[0])
    os.mkfifo(fifo)
    writer = in_thread(write_fifo_when_read, fifo, PULLDOWN_STREAM, delay=0.8)
    master, slave = pty.openpty()
    # One job: the progress line names the file being checked.
    process = subprocess.Popen([tool, "-j", "1"] + names, cwd=folder, stdout=slave, stderr=slave)
    os.close(slave)
    seen = read_terminal(master)
    process.wait(timeout=DEADLINE)
    writer.join()
    problems = []
    if b"\x1b" in seen or b"\x9b" in seen:
        problems.append(f"a control character reached the terminal: {seen!r}")
    if b"1 of 2 found so far, 0 errors: esc\\x1b[2J.m2v" not in seen:
        problems.append(f"no escaped name in the progress line: {seen!r}")
    # What the terminal shows of each line is what follows its last CR.
    shown = [line.rsplit(b"\r", 1)[-1] for line in seen.replace(b"\r\n", b"\n").split(b"\n")]
    expected = [b"slow.m2v", b"esc\\x1b[2J.m2v", b"csi\\x9b1m.m2v"]
    if shown[:3] != [name + SAYS_PULLDOWN for name in expected]:
        problems.append(f"the lines shown are {shown!r}")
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


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    tool = os.path.abspath(sys.argv[1])
    failed = 0
    cases = (names_on_a_terminal, long_record_in_one_write, file_turned_fifo_in_a_walk)
    for case in cases:
        with tempfile.TemporaryDirectory(prefix="ravlo-hostile-") as folder:
            problems = case(tool, folder)
        for problem in problems:
            print(f"FAIL {case.__name__}: {problem}")
        failed += bool(problems)
    print(f"{len(cases) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
