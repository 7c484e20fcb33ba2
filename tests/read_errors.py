#!/usr/bin/python3
"""Files on a file system that fails: ravlo-check must report -1 for every
file whose reading fails, wherever the failure falls, and the file's result
where the failing part is never read.

usage: read_errors.py RAVLO_CHECK [EMULATOR...]

Serves each file below through FUSE (python3-fusepy), failing every read at
or past the file's failure offset with EIO. Reads are direct, so each read the
library makes reaches the file system as it is. Exits 77 (skipped) only where
the machine has no /dev/fuse.
"""
import errno
import os
import stat
import subprocess
import sys
import tempfile
import time

from mpeg_streams import PULLDOWN, START, UNDECIDED

CHUNK = 1 << 20  # the reader's chunk: BITSTREAM_BUFFER_SIZE
FILLER = b"\xff"

# name: (content, offset of the first byte that fails to read or None, expected)
PULLDOWN_PAST_CHUNK = START + FILLER * (CHUNK - len(START)) + PULLDOWN
PULLDOWN_AFTER_UNDECIDED = START + UNDECIDED * 3 + PULLDOWN + FILLER * 100
PULLDOWN_FIRST = START + PULLDOWN + FILLER * (3 * CHUNK)
CASES = {
    "fails-at-start.m2v": (START + PULLDOWN, 0, -1),
    "fails-at-chunk-boundary.m2v": (PULLDOWN_PAST_CHUNK, CHUNK, -1),
    "whole-past-chunk-boundary.m2v": (PULLDOWN_PAST_CHUNK, None, 1),
    "fails-after-extensions.m2v": (PULLDOWN_AFTER_UNDECIDED, len(START + UNDECIDED * 3), -1),
    "whole-after-extensions.m2v": (PULLDOWN_AFTER_UNDECIDED, None, 1),
    "fails-inside-first-chunk-of-long-file.m2v": (PULLDOWN_FIRST, CHUNK // 2, -1),
    "fails-where-never-read.m2v": (PULLDOWN_FIRST, 2 * CHUNK, 1),
}


def serve(mountpoint):
    from fusepy import FUSE, FuseOSError, Operations

    class FailingFiles(Operations):
        def getattr(self, path, fh=None):
            if path == "/":
                return {"st_mode": stat.S_IFDIR | 0o555, "st_nlink": 2}
            if path[1:] not in CASES:
                raise FuseOSError(errno.ENOENT)
            return {"st_mode": stat.S_IFREG | 0o444, "st_nlink": 1, "st_size": len(CASES[path[1:]][0])}

        def readdir(self, path, fh):
            return [".", ".."] + list(CASES)

        def read(self, path, size, offset, fh):
            data, fails_at, _ = CASES[path[1:]]
            end = min(offset + size, len(data))
            if fails_at is not None:
                if offset >= fails_at:
                    raise FuseOSError(errno.EIO)
                end = min(end, fails_at)
            return data[offset:end]

    FUSE(FailingFiles(), mountpoint, foreground=True, ro=True, direct_io=True)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--serve":
        serve(sys.argv[2])
        return 0
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    if not os.path.exists("/dev/fuse"):
        print("skipped: this machine has no /dev/fuse")
        return 77
    command = sys.argv[2:] + [sys.argv[1]]
    with tempfile.TemporaryDirectory(prefix="ravlo-failing-fs-") as mountpoint:
        server = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", mountpoint])
        try:
            deadline = time.monotonic() + 20
            while not os.path.ismount(mountpoint):
                if server.poll() is not None or time.monotonic() > deadline:
                    print("cannot mount the failing file system")
                    return 1
                time.sleep(0.05)
            passed = failed = 0
            for name, (_, fails_at, expected) in CASES.items():
                path = os.path.join(mountpoint, name)
                run = subprocess.run(command + [path], capture_output=True, text=True, timeout=120)
                # The result follows the path on the tool's line.
                line = run.stdout.strip()
                result = line[len(path) + 2:].split(" ", 1)[0] if line.startswith(path + ": ") else line
                if result == str(expected):
                    passed += 1
                else:
                    failed += 1
                    print(f"FAIL {name} (fails at {fails_at}): expected {expected}, got {line!r} {run.stderr.strip()!r}")
            print(f"{passed} passed, {failed} failed")
            return 1 if failed else 0
        finally:
            subprocess.run(["fusermount", "-u", mountpoint], check=False)
            server.wait(timeout=20)


if __name__ == "__main__":
    sys.exit(main())
