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


# The package's files, and the wheel's platform. Kept here rather than in
# pyproject.toml, where setuptools still calls its own table beta and warns;
# the platform tag is the one platform_tag gives.
SETUP_CFG = """[metadata]
version = {version}

[options]
packages = ravlo
include_package_data = False

[options.package_data]
ravlo = py.typed, libravlo.so.1, ravlo.dll, ravlo-check, ravlo-check.exe

[bdist_wheel]
plat_name = {plat_name}
"""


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
            out.write(SETUP_CFG.format(version=args.version, plat_name=platform_tag([args.library, args.tool])))
        # Built beside the stage and then moved, so that a wheel of the same
        # name already in DIR is replaced, not taken for the new one.
        built_dir = os.path.join(stage, "dist")
        # Python's own byte-compiling, when the environment turns it off,
        # warns once for each step; the wheel holds no bytecode either way.
        env = {name: value for name, value in os.environ.items() if name != "PYTHONDONTWRITEBYTECODE"}
        subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--wheel", "--outdir", built_dir, stage],
                       check=True, stdout=sys.stderr, env=env)
        built = glob.glob(os.path.join(built_dir, f"ravlo-{args.version}-*.whl"))
        if len(built) != 1:
            sys.exit(f"build_wheel: expected one wheel, found {sorted(built)}")
        wheel = os.path.join(args.outdir, os.path.basename(built[0]))
        shutil.move(built[0], wheel)
        print(wheel)


if __name__ == "__main__":
    main()
