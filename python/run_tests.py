"""Builds the wheel, installs it into a fresh virtual environment and runs
the package's tests there with pytest (Debian's python3-pytest, seen through
--system-site-packages, as are dask and distributed).

usage: run_tests.py --library LIB --tool RAVLO_CHECK --version VERSION --data TESTS_DATA_DIR
                    [--needs MODULE,...] [PYTEST ARGS...]

Exits 77 (skipped) when python3-build, pytest or a module the tests need is
missing, except under CI=true, where that fails. pytest collecting no test fails too, and so
does a warning while the wheel is built.
"""

import argparse
import importlib.util
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--needs", default="", help="modules the tests import, comma-separated")
    args, pytest_args = parser.parse_known_args()
    needed = ["build", "pytest", "setuptools", "venv", *filter(None, args.needs.split(","))]
    missing = [m for m in needed if importlib.util.find_spec(m) is None]
    if missing:
        print("missing Python modules:", *missing, "(Debian: python3-build python3-pytest python3-setuptools "
              "python3-venv python3-distributed)")
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
    with tempfile.TemporaryDirectory(prefix="ravlo-python-test-") as scratch:
        built = subprocess.run([sys.executable, os.path.join(HERE, "build_wheel.py"), "--library", args.library,
                                "--tool", args.tool, "--version", args.version,
                                "--outdir", os.path.join(scratch, "dist")],
                               capture_output=True, text=True)
        if built.returncode != 0:
            print(built.stderr, "building the wheel failed", sep="")
            sys.exit(1)
        # The wheel builds with no warning from setuptools or build.
        warnings = [line for line in built.stderr.splitlines() if "warn" in line.lower()]
        if warnings:
            print("building the wheel warns:", *warnings, sep="\n  ")
            sys.exit(1)
        wheel = built.stdout.strip()
        venv = os.path.join(scratch, "venv")
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv], check=True)
        python = os.path.join(venv, "bin", "python")
        subprocess.run([python, "-m", "pip", "install", "--quiet", "--no-index", wheel], check=True)
        # No bytecode is written beside the tests in the source tree.
        env = dict(os.environ, RAVLO_TEST_DATA=os.path.abspath(args.data), RAVLO_VERSION=args.version,
                   RAVLO_WHEEL=wheel, PYTHONDONTWRITEBYTECODE="1")
        # Run from the scratch directory, so that only the installed package
        # can be imported.
        status = subprocess.run([python, "-m", "pytest", "-p", "no:cacheprovider", "-rs", "-v",
                                 *[os.path.join(HERE, "tests", t) if t.endswith(".py") else t for t in pytest_args]],
                                cwd=scratch, env=env).returncode
    if status == 5:
        print("pytest collected no tests")
        sys.exit(1)
    sys.exit(status)


if __name__ == "__main__":
    main()
