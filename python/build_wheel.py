"""Builds the ravlo wheel around a built native library, offline.

usage: build_wheel.py --library LIB --tool RAVLO_CHECK --version VERSION --outdir DIR

The package's sources are copied with the library, ravlo-check (for
explain(), survey() and the console script ravlo-check) and the version into
a scratch tree, so the source tree stays clean, and built there with
``python3 -m build --no-isolation --wheel``. The wheel's platform tag is
manylinux_2_N only when the library and ravlo-check need nothing but glibc,
and glibc no newer than 2.N by their symbol versions (objdump -T); otherwise
linux_<machine>.
Prints the wheel's path.
"""

import argparse
import glob
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
# What a manylinux wheel may need besides glibc's own libraries: nothing here.
GLIBC_LIBRARIES = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", "ld-linux-x86-64.so.2"}


def objdump(option, library):
    return subprocess.run(["objdump", option, library], check=True, capture_output=True, text=True).stdout


def platform_tag(files):
    machine = platform.machine()
    needed = {name for f in files for name in re.findall(r"^\s*NEEDED\s+(\S+)", objdump("-p", f), re.M)}
    versions = [tuple(map(int, v.split("."))) for f in files
                for v in re.findall(r"\bGLIBC_([0-9.]+)\b", objdump("-T", f))]
    if needed <= GLIBC_LIBRARIES and versions:
        newest = max(versions)
        return f"manylinux_{newest[0]}_{newest[1]}_{machine}"
    return f"linux_{machine}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", required=True)
    parser.add_argument("--tool", required=True, help="ravlo-check, for explain() and the console script")
    parser.add_argument("--version", required=True)
    parser.add_argument("--outdir", required=True)
    args = parser.parse_args()
    os.makedirs(args.outdir, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="ravlo-wheel-") as stage:
        shutil.copy(os.path.join(HERE, "pyproject.toml"), stage)
        shutil.copy(os.path.join(HERE, "..", "LICENSE"), stage)
        package = os.path.join(stage, "ravlo")
        shutil.copytree(os.path.join(HERE, "ravlo"), package, ignore=shutil.ignore_patterns("__pycache__"))
        with open(os.path.join(package, "_version.py"), "w") as out:
            out.write(f'__version__ = "{args.version}"\n')
        shutil.copy(args.library, os.path.join(package, "libravlo.so.1"))
        shutil.copy(args.tool, os.path.join(package, "ravlo-check"))
        with open(os.path.join(stage, "setup.cfg"), "w") as out:
            out.write(f"[bdist_wheel]\nplat_name = {platform_tag([args.library, args.tool])}\n")
        before = set(glob.glob(os.path.join(args.outdir, "ravlo-*.whl")))
        subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--wheel", "--outdir", args.outdir, stage],
                       check=True, stdout=sys.stderr)
        built = set(glob.glob(os.path.join(args.outdir, f"ravlo-{args.version}-*.whl"))) - before
        if len(built) != 1:
            sys.exit(f"build_wheel: expected one new wheel in {args.outdir}, found {sorted(built)}")
        print(built.pop())


if __name__ == "__main__":
    main()
