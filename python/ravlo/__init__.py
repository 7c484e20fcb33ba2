"""Does a file's MPEG video mark its first coded pictures with repeated fields
(repeat_first_field, as soft 3:2 pulldown sets it)?

``check(path)`` asks the ravlo library about one file; ``check_many(paths)``
asks about many in a pool of processes, each with a library of its own.
``survey``, ``timecodes`` and ``frames`` run ravlo-check --survey.
The wheel's console script ``ravlo-check`` runs the ravlo-check inside this
package.
"""

from __future__ import annotations

import collections
import concurrent.futures
import ctypes
import enum
import json
import multiprocessing
import operator
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
from concurrent.futures.process import BrokenProcessPool
from typing import Any, Callable, Deque, Dict, Iterable, Iterator, List, NamedTuple, Optional, Tuple, Union

from ._version import __version__

__all__ = ["Result", "WorkerDied", "check", "check_many", "explain", "explain_many", "survey", "survey_many",
           "timecodes", "Frame", "frames", "default_jobs", "library_path", "tool_path", "__version__"]

StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class Result(enum.IntEnum):
    """The library's answer for one file."""

    # Printed by name, as print(ravlo.check(path)) shows it (Python 3.11's
    # IntEnum would print the bare number).
    __str__ = enum.Enum.__str__

    REPEATED_FIELDS = 1
    """An early picture has repeat_first_field set: soft pulldown."""
    NO_REPEATED_FIELDS = 0
    """An interlaced picture comes first, none of the first twelve pictures
    decides, or the stream has no extensions (as MPEG-1 video)."""
    NOT_MPEG_VIDEO = -1
    """The file cannot be opened or read, is empty, or holds no sequence
    header."""


class WorkerDied(Exception):
    """What check_many yields in place of a Result for a path whose check
    ended its worker process, in the batch and again when checked alone."""

    def __init__(self, path: StrPath) -> None:
        super().__init__(f"the worker process checking {path!r} died")
        self.path = path


if sys.platform == "win32":
    LIBRARY_NAME = "ravlo.dll"
    TOOL_NAME = "ravlo-check.exe"
else:
    LIBRARY_NAME = "libravlo.so.1"
    TOOL_NAME = "ravlo-check"

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))

# The library has one reader: calls from two threads at once would give the
# second one NOT_MPEG_VIDEO, so every call, and the loading, takes this lock.
_lock = threading.Lock()
_check: Optional[Callable[[bytes], int]] = None
_library_path: Optional[str] = None


def _loaded_file(library: ctypes.CDLL) -> str:
    """The file the system loaded for library."""
    if sys.platform == "win32":
        name = ctypes.create_unicode_buffer(32768)
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        kernel32.GetModuleFileNameW.argtypes = [ctypes.c_void_p, ctypes.c_wchar_p, ctypes.c_uint32]
        if kernel32.GetModuleFileNameW(library._handle, name, len(name)):
            return name.value
        return library._name

    class DlInfo(ctypes.Structure):
        _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                    ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]

    info = DlInfo()
    dladdr = ctypes.CDLL(None).dladdr
    dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(DlInfo)]
    if dladdr(ctypes.cast(library.CheckMpegVideoFormat, ctypes.c_void_p), ctypes.byref(info)) and info.dli_fname:
        return os.path.realpath(os.fsdecode(info.dli_fname))
    return library._name


def _load() -> Callable[[bytes], int]:
    """The library's check: the copy inside this package first, then the one
    the system finds by its name. Call with _lock held."""
    global _check, _library_path
    if _check is not None:
        return _check
    bundled = os.path.join(_PACKAGE_DIR, LIBRARY_NAME)
    failures = []
    for candidate in (bundled, LIBRARY_NAME):
        if candidate == bundled and not os.path.exists(bundled):
            failures.append(f"{bundled} (not there)")
            continue
        try:
            library = ctypes.CDLL(candidate)
            function = library.CheckMpegVideoFormat
        except (OSError, AttributeError) as error:
            failures.append(f"{candidate} ({error})")
            continue
        function.argtypes = [ctypes.c_char_p]
        function.restype = ctypes.c_int
        _check, _library_path = function, _loaded_file(library)
        return function
    raise OSError("ravlo: cannot load the ravlo library; looked for " + ", then ".join(failures))


def library_path() -> str:
    """The file of the ravlo library this process uses, loading it if need
    be; OSError, naming where it was looked for, when there is none."""
    with _lock:
        _load()
        assert _library_path is not None
        return _library_path


def _encode(path: StrPath) -> bytes:
    """The bytes the library opens: on POSIX the name exactly as the file
    system holds it, on Windows UTF-8, which the library opens when the ANSI
    code page cannot name the file. bytes are passed unchanged."""
    name = os.fspath(path)
    if isinstance(name, str):
        name = name.encode("utf-8") if sys.platform == "win32" else os.fsencode(name)
    if b"\0" in name:
        raise ValueError(f"embedded null byte in path {path!r}")
    return name


def check(path: StrPath) -> Result:
    """Checks the file at path (str, bytes or os.PathLike). Safe to call
    from any thread: calls are serialised."""
    name = _encode(path)
    with _lock:
        return Result(_load()(name))


def _check_batch(paths: List[StrPath]) -> List[int]:
    return [int(check(path)) for path in paths]


# Paths a worker is given at a time, and batches kept waiting per worker:
# enough to keep the workers busy without holding a long list in memory.
BATCH_SIZE = 256
BATCHES_PER_WORKER = 2


# check_many's default: the CPUs this process may run on, at most this many
# worker processes, each fed its paths by this one. (ravlo-check -j checks in
# threads and takes every CPU.)
MAX_DEFAULT_JOBS = 8


def default_jobs() -> int:
    """The number of workers check_many uses when not told: the CPUs this
    process may run on, at most MAX_DEFAULT_JOBS."""
    if hasattr(os, "sched_getaffinity"):
        cpus = len(os.sched_getaffinity(0))
    else:
        cpus = os.cpu_count() or 1
    return max(1, min(cpus, MAX_DEFAULT_JOBS))


def _new_pool(jobs: int) -> concurrent.futures.ProcessPoolExecutor:
    # Spawned workers share nothing with this process's threads or lock.
    return concurrent.futures.ProcessPoolExecutor(max_workers=jobs, mp_context=multiprocessing.get_context("spawn"))


def _why_workers_cannot_start() -> str:
    """What to do when a spawned worker ends before it can run anything:
    it runs the caller's main module again first, as multiprocessing's
    spawned processes do, and fails there."""
    main_file = getattr(sys.modules.get("__main__"), "__file__", None)
    if main_file is not None and not os.path.isfile(main_file):
        # As `python - <<EOF` gives: __file__ is "<stdin>".
        cause = (f"the main module's file {main_file!r} does not exist, as when the script is fed on standard "
                 "input; run it from a file")
    else:
        cause = 'the main module must keep its top level under if __name__ == "__main__":'
    return ("ravlo.check_many: its worker processes end before they start (their error is on standard error). "
            f"They are spawned, and each runs the main module again first: {cause}")


def _started_pool() -> concurrent.futures.ProcessPoolExecutor:
    """A pool of one worker that has run a task. A pool whose workers cannot
    start at all raises RuntimeError here, once, rather than every path
    being taken for one that ends its worker."""
    pool = _new_pool(1)
    try:
        pool.submit(int).result()
    except BrokenProcessPool:
        pool.shutdown(wait=True)
        raise RuntimeError(_why_workers_cannot_start()) from None
    return pool


def _check_one_by_one(paths: List[StrPath]) -> Iterator[Tuple[StrPath, Union[Result, WorkerDied]]]:
    """Checks paths one at a time in a single worker, so that a worker that
    dies names its path; a new worker carries on after it."""
    pool = _started_pool()
    try:
        for path in paths:
            try:
                yield path, Result(pool.submit(_check_batch, [path]).result()[0])
            except BrokenProcessPool:
                yield path, WorkerDied(path)
                pool.shutdown(wait=True)
                pool = _started_pool()
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def _submit(pool: concurrent.futures.ProcessPoolExecutor, batch: List[StrPath]) -> "concurrent.futures.Future[List[int]]":
    """The batch's future; a pool that broke before it could take the batch
    gives a future that failed so, and the batch is handled as lost with
    the others."""
    try:
        return pool.submit(_check_batch, batch)
    except BrokenProcessPool as broken:
        failed: "concurrent.futures.Future[List[int]]" = concurrent.futures.Future()
        failed.set_exception(broken)
        return failed


def check_many(paths: Iterable[StrPath], jobs: Optional[int] = None
               ) -> Iterator[Tuple[StrPath, Union[Result, WorkerDied]]]:
    """Checks many files in a pool of jobs worker processes (default:
    default_jobs(), the CPUs this process may run on, at most 8) and yields
    (path, Result) for each path, in the order given, as the results arrive.
    jobs below 1 raises ValueError.

    No path is lost when a worker process dies (killed, or out of memory):
    the paths it and the others were checking are checked again one at a
    time in a new worker, and a new pool carries on with the rest. A path that
    ends its worker that way too is yielded with a WorkerDied instead of a
    Result. Errors in a path itself (a NUL byte, a type that is not a path)
    raise in the caller as they would from check().

    The workers are spawned, and each runs the main module again first, so
    a script that calls check_many is a file whose top level is under
    ``if __name__ == "__main__":``. When no worker can start, check_many
    raises RuntimeError saying so.
    """
    if jobs is None:
        jobs = default_jobs()
    try:
        jobs = operator.index(jobs)
    except TypeError:
        raise TypeError(f"jobs must be a whole number, not {jobs!r}") from None
    if jobs < 1:
        raise ValueError(f"jobs must be at least 1, not {jobs}")
    source = iter(paths)
    waiting: Deque[Tuple[List[StrPath], "concurrent.futures.Future[List[int]]"]] = collections.deque()
    pool = _new_pool(jobs)
    try:
        while True:
            while len(waiting) < jobs * BATCHES_PER_WORKER:
                batch = []
                for path in source:
                    _encode(path)
                    batch.append(path)
                    if len(batch) == BATCH_SIZE:
                        break
                if not batch:
                    break
                waiting.append((batch, _submit(pool, batch)))
            if not waiting:
                return
            batch, future = waiting.popleft()
            try:
                results: List[Union[Result, WorkerDied]] = [Result(r) for r in future.result()]
            except BrokenProcessPool:
                # Every batch still waiting was lost with the pool.
                lost = [batch] + [b for b, _ in waiting]
                waiting.clear()
                pool.shutdown(wait=True)
                yield from _check_one_by_one([p for b in lost for p in b])
                pool = _new_pool(jobs)
                continue
            yield from zip(batch, results)
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def tool_path() -> str:
    """The ravlo-check that explain() runs: the one inside this package,
    then the one on PATH; OSError, naming both, when there is none."""
    bundled = os.path.join(_PACKAGE_DIR, TOOL_NAME)
    if os.access(bundled, os.X_OK):
        return bundled
    found = shutil.which(TOOL_NAME)
    if found:
        return found
    raise OSError(f"ravlo: cannot find ravlo-check; looked for {bundled}, then {TOOL_NAME} on PATH")


def _shown(name: bytes) -> str:
    return name.decode("utf-8", errors="replace")


def _title(record: Dict[str, Any]) -> int:
    """A DVD title's number, 0 for any other record."""
    title = record.get("title", 0)
    return title if isinstance(title, int) else 0


def _is_title_of(record: Dict[str, Any], name: bytes, before: int) -> bool:
    """Whether a record is a DVD title of the folder name after its title
    numbered before (0: none): a name's titles come in increasing order."""
    return 0 < before < _title(record) and record["path"] == _shown(name)


def _tool_records(paths: Iterable[StrPath], *options: str) -> Iterator[Tuple[StrPath, Dict[str, Any]]]:
    """Yields (path, record) for each path, in the order given: ravlo-check's
    --format json line for it, with options, as a dict; with --survey, a
    DVD's VIDEO_TS folder yields one for each of its titles. One ravlo-check
    process serves the whole batch; the paths reach it on its standard
    input, so any name passes. '-' is the file named -, as check() takes
    it: the tool is given ./- for it, and its record names it -."""
    names = []
    for path in paths:
        names.append((path, _encode(path)))
    if not names:
        return
    command = [tool_path(), "--format", "json", *options, "--no-progress", "--null", "--files-from", "-"]
    with tempfile.TemporaryFile() as errors, subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                                              stderr=errors) as tool:
        assert tool.stdin is not None and tool.stdout is not None

        # Fed from a thread, so that a long list never waits on unread output.
        def feed(stdin: Any = tool.stdin) -> None:
            try:
                for _, name in names:
                    stdin.write((b"./-" if name == b"-" else name) + b"\0")
                stdin.close()
            except (OSError, ValueError):
                pass  # the tool ended, or the caller stopped reading

        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        count = before = 0
        for line in tool.stdout:
            record = json.loads(line)
            # A DVD title's record after its folder's first belongs to the
            # name before; a lower number begins the folder named again.
            if not (count and count <= len(names) and _is_title_of(record, names[count - 1][1], before)):
                count += 1
            before = _title(record)
            if count <= len(names):
                path, name = names[count - 1]
                if name == b"-":
                    record["path"] = "-"
                yield path, record
        feeder.join()
        status = tool.wait()
        errors.seek(0)
        message = errors.read().decode(errors="replace").strip()
    # Exit status 1 says only that some file gave -1.
    if count != len(names) or status not in (0, 1):
        raise RuntimeError(f"ravlo-check gave {count} records for {len(names)} paths, exit status {status}: {message}")


def explain_many(paths: Iterable[StrPath]) -> Iterator[Tuple[StrPath, Dict[str, Any]]]:
    """Yields (path, record) for each path, in the order given: ravlo-check's
    --explain record (result, meaning, error, and evidence: the sequence
    header and pictures the answer rests on), one process for the batch."""
    return _tool_records(paths, "--explain")


def survey_many(paths: Iterable[StrPath]) -> Iterator[Tuple[StrPath, Dict[str, Any]]]:
    """Yields (path, record) for each path, in the order given, as its survey
    arrives: ravlo-check's --survey record (result, meaning, error, and
    survey: the whole stream's counts, shares of film, progressive and
    interlaced time, its duration, and segments with their start times,
    durations and time stamps), one process for the batch. A DVD's VIDEO_TS
    folder (or disc image) yields a pair for each title, its record's "path"
    the folder as given and "title" its number."""
    return _tool_records(paths, "--survey")


def survey(path: StrPath) -> Dict[str, Any]:
    """ravlo-check's --survey record for one path, as a dict."""
    return next(survey_many([path]))[1]


def timecodes(path: StrPath, version: int = 2) -> List[str]:
    """The lines of the Matroska timestamp file (mkvmerge's --timestamps
    format v1 or v2) that ravlo-check --survey --timecodes writes for path,
    its "# timestamp format" line first, without line ends. ValueError for a
    version other than 1 or 2, or a file whose survey counted no picture;
    OSError when the file cannot be read (the record's error)."""
    if version not in (1, 2):
        raise ValueError(f"ravlo: timecodes version {version!r}: 1 or 2")
    with tempfile.TemporaryDirectory() as folder:
        record = next(_tool_records([path], "--survey", "--timecodes", f"v{version}", "--timecodes-dir", folder))[1]
        if "error" in record:
            raise OSError(f"ravlo: {record['path']}: {record['error']}")
        if record.get("timecodes") is None:
            raise ValueError(f"ravlo: {record['path']}: no timecodes: {record['meaning']}")
        with open(record["timecodes"], encoding="ascii") as f:
            return f.read().splitlines()


class Frame(NamedTuple):
    """One coded picture of a surveyed file, a line of the frames file
    ravlo-check --survey --frames writes."""

    picture: int
    """Its index in coding order, from 0."""
    frame: int
    """Its frame's index in display order (a pair of field pictures is one
    frame)."""
    offset: int
    """The file offset of its picture start code."""
    coding_type: str
    """I, P, B or D (another value as its number)."""
    structure: str
    """frame, top or bottom (a field picture)."""
    top_field_first: bool
    repeat_first_field: bool
    progressive_frame: bool
    fields: int
    """The field periods it shows."""
    start_seconds: float
    """The displayed time before it."""
    pts_seconds: Optional[float]
    """Its PES header's time stamp; None where it has none."""
    kind: Optional[str]
    """Its segment's: film, progressive or interlaced; None past the listed
    segments."""
    segment: Optional[int]
    """Its segment's number, from 1; None past the listed segments."""


def _frame(line: str) -> Frame:
    (picture, frame, offset, coding_type, structure, top_field_first, repeat_first_field, progressive_frame, fields,
     start, pts, kind, segment) = line.rstrip("\n").split("\t")
    return Frame(int(picture), int(frame), int(offset), coding_type, structure, top_field_first == "1",
                 repeat_first_field == "1", progressive_frame == "1", int(fields), float(start),
                 float(pts) if pts else None, kind or None, int(segment) if segment else None)


def frames(path: StrPath) -> Iterator[Frame]:
    """Yields a Frame for each coded picture of path, in coding order: the
    lines of the frames file that ravlo-check --survey --frames writes for
    it, read as they are needed. When the iteration starts: ValueError for a
    file whose survey counted no picture; OSError when the file cannot be
    read (the record's error)."""
    with tempfile.TemporaryDirectory() as folder:
        record = next(_tool_records([path], "--survey", "--frames", folder))[1]
        if "error" in record:
            raise OSError(f"ravlo: {record['path']}: {record['error']}")
        if record.get("frames") is None:
            raise ValueError(f"ravlo: {record['path']}: no frames: {record['meaning']}")
        with open(record["frames"], encoding="ascii") as f:
            next(f)  # the header line
            for line in f:
                yield _frame(line)


def explain(path: StrPath) -> Dict[str, Any]:
    """ravlo-check's --explain record for one path, as a dict."""
    return next(explain_many([path]))[1]


def _run_tool() -> None:
    """The wheel's console script ravlo-check: becomes the ravlo-check inside
    this package, with the same arguments, standard streams and exit status.
    Only that one: on the environment's PATH, ravlo-check is this script."""
    tool = os.path.join(_PACKAGE_DIR, TOOL_NAME)
    arguments = [tool, *sys.argv[1:]]
    try:
        if sys.platform == "win32":
            # Windows has no exec: os.execv would end this process while the tool runs.
            sys.exit(subprocess.call(arguments))
        # Python ignores these two; the tool gets them as from a shell.
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        os.execv(tool, arguments)
    except OSError as error:
        print(f"ravlo-check: cannot run {tool}: {error.strerror}", file=sys.stderr)
        # What a shell gives for a command it cannot find or cannot run.
        sys.exit(127 if isinstance(error, FileNotFoundError) else 126)
