#!/usr/bin/python3
"""A walk holds its ground: each folder is opened in the folder it was found
in, not by its name, so that a folder renamed while the walk is in it, or
put aside for a symlink or another folder, does not lead the walk elsewhere;
and a deep tree does not take a descriptor for each level.

usage: walk_held.py RAVLO_CHECK SWAP_HOOK

The change falls at one point of the walk: SWAP_HOOK (walk_swap_hook.cpp,
loaded with LD_PRELOAD) makes it when the walk has read the folder it names,
before the walk goes into any folder in it. The files found are checked by
their names, as ever, so a file of a folder moved is then not found: the
records' names are compared, the folders the walk lists.
"""
import os
import resource
import subprocess
import sys
import tempfile

REAL = ["top/a/b/c/f.m2v", "top/a/b/g.m2v", "top/a/h.m2v"]
DECOY = ["decoy/b/c/decoy.m2v", "decoy/b/decoy.m2v"]


def make(folder, files):
    for name in files:
        os.makedirs(os.path.join(folder, os.path.dirname(name)), exist_ok=True)
        open(os.path.join(folder, name), "wb").close()


def chain(top, depth, leaf):
    """Folders top/d/d/... depth deep; each has a folder e holding leaf, so
    that every level is still to be gone back to when the walk is deepest.
    Returns the walk's records' names, in its order (d sorts before e)."""
    return [top + "/d" * level + "/e/" + leaf for level in range(depth, -1, -1)]


def run(tool, hook, folder, jobs, swap=None, descriptors=None):
    env = dict(os.environ, LD_PRELOAD=hook, ASAN_OPTIONS="verify_asan_link_order=0")
    for key, value in (swap or {}).items():
        env["WALK_SWAP_" + key] = os.path.join(folder, value)

    def limit():
        if descriptors:
            resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

    done = subprocess.run([tool, "-r", "-j", str(jobs), "--no-progress", "top"], cwd=folder, env=env,
                          preexec_fn=limit, capture_output=True, text=True, timeout=120)
    return [line.split(": ")[0] for line in done.stdout.splitlines()], done.stderr


def renamed(folder):
    make(folder, REAL)
    return {"AFTER": "top/a", "MOVE": "top/a", "TO": "top/moved"}, REAL


def symlink_swapped_in(folder):
    make(folder, REAL + DECOY)
    os.symlink("../decoy", os.path.join(folder, "top/link"))
    return {"AFTER": "top/a", "MOVE": "top/a", "TO": "top/moved", "IN": "top/link"}, REAL


def swapped_past_the_descriptors_kept(folder):
    """Deeper than the descriptors a thread keeps (a few, under the limit
    run() sets): the levels the walk goes back to are opened again, each in
    its parent, from the top; a top/a that is another folder by then is not
    the one the walk opened, and what was in it is not found, not listed from
    the other."""
    names = chain("top/a", 12, "f.m2v")
    make(folder, names + [name.replace("top/a", "other") .replace("f.m2v", "decoy.m2v") for name in names])
    deepest = os.path.dirname(os.path.dirname(names[0]))
    return {"AFTER": deepest, "MOVE": "top/a", "TO": "top/moved", "IN": "other"}, None


CASES = [
    # (name, the change, jobs, descriptors)
    ("a folder renamed", renamed, 1, None),
    ("a folder renamed, in threads", renamed, 3, None),
    ("a symlink swapped in", symlink_swapped_in, 1, None),
    ("a symlink swapped in, in threads", symlink_swapped_in, 3, None),
    ("a folder swapped past the descriptors kept", swapped_past_the_descriptors_kept, 1, 16),
    ("a folder swapped past the descriptors kept, in threads", swapped_past_the_descriptors_kept, 3, 24),
]


def main():
    tool, hook = sys.argv[1], sys.argv[2]
    failures = []
    for name, change, jobs, descriptors in CASES:
        with tempfile.TemporaryDirectory() as folder:
            swap, expected = change(folder)
            seen, errors = run(tool, hook, folder, jobs, swap, descriptors)
            listed_elsewhere = [record for record in seen if "decoy" in record]
            if listed_elsewhere or (expected and seen != expected):
                failures.append(f"{name}: the walk listed {seen}, not {expected or 'the folders it opened'}")
            elif not expected and not seen:
                failures.append(f"{name}: no records ({errors.strip()})")
    # A tree far deeper than the descriptors a thread may keep: the walk goes
    # back to every level, and lists each all the same.
    for jobs, descriptors in ((1, 16), (4, 32)):
        with tempfile.TemporaryDirectory() as folder:
            expected = chain("top", 200, "f")
            make(folder, expected)
            seen, errors = run(tool, hook, folder, jobs, None, descriptors)
            if seen != expected:
                failures.append(f"a tree 200 deep with {descriptors} descriptors, {jobs} jobs: "
                                f"{len(seen)} records, not {len(expected)} ({errors.strip()[:200]})")
    for failure in failures:
        print("FAIL:", failure)
    print(f"{len(CASES) + 2 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
