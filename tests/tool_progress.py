#!/usr/bin/python3
"""ravlo-check's progress line, read through a pseudo-terminal: it appears on
a terminal once the run has lasted half a second, shows files done of the
total, errors and the current path, and is cleared at the end; --no-progress
turns it off, and it never goes to a standard error that is not a terminal.

usage: tool_progress.py RAVLO_CHECK
"""
import os
import pty
import subprocess
import sys
import tempfile
import threading

import checks
from mpeg_streams import PULLDOWN, START
from terminal import read_terminal, write_fifo_when_read

PULLDOWN_STREAM = START + PULLDOWN


def run(tool, folder, arguments, stderr_on_terminal, jobs=("--isolate", "-j", "1")):
    """Runs the tool on a FIFO whose writer waits 0.8 s, then three files;
    returns what reached standard output and standard error."""
    fifo = os.path.join(folder, "slow.m2v")
    os.mkfifo(fifo)

    # Written 0.8 s after the tool opens the FIFO: long enough for the
    # progress line to show.
    writer = threading.Thread(target=write_fifo_when_read, args=(fifo, PULLDOWN_STREAM, 0.8))
    writer.start()
    # One job in the tool's own thread: the progress line names the file
    # being checked, the next one found as it waits.
    command = [tool, *jobs] + arguments + ["slow.m2v", "a.m2v", "missing.m2v", "c.m2v"]
    if stderr_on_terminal:
        master, slave = pty.openpty()
        process = subprocess.Popen(command, cwd=folder, stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        err = read_terminal(master)
        out = process.stdout.read()
        process.wait()
    else:
        process = subprocess.run(command, cwd=folder, capture_output=True)
        out, err = process.stdout, process.stderr
    writer.join()
    os.unlink(fifo)
    return out.decode(), err.decode()


def main():
    tool = os.path.abspath(sys.argv[1])
    expected_out = ("slow.m2v: 1 repeated fields found: soft pulldown\n"
                    "a.m2v: 1 repeated fields found: soft pulldown\n"
                    "missing.m2v: -1 not found\n"
                    "c.m2v: 1 repeated fields found: soft pulldown\n")
    cases = {}  # name: problems found
    with tempfile.TemporaryDirectory(prefix="ravlo-progress-") as folder:
        for name in ("a.m2v", "c.m2v"):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(PULLDOWN_STREAM)

        out, err = run(tool, folder, [], True)
        problems = cases["on a terminal"] = []
        # The total is not known until every name has been found.
        first = "\r1 of 2 found so far, 0 errors: a.m2v"
        if out != expected_out:
            problems.append(f"stdout {out!r}")
        if not err.startswith(first):
            problems.append(f"the progress line starts {err[:60]!r}, not {first!r}")
        longest = max((len(line) for line in err.split("\r") if line.strip()), default=0)
        if not err.endswith("\r" + " " * longest + "\r"):
            problems.append(f"the progress line is not cleared at the end: {err[-60:]!r}")

        # Threads: every name is found at once, while the first is read.
        out, err = run(tool, folder, [], True, ("-j", "2"))
        problems = cases["threads, on a terminal"] = []
        first = "\r1 of 4 files, 0 errors: c.m2v"
        if out != expected_out:
            problems.append(f"stdout {out!r}")
        if not err.startswith(first):
            problems.append(f"the progress line starts {err[:60]!r}, not {first!r}")

        out, err = run(tool, folder, ["--no-progress"], True)
        if out != expected_out or err:
            cases["--no-progress"] = [f"stdout {out!r}, stderr {err!r}"]

        out, err = run(tool, folder, [], False)
        if out != expected_out or err:
            cases["stderr not a terminal"] = [f"stdout {out!r}, stderr {err!r}"]
        cases.setdefault("--no-progress", [])
        cases.setdefault("stderr not a terminal", [])

    for name, problems in cases.items():
        checks.case(name, problems)
    return checks.tally()


if __name__ == "__main__":
    sys.exit(main())
