#!/usr/bin/python3
"""A file system as slow as a network share: serves COUNT copies of the first
16 KiB of SAMPLE, named 0000.m2v and on, through FUSE (python3-fusepy), with
20 ms added to each open and 10 ms to each read. Reads are direct, so each
one reaches the file system. Runs until unmounted.

usage: slow_fs.py MOUNTPOINT COUNT SAMPLE
"""
import errno
import stat
import sys
import time

from fusepy import FUSE, FuseOSError, Operations

OPEN_DELAY = 0.020
READ_DELAY = 0.010


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    mountpoint, count, sample = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(sample, "rb") as f:
        data = f.read(16 << 10)
    names = {f"{i:04d}.m2v" for i in range(count)}

    class SlowFiles(Operations):
        def getattr(self, path, fh=None):
            if path == "/":
                return {"st_mode": stat.S_IFDIR | 0o555, "st_nlink": 2}
            if path[1:] not in names:
                raise FuseOSError(errno.ENOENT)
            return {"st_mode": stat.S_IFREG | 0o444, "st_nlink": 1, "st_size": len(data)}

        def readdir(self, path, fh):
            return [".", ".."] + sorted(names)

        def open(self, path, flags):
            time.sleep(OPEN_DELAY)
            return 0

        def read(self, path, size, offset, fh):
            time.sleep(READ_DELAY)
            return data[offset:offset + size]

    FUSE(SlowFiles(), mountpoint, foreground=True, ro=True, direct_io=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
