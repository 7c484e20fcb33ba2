"""Times the installed ravlo package on many small files: ravlo.check against
a plain ctypes call of the same library, a serial loop against check_many,
and, with --dask, the Dask recipe on a local cluster.

usage: python bench/python_bench.py [--files N] [--jobs J] [--dask WORKERS] [--dir SCRATCH]

The files are the heads (8 KiB) of the bundled samples, so each check reads
one small file from the page cache: what is timed is the call, not the disk.
"""

import argparse
import ctypes
import os
import pathlib
import tempfile
import time

import ravlo

SAMPLES = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data" / "samples"
HEAD_SIZE = 8192


def make_files(directory, count):
    heads = [sample.read_bytes()[:HEAD_SIZE] for sample in sorted(SAMPLES.iterdir())]
    paths = []
    for i in range(count):
        path = os.path.join(directory, f"{i:06d}.m2v")
        with open(path, "wb") as out:
            out.write(heads[i % len(heads)])
        paths.append(path)
    return paths


def timed(label, count, run):
    start = time.perf_counter()
    results = run()
    seconds = time.perf_counter() - start
    print(f"{label:<44} {seconds:8.3f} s  {seconds / count * 1e6:8.1f} us/file")
    return results, seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--dask", type=int, default=0, metavar="WORKERS")
    parser.add_argument("--dir")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir, prefix="ravlo-bench-") as scratch:
        paths = make_files(scratch, args.files)
        print(f"{args.files} files of {HEAD_SIZE} bytes, library {ravlo.library_path()}, {os.cpu_count()} CPUs")
        plain = ctypes.CDLL(ravlo.library_path()).CheckMpegVideoFormat
        plain.argtypes = [ctypes.c_char_p]
        plain.restype = ctypes.c_int
        [plain(os.fsencode(path)) for path in paths]  # the page cache warmed
        expected, _ = timed("plain ctypes call, path.encode()", len(paths),
                            lambda: [plain(os.fsencode(path)) for path in paths])
        serial, serial_seconds = timed("ravlo.check, serial loop", len(paths),
                                       lambda: [ravlo.check(path) for path in paths])
        many, many_seconds = timed(f"ravlo.check_many, jobs={args.jobs}", len(paths),
                                   lambda: list(ravlo.check_many(paths, jobs=args.jobs)))
        timed(f"ravlo.check_many, jobs={args.jobs}, {args.jobs} files: start-up", args.jobs,
              lambda: list(ravlo.check_many(paths[:args.jobs], jobs=args.jobs)))
        assert serial == expected and [result for _, result in many] == serial
        print(f"check_many with {args.jobs} jobs: {serial_seconds / many_seconds:.2f} times the serial loop")
        if args.dask:
            import dask.bag
            from dask.distributed import Client, LocalCluster

            with LocalCluster(processes=True, threads_per_worker=1, n_workers=args.dask,
                              dashboard_address=None) as cluster, Client(cluster) as client:
                client.run(ravlo.library_path)  # each worker loads its library
                _, seconds = timed(f"dask client.map, {args.dask} workers", len(paths),
                                   lambda: client.gather(client.map(ravlo.check, paths, pure=False)))
                print(f"  one worker's cost per file (task per file): {seconds * args.dask / len(paths) * 1e6:.0f} us")
                bag = dask.bag.from_sequence(paths, partition_size=1000).map(ravlo.check)
                results, seconds = timed(f"dask bag of 1000-file partitions, {args.dask} workers", len(paths),
                                         bag.compute)
                assert results == serial
                print(f"  one worker's cost per file (partitions): {seconds * args.dask / len(paths) * 1e6:.0f} us")


if __name__ == "__main__":
    main()
