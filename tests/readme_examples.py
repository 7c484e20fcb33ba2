#!/usr/bin/python3
"""The README's examples, run as written:
  - its C host, compiled with every warning an error against the built
    library, says "soft pulldown" for a sample that has it, nothing for one
    that has not, and refuses to run without a file;
  - the transcript of ravlo-check on the samples is what the tool prints;
  - each command line of the examples over a collection runs: no usage error
    and a record for what it names. The collections they name (/srv/rips,
    /mnt/nas/rips, /media/dvd/VIDEO_TS) are made in a scratch folder, and
    their names changed to it; everything else is as the README writes it.

usage: readme_examples.py README RAVLO_CHECK LIBRARY INCLUDE_DIR SAMPLES DVD_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import checks


def c_host(readme, library, include, samples, scratch):
    source = re.search(r"^```c\n(.*?)^```", readme, re.M | re.S)
    if not checks.check(source, "the README has no C example"):
        return
    with open(os.path.join(scratch, "myapp.c"), "w") as out:
        out.write(source[1])
    host = os.path.join(scratch, "myapp")
    built = subprocess.run(["cc", "-Wall", "-Wextra", "-Werror", "-I", include, "-o", host,
                            os.path.join(scratch, "myapp.c"), library, f"-Wl,-rpath,{os.path.dirname(library)}"],
                           capture_output=True, text=True)
    if not checks.check(built.returncode == 0, f"the C example does not build: {built.stderr}"):
        return
    for arguments, out, status in (([os.path.join(samples, "pulldown.vob")], "soft pulldown\n", 0),
                                   ([os.path.join(samples, "mpeg1.mpg")], "", 0), ([], "", 2)):
        run = subprocess.run([host, *arguments], capture_output=True, text=True)
        checks.check((run.stdout, run.returncode) == (out, status),
                     f"myapp {' '.join(arguments)}: exit {run.returncode}, {run.stdout!r}; expected {status}, {out!r}")


def transcript(readme, tool, root):
    """The block that begins with `$ ravlo-check`: its command, run from the
    project's folder, prints the lines after it."""
    block = re.search(r"^    \$ (ravlo-check .*)\n((?:    [^$\n].*\n)+)", readme, re.M)
    if not checks.check(block, "the README has no transcript of ravlo-check"):
        return
    arguments = block[1].split()[1:]
    expected = "".join(line[4:] + "\n" for line in block[2].splitlines())
    run = subprocess.run([tool, *arguments], cwd=root, capture_output=True, text=True)
    checks.check(run.stdout == expected, f"{block[1]} prints {run.stdout!r}, not the README's {expected!r}")


def collection(samples, dvd, scratch):
    """The folders the examples name, in the scratch folder: rips of the
    samples in two folders, and a DVD's VIDEO_TS."""
    rips = os.path.join(scratch, "rips")
    for folder in ("a", "b"):
        shutil.copytree(samples, os.path.join(rips, folder))
    video_ts = os.path.join(scratch, "dvd", "VIDEO_TS")
    shutil.copytree(dvd, video_ts)
    return {"/srv/rips": rips, "/mnt/nas/rips": rips, "/media/dvd/VIDEO_TS": video_ts}


def command_lines(readme):
    """The lines of the block of examples over a collection, each without
    its comment."""
    block = re.search(r"Over a collection:\n\n((?:    .*\n)+)", readme)
    if not checks.check(block, "the README has no examples over a collection"):
        return []
    return [re.sub(r"\s+#.*$", "", line.strip()) for line in block[1].splitlines()]


def examples(readme, tool, root, samples, dvd, scratch):
    places = collection(samples, dvd, scratch)
    env = dict(os.environ, PATH=os.path.dirname(tool) + os.pathsep + os.environ["PATH"])
    lines = command_lines(readme)
    checks.check(len(lines) >= 5, f"the examples over a collection are {lines}")
    for line in lines:
        command = line
        for name, place in places.items():
            command = command.replace(name, place)
        folder = tempfile.mkdtemp(dir=scratch)
        # the samples the README names by their place in the project
        os.symlink(os.path.join(root, "tests"), os.path.join(folder, "tests"))
        run = subprocess.run(["bash", "-o", "pipefail", "-c", command], cwd=folder, env=env,
                             capture_output=True, text=True, timeout=120)
        checks.check(run.returncode in (0, 1) and run.stdout and "(try --help)" not in run.stderr,
                     f"{line}: exit {run.returncode}, out {run.stdout[:200]!r}, err {run.stderr[:300]!r}")


def main():
    if len(sys.argv) != 7:
        print(__doc__, file=sys.stderr)
        return 2
    readme_path, tool, library, include, samples, dvd = map(os.path.abspath, sys.argv[1:])
    root = os.path.dirname(readme_path)
    with open(readme_path, encoding="utf-8") as f:
        readme = f.read()
    with tempfile.TemporaryDirectory(prefix="ravlo-readme-") as scratch:
        c_host(readme, library, include, samples, scratch)
        transcript(readme, tool, root)
        examples(readme, tool, root, samples, dvd, scratch)
    return checks.tally()


if __name__ == "__main__":
    sys.exit(main())
