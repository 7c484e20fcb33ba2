#!/usr/bin/python3
"""Files on a file system that fails: ravlo-check must report -1 for every
file whose reading fails, wherever the failure falls, and the file's result
where the failing part is never read; a failure that would not happen again
must still be reported, and no path of a walk may go missing. With --survey,
which reads every file to its end, a failure anywhere is an error record
with no survey.

usage: read_errors.py RAVLO_CHECK [EMULATOR...]

Serves each file below through FUSE (python3-fusepy). A file fails in one of
these ways, from its failure offset on:
  eio     every read at or past the offset fails with EIO;
  once    the first read at or past the offset fails with EIO, later ones
          succeed: the tool must not read the file again and find it fine;
  eintr   every read at or past the offset fails with EINTR: the retries
          must end;
  getattr its status cannot be read (EIO), so it cannot be opened, and a
          walk must report it rather than drop it.
Reads are direct, so each read the library makes reaches the file system as
it is. Under an emulator (Wine) the eintr files are left out, since Wine
retries an interrupted read itself and Windows has no such error, and so are
the files that fail once other than where a chunk begins: Wine reads a
file's first bytes itself when it opens it, and a failure that does not come
again, met inside one of the program's reads, does not reach the program
under Wine. Exits 77
(skipped) where the machine has no /dev/fuse, except under CI=true, where
that is a failure.
"""
import errno
import json
import os
import stat
import subprocess
import sys
import tempfile
import threading
import time

import checks
from checks import check
from mpeg_streams import PULLDOWN, START, UNDECIDED

CHUNK = 1 << 20  # the reader's chunk: BITSTREAM_BUFFER_SIZE
FILLER = b"\xff"

# name: (content, how it fails, offset of the first byte that fails to read
# or None, expected result)
PULLDOWN_PAST_CHUNK = START + FILLER * (CHUNK - len(START)) + PULLDOWN
PULLDOWN_AFTER_UNDECIDED = START + UNDECIDED * 3 + PULLDOWN + FILLER * 100
PULLDOWN_FIRST = START + PULLDOWN + FILLER * (3 * CHUNK)
NO_HEADER = FILLER * (2 * CHUNK)
CASES = {
    "fails-at-start.m2v": (START + PULLDOWN, "eio", 0, -1),
    "fails-at-chunk-boundary.m2v": (PULLDOWN_PAST_CHUNK, "eio", CHUNK, -1),
    "whole-past-chunk-boundary.m2v": (PULLDOWN_PAST_CHUNK, "eio", None, 1),
    "fails-after-extensions.m2v": (PULLDOWN_AFTER_UNDECIDED, "eio", len(START + UNDECIDED * 3), -1),
    "whole-after-extensions.m2v": (PULLDOWN_AFTER_UNDECIDED, "eio", None, 1),
    "fails-inside-first-chunk-of-long-file.m2v": (PULLDOWN_FIRST, "eio", CHUNK // 2, -1),
    "fails-where-never-read.m2v": (PULLDOWN_FIRST, "eio", 2 * CHUNK, 1),
    "fails-once-no-header.bin": (NO_HEADER, "once", CHUNK, -1),
    "fails-once-at-start.m2v": (START + PULLDOWN, "once", 0, -1),
    "interrupted-every-read.m2v": (START + PULLDOWN, "eintr", 0, -1),
    "interrupted-past-chunk-boundary.bin": (NO_HEADER, "eintr", CHUNK, -1),
    "status-fails.m2v": (START + PULLDOWN, "getattr", None, -1),
    # For --survey alone, which runs the check first: the check's failure is
    # the answer, not a second read that succeeds. The failure falls where
    # the check's second read begins: inside a read, the system may end the
    # read short before it, and the next read then finds nothing wrong.
    "survey-fails-once-in-the-check.m2v": (PULLDOWN_PAST_CHUNK, "once", CHUNK, -1),
}


def leave_out_under_emulator():
    for name in [name for name, case in CASES.items()
                 if case[1] == "eintr" or (case[1] == "once" and (case[2] == 0 or case[2] % CHUNK))]:
        del CASES[name]


def serve(mountpoint):
    from fusepy import FUSE, FuseOSError, Operations

    failed_once = set()
    lock = threading.Lock()

    class FailingFiles(Operations):
        def getattr(self, path, fh=None):
            if path == "/":
                return {"st_mode": stat.S_IFDIR | 0o555, "st_nlink": 2}
            if path[1:] not in CASES:
                raise FuseOSError(errno.ENOENT)
            data, how, _, _ = CASES[path[1:]]
            if how == "getattr":
                raise FuseOSError(errno.EIO)
            return {"st_mode": stat.S_IFREG | 0o444, "st_nlink": 1, "st_size": len(data)}

        def readdir(self, path, fh):
            return [".", ".."] + list(CASES)

        def read(self, path, size, offset, fh):
            data, how, fails_at, _ = CASES[path[1:]]
            end = min(offset + size, len(data))
            if fails_at is not None:
                if offset >= fails_at:
                    if how == "eintr":
                        raise FuseOSError(errno.EINTR)
                    with lock:
                        first = path not in failed_once
                        failed_once.add(path)
                    if how == "eio" or first:
                        raise FuseOSError(errno.EIO)
                else:
                    end = min(end, fails_at)
            return data[offset:end]

    FUSE(FailingFiles(), mountpoint, foreground=True, ro=True, direct_io=True)


def records(command, arguments):
    """Runs the tool; returns its JSON records by path and its exit status."""
    try:
        run = subprocess.run(command + ["--format", "json", "--no-progress"] + arguments, capture_output=True,
                             text=True, timeout=60)
    except subprocess.TimeoutExpired:
        return {}, None, "did not finish in 60 s"
    found = {}
    for line in run.stdout.splitlines():
        record = json.loads(line)
        found[record["path"]] = record
    return found, run.returncode, run.stderr.strip()


def main():
    if len(sys.argv) in (3, 4) and sys.argv[1] == "--serve":
        if sys.argv[3:] == ["--emulated"]:
            leave_out_under_emulator()
        serve(sys.argv[2])
        return 0
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    if not os.path.exists("/dev/fuse"):
        print("this machine has no /dev/fuse")
        return 1 if os.environ.get("CI") == "true" else 77
    emulator = sys.argv[2:]
    command = emulator + [sys.argv[1]]
    if emulator:
        leave_out_under_emulator()
    with tempfile.TemporaryDirectory(prefix="ravlo-failing-fs-") as mountpoint:
        server = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", mountpoint] +
                                  (["--emulated"] if emulator else []))
        try:
            deadline = time.monotonic() + 20
            while not os.path.ismount(mountpoint):
                if server.poll() is not None or time.monotonic() > deadline:
                    print("cannot mount the failing file system")
                    return 1
                time.sleep(0.05)
            # Each file named alone, so that its exit status is its own.
            for name, (_, how, fails_at, expected) in CASES.items():
                if name.startswith("survey-"):
                    continue
                path = os.path.join(mountpoint, name)
                found, status, err = records(command, [path])
                record = found.get(path, {})
                unreadable = expected == -1
                ok = (record.get("result") == expected and ("error" in record) == unreadable
                      and status == (1 if unreadable else 0))
                check(ok, f"{name} ({how} at {fails_at}): expected {expected}, got {record} exit {status} {err!r}")

            # --survey reads each file to its end: a failure anywhere in it
            # is an error record, never a partial survey. (The files that
            # fail once have failed already, but for the survey's own.)
            for name, (content, how, fails_at, _) in CASES.items():
                if how == "once" and not name.startswith("survey-"):
                    continue
                path = os.path.join(mountpoint, name)
                found, status, err = records(command, ["--survey", path])
                record = found.get(path, {})
                unreadable = how == "getattr" or (fails_at is not None and fails_at < len(content))
                survey = record.get("survey")
                ok = (("error" in record) == unreadable and status == (1 if unreadable else 0) and
                      (survey is None if unreadable else survey is not None and survey["complete"]))
                check(ok, f"--survey {name} ({how} at {fails_at}): got {record} exit {status} {err!r}")

            # A walk reports every entry, the one whose status fails too.
            found, status, err = records(command, ["-r", mountpoint])
            # Paths joined with \\ on Windows.
            listed = {path.replace("\\", "/").rsplit("/", 1)[-1] for path in found}
            # Wine leaves out of a folder's listing the names whose status
            # fails, so only a native walk can be asked to report them.
            missing = [name for name, case in CASES.items()
                       if name not in listed and not (emulator and case[1] == "getattr")]
            check(not missing and status == 1, f"walk: missing {missing}, exit {status} {err!r}")
            return checks.tally()
        finally:
            subprocess.run(["fusermount", "-u", mountpoint], check=False)
            server.wait(timeout=20)


if __name__ == "__main__":
    sys.exit(main())
