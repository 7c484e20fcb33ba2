"""The installed ravlo package: its results, the forms of path it takes, its
threads and processes, and where it finds its library."""

import os
import pathlib
import shutil
import signal
import subprocess
import sys
import sysconfig
import threading
import time

import pytest

import ravlo


def test_installed_from_a_wheel_with_its_library():
    assert "site-packages" in ravlo.__file__
    assert pathlib.Path(ravlo.library_path()).parent == pathlib.Path(ravlo.__file__).parent
    assert pathlib.Path(ravlo.tool_path()).parent == pathlib.Path(ravlo.__file__).parent
    assert ravlo.__version__ == os.environ["RAVLO_VERSION"]


def test_samples_give_expected_results(expected):
    for path, result in expected.items():
        got = ravlo.check(path)
        assert type(got) is ravlo.Result and got == result, path
        assert str(got) == f"Result.{got.name}" and got.name in ("REPEATED_FIELDS", "NO_REPEATED_FIELDS",
                                                                  "NOT_MPEG_VIDEO")


@pytest.mark.parametrize("form", [str, os.fsencode, pathlib.Path, pathlib.PurePosixPath])
def test_every_form_of_path(expected, form):
    for path, result in expected.items():
        assert ravlo.check(form(str(path))) == result, (form, path)


def copy_as(folder, name, sample):
    """A copy of sample in folder under name, a bytes name; its path as bytes."""
    target = os.path.join(os.fsencode(folder), name)
    with open(target, "wb") as out:
        out.write(sample.read_bytes())
    return target


@pytest.mark.parametrize("name", [b"\xff\xfe-not-utf-8.vob", "映画.vob".encode(), b"caf\xc3\xa9 \x01.vob"])
def test_names_outside_utf_8_and_ascii(tmp_path, pulldown_sample, name):
    target = copy_as(tmp_path, name, pulldown_sample)
    assert ravlo.check(target) == ravlo.Result.REPEATED_FIELDS
    # The same name as str: surrogate escapes carry the bytes that are not UTF-8.
    assert ravlo.check(os.fsdecode(target)) == ravlo.Result.REPEATED_FIELDS


@pytest.mark.parametrize("path, error", [("a\0b", ValueError), (b"a\0b", ValueError), (42, TypeError),
                                         (None, TypeError)])
def test_what_is_not_a_path_raises(path, error):
    with pytest.raises(error):
        ravlo.check(path)


def test_missing_file_is_not_mpeg_video(tmp_path):
    assert ravlo.check(tmp_path / "missing.vob") == ravlo.Result.NOT_MPEG_VIDEO


def test_eight_threads_get_only_correct_answers(expected):
    items = list(expected.items())
    wrong = []
    start = threading.Barrier(8)

    def hammer(offset):
        start.wait()
        for i in range(400):
            path, result = items[(i + offset) % len(items)]
            got = ravlo.check(path)
            if got != result:
                wrong.append((path, got))

    threads = [threading.Thread(target=hammer, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert wrong == []


def many_paths(expected, count):
    items = list(expected)
    return [items[i % len(items)] for i in range(count)]


@pytest.mark.parametrize("jobs", [1, 4, None])
def test_check_many_equals_serial(expected, jobs):
    paths = many_paths(expected, 500)
    got = list(ravlo.check_many(iter(paths), jobs=jobs))
    assert got == [(path, ravlo.check(path)) for path in paths]
    assert all(type(result) is ravlo.Result for _, result in got)


@pytest.mark.parametrize("jobs, error", [(0, ValueError), (-1, ValueError), (2.5, TypeError), ("4", TypeError)])
def test_check_many_refuses_a_job_count_that_is_not_one_or_more(expected, jobs, error):
    with pytest.raises(error, match="jobs"):
        list(ravlo.check_many(list(expected), jobs=jobs))


def test_default_jobs_are_the_cpus_allowed_at_most_8(expected):
    # In a child whose CPUs are limited to each set: default_jobs(), and the
    # workers check_many starts without jobs (each takes 256 paths a batch).
    code = (
        "import multiprocessing, os, sys, ravlo\n"
        "if __name__ == '__main__':\n"
        "    os.sched_setaffinity(0, {int(c) for c in sys.argv[1].split(',')})\n"
        "    results = ravlo.check_many([sys.argv[2]] * 5000)\n"
        "    next(results)\n"
        "    print(ravlo.default_jobs(), len(multiprocessing.active_children()))\n"
        "    results.close()\n"
    )
    allowed = sorted(os.sched_getaffinity(0))
    for cpus in sorted({1, min(3, len(allowed)), len(allowed)}):
        chosen = ",".join(str(c) for c in allowed[:cpus])
        run = subprocess.run([sys.executable, "-c", code, chosen, str(next(iter(expected)))], capture_output=True,
                             text=True)
        assert run.returncode == 0, run.stderr
        assert run.stdout.split() == [str(min(cpus, 8))] * 2, cpus


def test_check_many_of_nothing():
    assert list(ravlo.check_many([], jobs=2)) == []


def test_check_many_refuses_a_bad_path_in_the_caller(expected):
    with pytest.raises(ValueError):
        list(ravlo.check_many([next(iter(expected)), "a\0b"], jobs=2))


def test_a_worker_killed_mid_run_loses_no_path(expected):
    import multiprocessing

    paths = many_paths(expected, 3000)
    got = []
    killed = None
    for item in ravlo.check_many(paths, jobs=4):
        got.append(item)
        if len(got) == 100:
            workers = multiprocessing.active_children()
            assert workers
            killed = workers[0].pid
            os.kill(killed, signal.SIGKILL)
            # Time for the pool to find itself broken before check_many hands
            # it the next batch.
            time.sleep(0.5)
    assert killed is not None
    assert got == [(path, ravlo.check(path)) for path in paths]


class EndsItsWorker(os.PathLike):
    """A path whose conversion, in a worker process, ends that process."""

    def __init__(self, parent):
        self.parent = parent

    def __fspath__(self):
        if os.getpid() != self.parent:
            os._exit(3)
        return "never-checked.vob"

    def __eq__(self, other):
        return isinstance(other, EndsItsWorker)

    __hash__ = object.__hash__


def test_a_path_that_ends_its_worker_is_named(expected):
    killer = EndsItsWorker(os.getpid())
    paths = many_paths(expected, 200)
    paths[150:150] = [killer]
    got = list(ravlo.check_many(paths, jobs=4))
    assert [path for path, _ in got] == paths
    died = got[150][1]
    assert isinstance(died, ravlo.WorkerDied) and died.path is killer and "died" in str(died)
    rest = got[:150] + got[151:]
    assert rest == [(path, ravlo.check(path)) for path in paths if path is not killer]


@pytest.mark.parametrize("script, cause", ids=["standard-input", "unguarded"], argvalues=[
    ("-", "does not exist, as when the script is fed on standard input"),
    ("unguarded.py", 'if __name__ == "__main__":'),
])
def test_workers_that_cannot_start_raise_one_clear_error(tmp_path, expected, script, cause):
    # A spawned worker runs the main module again first: it cannot when the
    # module came on standard input, and starts a pool of its own when the
    # module's top level is not guarded.
    code = f"import ravlo\nfor item in ravlo.check_many({[str(p) for p in expected]!r} * 100, jobs=2):\n" \
           "    print(item)\n"
    (tmp_path / "unguarded.py").write_text(code)
    run = subprocess.run([sys.executable, script], input=code, capture_output=True, text=True, cwd=tmp_path,
                         timeout=120)
    assert run.returncode == 1 and run.stdout == ""
    errors = [line for line in run.stderr.splitlines() if line.startswith("RuntimeError: ravlo.check_many")]
    assert len(errors) == 1 and "worker processes end before they start" in errors[0], run.stderr
    assert cause in errors[0]


def run_python(code, **env):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env={**os.environ, **env})


def package_without_library(tmp_path):
    """A copy of the installed package without its library, in tmp_path."""
    package = pathlib.Path(ravlo.__file__).parent
    copy = tmp_path / "ravlo"
    copy.mkdir()
    for name in ("__init__.py", "_version.py"):
        (copy / name).write_bytes((package / name).read_bytes())
    return copy


def test_library_found_by_its_system_name(tmp_path, pulldown_sample):
    package_without_library(tmp_path)
    system = tmp_path / "system-lib"
    system.mkdir()
    (system / ravlo.LIBRARY_NAME).write_bytes(pathlib.Path(ravlo.library_path()).read_bytes())
    run = run_python(f"import ravlo; print(ravlo.library_path()); print(ravlo.check({str(pulldown_sample)!r}))",
                     PYTHONPATH=str(tmp_path), LD_LIBRARY_PATH=str(system))
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [str(system / ravlo.LIBRARY_NAME), "Result.REPEATED_FIELDS"]


def test_library_missing_gives_a_clear_error(tmp_path):
    # The package without its library, where the system has none by that name.
    copy = package_without_library(tmp_path)
    code = (
        "import ravlo\n"
        "ravlo.LIBRARY_NAME = 'libravlo-absent.so.1'\n"
        "for call in (ravlo.library_path, lambda: ravlo.check('x.vob')):\n"
        "    try:\n"
        "        call()\n"
        "    except OSError as error:\n"
        "        print(error)\n"
    )
    run = run_python(code, PYTHONPATH=str(tmp_path))
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert len(lines) == 2 and lines[0] == lines[1]
    assert "cannot load the ravlo library" in lines[0]
    assert str(copy / "libravlo-absent.so.1") in lines[0] and "not there" in lines[0]
    assert "libravlo-absent.so.1 (" in lines[0].split(", then ")[1]


def test_explain_gives_the_results_and_their_evidence(expected, pulldown_sample):
    paths = many_paths(expected, 700)
    records = list(ravlo.explain_many(iter(paths)))
    assert [path for path, _ in records] == paths
    for path, record in records:
        assert record["result"] == expected[path] and "evidence" in record, (path, record)
    assert ravlo.explain(pulldown_sample)["evidence"]["ending"] == "repeat_first_field"
    assert list(ravlo.explain_many([])) == []


def test_survey_gives_the_results_and_the_whole_streams(expected, pulldown_sample):
    paths = many_paths(expected, 50)
    records = list(ravlo.survey_many(iter(paths)))
    assert [path for path, _ in records] == paths
    for path, record in records:
        assert record["result"] == expected[path], (path, record)
        if expected[path] != ravlo.Result.NOT_MPEG_VIDEO:
            # The samples' containers: program streams (.vob, .mpg) and elementary streams (.m2v).
            assert record["survey"]["method"] == ("ps" if path.suffix in (".vob", ".mpg") else "es"), (path, record)
    assert ravlo.survey(pulldown_sample)["survey"]["counts"]["repeat_first_field"] > 0
    assert list(ravlo.survey_many([])) == []


def test_survey_gives_each_dvd_title_under_its_folder(pulldown_sample, tmp_path):
    # tests/data/dvd's IFO files, without VOB files: an error record for
    # each of the four titles of its VIDEO_TS.IFO (lsdvd lists them), the
    # folder its path and the number its title; the folder named again,
    # and a file named as the titles' text output names them, are names
    # of their own, as is a title set's IFO, which gives its two titles.
    folder = tmp_path / "VIDEO_TS"
    shutil.copytree(pathlib.Path(os.environ["RAVLO_TEST_DATA"]) / "dvd", folder)
    also = tmp_path / f"{folder}: title 5"
    shutil.copy(pulldown_sample, also)
    title_set = folder / "VTS_02_0.IFO"
    records = list(ravlo.survey_many([folder, pulldown_sample, folder, also, title_set, title_set]))
    titles = [(folder, str(folder), n) for n in (1, 2, 3, 4)]
    set_titles = [(title_set, str(title_set), n) for n in (3, 4)]
    assert [(path, record["path"], record.get("title")) for path, record in records] == [
        *titles, (pulldown_sample, str(pulldown_sample), None), *titles, (also, str(also), None), *set_titles,
        *set_titles]
    assert all(os.path.isdir(record["path"]) for path, record in records if path == folder)
    first = ravlo.survey(folder)
    assert (first["path"], first["title"]) == (str(folder), 1)


def test_survey_gives_the_segments_times(pulldown_sample):
    survey = ravlo.survey(pulldown_sample)["survey"]
    segments = survey["segments"]
    assert segments and segments[0]["start_seconds"] == 0
    # Each segment starts where the one before ends; the last ends the stream.
    end = 0
    for segment in segments:
        assert segment["start_seconds"] == pytest.approx(end), segment
        assert segment["duration_seconds"] > 0, segment
        assert segment["pts_seconds"] is None or segment["pts_seconds"] >= 0, segment
        end += segment["duration_seconds"]
    assert survey["duration_seconds"] == pytest.approx(end)


def test_timecodes_spread_a_film_file_evenly(pulldown_sample):
    # One film segment: its frames evenly over its displayed time, from 0.
    survey = ravlo.survey(pulldown_sample)["survey"]
    frames = survey["counts"]["frame_pictures"] + survey["counts"]["field_pictures"] // 2
    duration_ms = survey["duration_seconds"] * 1000
    lines = ravlo.timecodes(pulldown_sample)
    assert lines[0] == "# timestamp format v2"
    assert len(lines) == 1 + frames
    for i, line in enumerate(lines[1:]):
        assert float(line) == pytest.approx(i * duration_ms / frames, abs=1e-6), (i, line)
    lines = ravlo.timecodes(pulldown_sample, version=1)
    assert lines[:2] == ["# timestamp format v1", lines[1]] and lines[1].startswith("assume ")
    first, last, rate = lines[2].split(",")
    assert (first, last, len(lines)) == ("0", str(frames - 1), 3)
    assert float(rate) == pytest.approx(frames / survey["duration_seconds"], rel=1e-9)


def test_timecodes_refuse_what_has_none(expected, tmp_path):
    not_video = next(path for path, result in expected.items() if result == ravlo.Result.NOT_MPEG_VIDEO)
    with pytest.raises(ValueError, match="no timecodes"):
        ravlo.timecodes(not_video)
    with pytest.raises(OSError, match="not found"):
        ravlo.timecodes(tmp_path / "missing.m2v")
    with pytest.raises(ValueError, match="version 3"):
        ravlo.timecodes(not_video, version=3)


def test_frames_are_the_lines_of_the_tools_file(pulldown_sample, tmp_path):
    rows = list(ravlo.frames(pulldown_sample))
    record = ravlo.survey(pulldown_sample)["survey"]
    subprocess.run([ravlo.tool_path(), "--survey", "--frames", str(tmp_path), str(pulldown_sample)],
                   stdout=subprocess.DEVNULL, check=True)
    lines = (tmp_path / (pulldown_sample.name + ".frames.tsv")).read_text().splitlines()
    assert lines[0].split("\t") == list(ravlo.Frame._fields)

    def text(value):
        if value is None:
            return ""
        if isinstance(value, bool):
            return str(int(value))
        return f"{value:.9f}" if isinstance(value, float) else str(value)

    assert ["\t".join(text(value) for value in row) for row in rows] == lines[1:]
    # Together, the survey's counts.
    counts = record["counts"]
    assert [row.picture for row in rows] == list(range(counts["pictures"]))
    for flag in ("repeat_first_field", "progressive_frame", "top_field_first"):
        assert sum(getattr(row, flag) for row in rows) == counts[flag], flag
    for kind in "IPB":
        assert sum(row.coding_type == kind for row in rows) == counts[f"{kind.lower()}_pictures"], kind
    assert sum(row.fields for row in rows) == counts["displayed_fields"]
    assert [row.kind for row in rows] == [segment["kind"] for segment in record["segments"]
                                          for _ in range(segment["pictures"])]


def test_frames_refuse_what_has_none(expected, tmp_path):
    not_video = next(path for path, result in expected.items() if result == ravlo.Result.NOT_MPEG_VIDEO)
    with pytest.raises(ValueError, match="no frames"):
        list(ravlo.frames(not_video))
    with pytest.raises(OSError, match="not found"):
        list(ravlo.frames(tmp_path / "missing.m2v"))


def test_explain_runs_one_process_per_batch(expected, monkeypatch):
    started = []
    popen = subprocess.Popen

    def counting(*args, **kwargs):
        started.append(args)
        return popen(*args, **kwargs)

    monkeypatch.setattr(subprocess, "Popen", counting)
    assert len(list(ravlo.explain_many(many_paths(expected, 50)))) == 50
    assert len(started) == 1


def test_explain_takes_any_name(tmp_path, pulldown_sample):
    for name in (b"\xff-not-utf-8.vob", b"-starts-with-a-dash.vob", b"new\nline.vob"):
        assert ravlo.explain(copy_as(tmp_path, name, pulldown_sample))["result"] == 1, name
    assert ravlo.explain(tmp_path / "missing.vob")["error"] == "not found"


def test_dash_is_the_file_named_dash(tmp_path, monkeypatch, pulldown_sample):
    # Not standard input: explain's and survey's tool reads its list there.
    (tmp_path / "-").write_bytes(pulldown_sample.read_bytes())
    monkeypatch.chdir(tmp_path)
    assert ravlo.check("-") == ravlo.Result.REPEATED_FIELDS
    for call in (ravlo.explain, ravlo.survey):
        record = call("-")
        assert (record["path"], record["result"]) == ("-", 1), (call, record)
    records = list(ravlo.explain_many(["-", b"-", "./-", pathlib.Path("-")]))
    assert [(path, r["path"], r["result"]) for path, r in records] == [
        ("-", "-", 1), (b"-", "-", 1), ("./-", "./-", 1), (pathlib.Path("-"), "-", 1)]


# The wheel's console script, where pip put it.
SCRIPT = pathlib.Path(sysconfig.get_path("scripts")) / "ravlo-check"


def test_console_script_is_the_bundled_tool(expected, pulldown_sample, tmp_path):
    assert shutil.which("ravlo-check", path=str(SCRIPT.parent)) == str(SCRIPT)
    version = subprocess.run([SCRIPT, "--version"], capture_output=True, text=True)
    assert version.returncode == 0, version.stderr
    assert version.stdout.splitlines()[0] == f"ravlo-check {os.environ['RAVLO_VERSION']}"
    samples = [str(path) for path in expected]
    # Arguments, standard input and the exit status they earn; the script's
    # output and status must be the bundled tool's own.
    for arguments, stdin, status in [
        ([str(pulldown_sample)], b"", 0),
        (samples, b"", 0),
        ([str(pulldown_sample), str(tmp_path / "missing.vob")], b"", 1),
        (["--no-such-option"], b"", 2),
        (["-"], pulldown_sample.read_bytes(), 0),
        (["--format", "json", "--null", "--files-from", "-"], "\0".join([*samples, "missing.vob"]).encode(), 1),
    ]:
        script, tool = (subprocess.run([command, *arguments], input=stdin, capture_output=True)
                        for command in (SCRIPT, ravlo.tool_path()))
        assert script.returncode == status and script.stdout + script.stderr, (arguments, script)
        assert (script.returncode, script.stdout, script.stderr) == (tool.returncode, tool.stdout, tool.stderr)


def test_console_script_becomes_the_tool(pulldown_sample):
    # The process started as the script is the tool once the script has run,
    # with the script's standard input.
    with subprocess.Popen([SCRIPT, "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE) as run:
        deadline = time.monotonic() + 30
        while os.path.realpath(f"/proc/{run.pid}/exe") != os.path.realpath(ravlo.tool_path()):
            assert time.monotonic() < deadline, os.path.realpath(f"/proc/{run.pid}/exe")
            time.sleep(0.01)
        output, _ = run.communicate(pulldown_sample.read_bytes())
    assert output.startswith(b"-: 1 ") and run.returncode == 0


def test_console_script_ends_as_the_tool_when_its_reader_goes(expected):
    # Python ignores SIGPIPE; the tool must not inherit that.
    paths = [str(path) for path in expected] * 3000
    endings = []
    for command in (SCRIPT, ravlo.tool_path()):
        with subprocess.Popen([command, *paths], stdout=subprocess.PIPE, stderr=subprocess.PIPE) as run:
            run.stdout.readline()
            run.stdout.close()
            endings.append((run.wait(), run.stderr.read()))
    assert endings[0] == endings[1]


def test_tool_missing_gives_a_clear_error(monkeypatch, tmp_path):
    monkeypatch.setattr(ravlo, "TOOL_NAME", "ravlo-check-absent")
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(OSError, match="ravlo-check-absent.*then ravlo-check-absent on PATH"):
        ravlo.explain("x.vob")
