#!/usr/bin/python3
"""ravlo-check --timeout: a path whose check does not finish in time gets an
error record, and the run goes on and ends.
  - a FIFO named on the command line that no writer ever opens, between two
    files, with one job and with two, in threads and in worker processes;
    and alone with less than a nanosecond;
  - more FIFOs than threads may be started (as nobody, under a limit on its
    processes; skipped when not run as root);
  - files on the slow FUSE mount (bench/slow_fs.py: 20 ms added to each
    open), given far less time than an open takes; and the same mount walked
    with time to spare, which changes nothing.
The FUSE part is skipped where the machine has no /dev/fuse, except under
CI=true, where that fails.

usage: tool_timeout.py RAVLO_CHECK SLOW_FS SAMPLE
"""
import os
import resource
import subprocess
import sys
import tempfile
import time

import checks
from mpeg_streams import PULLDOWN, START

SAYS_PULLDOWN = ": 1 repeated fields found: soft pulldown\n"
DEADLINE = 60


def run(tool, arguments, folder):
    """The exit status, output and errors of a run, and how long it took;
    None for a run that did not end within DEADLINE seconds."""
    began = time.monotonic()
    try:
        done = subprocess.run([tool, "--no-progress"] + arguments, cwd=folder, capture_output=True, text=True,
                              timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        return None
    return done.returncode, done.stdout, done.stderr, time.monotonic() - began


def fifo_without_writer(tool, folder):
    problems = []
    for name in ("a.m2v", "b.m2v"):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(START + PULLDOWN)
    os.mkfifo(os.path.join(folder, "gate"))
    expected = "a.m2v" + SAYS_PULLDOWN + "gate: -1 timed out after 0.5 s\n" + "b.m2v" + SAYS_PULLDOWN
    for jobs in (["-j", "1"], ["-j", "2"], ["--isolate", "-j", "1"], ["--isolate", "-j", "2"]):
        outcome = run(tool, jobs + ["--timeout", "0.5", "a.m2v", "gate", "b.m2v"], folder)
        jobs = " ".join(jobs)
        if outcome is None:
            problems.append(f"{jobs}: the run did not end")
            continue
        status, out, err, took = outcome
        if (status, out, err) != (1, expected, ""):
            problems.append(f"{jobs}: exit {status}, stdout {out!r}, stderr {err!r}")
        if took < 0.5:
            problems.append(f"{jobs}: gave up after {took:.3f} s, before the time given")
        # Less than a nanosecond is still a limit, not none; the files may
        # take longer than that too.
        outcome = run(tool, jobs.split() + ["--timeout", "0.0000000001", "a.m2v", "gate"], folder)
        if outcome is None or outcome[0] != 1 or not outcome[1].endswith("gate: -1 timed out after 0.0000000001 s\n"):
            problems.append(f"{jobs}, under a nanosecond: {outcome}")
    return problems


def threads_used_up(tool, folder):
    """FIFOs past the number of threads the tool may start, each left to a
    stalled open: those no thread is left for get a record saying so, and the
    run ends. Run as nobody, under a limit on its processes (root has none)."""
    if os.geteuid() != 0:
        print("not root: the case of threads used up is skipped")
        return None
    os.chmod(folder, 0o755)
    with open(os.path.join(folder, "a.m2v"), "wb") as f:
        f.write(START + PULLDOWN)
    names = [f"gate{i:03d}" for i in range(100)]
    for name in names:
        os.mkfifo(os.path.join(folder, name))

    def as_nobody():
        resource.setrlimit(resource.RLIMIT_NPROC, (20, 20))
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)

    # LeakSanitizer's check at the exit stops every thread from a process of
    # its own, which the limit refuses; sanitizer builds run it without.
    environment = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    try:
        done = subprocess.run([tool, "--no-progress", "-j", "4", "--timeout", "0.01", "a.m2v"] + names, cwd=folder,
                              capture_output=True, text=True, timeout=DEADLINE, preexec_fn=as_nobody,
                              env=environment)
    except subprocess.TimeoutExpired:
        return ["the run did not end"]
    lines = done.stdout.splitlines(keepends=True)
    gave_up = [line for line in lines if "not checked: no thread could be started" in line]
    fifos = [line.split(":")[0] for line in lines[1:] if "timed out after 0.01 s" in line or line in gave_up]
    if (done.returncode, lines[:1], fifos, done.stderr) != (1, ["a.m2v" + SAYS_PULLDOWN], names, "") or not gave_up:
        return [f"exit {done.returncode}, stdout {done.stdout[:300]!r}..., stderr {done.stderr!r}"]
    return []


def slow_mount(tool, slow_fs, sample, folder):
    if not os.path.exists("/dev/fuse"):
        print("this machine has no /dev/fuse: the FUSE part is skipped")
        return None if os.environ.get("CI") != "true" else ["no /dev/fuse"]
    mountpoint = os.path.join(folder, "slow")
    os.mkdir(mountpoint)
    server = subprocess.Popen([sys.executable, slow_fs, mountpoint, "4", sample])
    problems = []
    try:
        deadline = time.monotonic() + 20
        while not os.path.ismount(mountpoint):
            if server.poll() is not None or time.monotonic() > deadline:
                return ["cannot mount the slow file system"]
            time.sleep(0.05)
        names = [f"slow/{i:04d}.m2v" for i in range(4)]
        for jobs in (["-j", "1"], ["-j", "3"], ["--isolate", "-j", "3"]):
            outcome = run(tool, jobs + ["--timeout", "0.005"] + names, folder)
            jobs = " ".join(jobs)
            expected = "".join(name + ": -1 timed out after 0.005 s\n" for name in names)
            if outcome is None or outcome[:3] != (1, expected, ""):
                problems.append(f"{jobs}, 5 ms for each: {outcome}")
        outcome = run(tool, ["-j", "3", "--timeout", "30", "-r", "slow"], folder)
        if outcome is None or outcome[0] != 0 or outcome[1].count("\n") != 4 or "timed out" in outcome[1]:
            problems.append(f"walked with time to spare: {outcome}")
    finally:
        subprocess.run(["fusermount", "-u", mountpoint], check=False)
        server.wait(timeout=20)
    return problems


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    tool, slow_fs, sample = (os.path.abspath(argument) for argument in sys.argv[1:])
    cases = {}
    with tempfile.TemporaryDirectory(prefix="ravlo-timeout-") as folder:
        cases["a FIFO without a writer"] = fifo_without_writer(tool, folder)
    with tempfile.TemporaryDirectory(prefix="ravlo-timeout-") as folder:
        problems = threads_used_up(tool, folder)
        if problems is not None:
            cases["threads used up"] = problems
    with tempfile.TemporaryDirectory(prefix="ravlo-timeout-") as folder:
        problems = slow_mount(tool, slow_fs, sample, folder)
        if problems is not None:
            cases["the slow FUSE mount"] = problems
    for name, problems in cases.items():
        checks.case(name, problems)
    return checks.tally()


if __name__ == "__main__":
    sys.exit(main())
