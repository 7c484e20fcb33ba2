"""docs/python.md's examples, run as written from a folder laid out as the
project's (tests/data, and dist/ with the wheel under test): each sh block
line by line with bash, a line's trailing comment being the first line it
must print; each python block as a script of its own, which must go over
every sample."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

PAGE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "python.md"
BLOCKS = re.findall(r"^```(\w+)\n(.*?)^```$", PAGE.read_text(), re.M | re.S)
SHELL = [code for language, code in BLOCKS if language == "sh"]
PYTHON = [code for language, code in BLOCKS if language == "python"]


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    folder = tmp_path_factory.mktemp("project")
    (folder / "tests").mkdir()
    (folder / "tests" / "data").symlink_to(os.environ["RAVLO_TEST_DATA"])
    (folder / "dist").mkdir()
    shutil.copy(os.environ["RAVLO_WHEEL"], folder / "dist")
    return folder


def test_the_page_has_examples_of_both_kinds():
    assert SHELL and PYTHON, [language for language, _ in BLOCKS]


def test_shell_examples(project):
    # pip finds the wheel's dependencies, none, without an index: no network.
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    for line in "".join(SHELL).splitlines():
        command, _, shown = re.fullmatch(r"(.*?)(\s{2,}# (.*))?", line).group(1, 2, 3)
        run = subprocess.run(["bash", "-c", command], cwd=project, env=env, capture_output=True, text=True)
        assert run.returncode == 0, (line, run.stderr)
        if shown is not None:
            assert run.stdout.splitlines()[:1] == [shown], (line, run.stdout)


@pytest.mark.parametrize("number", range(len(PYTHON)))
def test_python_examples(project, expected, number):
    script = project / f"example_{number}.py"
    script.write_text(PYTHON[number])
    run = subprocess.run([sys.executable, script.name], cwd=project, capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stderr
    for sample in expected:
        assert f"tests/data/samples/{sample.name} " in run.stdout, (sample, run.stdout)
