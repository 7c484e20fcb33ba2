#!/usr/bin/python3
"""ravlo-check --survey on recordings split over several files: VDR
recording folders and --join sets, against ffmpeg's trace_headers of the
whole stream they were cut from.

usage: survey_join.py [--corpus DIR] RAVLO_CHECK [EMULATOR...]

The streams are survey_ffmpeg.py's: the hybrid (interlaced, soft-pulldown
film, progressive) as an elementary stream, as a DVD program stream
(mplex -f 8) and, remuxed by ffmpeg, as a transport stream and a Matroska
file; the soft-pulldown film (mpeg2enc -p) as a transport stream; the hybrid
in a MOV with its moov first (-movflags +faststart) and after its mdat.
Each is cut into files, as a PVR cuts a recording where a size is reached:

- VDR 1.7 folders (00001.ts, 00002.ts, 00003.ts beside info and index) of
  the transport streams, cut at packet boundaries and at arbitrary bytes
  (inside packets and pictures); an older VDR's folder (001.vdr, 002.vdr
  beside info.vdr and index.vdr) of the program stream, cut at arbitrary
  bytes;
- --join sets of every stream, in two files cut at an arbitrary byte and,
  for the transport and program streams, at a packet or pack boundary; in
  three files, the middle one empty.

A folder, named, or met by -r (in a tree beside other files), gives one
record; each record's counts equal trace_headers' of the whole stream
exactly, the hybrid keeps its three segments, the check's result is the
rule's for the stream's first pictures (0 for the interlaced start, 1 for
the film), and "files" lists the files in order with their sizes. The MOV
whose moov follows its samples gives no picture and says why; its faststart
copy gives the whole counts. A folder with a numbered file missing, and a
set with a missing file or a directory in it, give an error record that
names the file.

With --corpus, the corpus and ffmpeg's counts are kept in DIR, in a folder
named by a hash of this file, survey_ffmpeg.py, explain_ffmpeg.py and the
versions of ffmpeg and mjpegtools.

Prints one line per failed check and `N passed, M failed`; exits 1 on a
failure, 77 (skipped) when a tool is missing, unless CI is `true`.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checks  # noqa: E402
import explain_ffmpeg  # noqa: E402
import survey_ffmpeg  # noqa: E402
from checks import check  # noqa: E402
from survey_ffmpeg import expected_counts, ff, slashes  # noqa: E402

# Each whole stream, its method and the check's result for its first
# pictures by the rule: interlaced first (0), film first (1).
STREAMS = {
    "hybrid.m2v": ("es", 0),
    "hybrid.vob": ("ps", 0),
    "hybrid.ts": ("ts", 0),
    "hybrid.mkv": ("mkv", 0),
    "pulldown.ts": ("ts", 1),
    "hybrid-faststart.mov": ("mov", 0),
}
PACKET = {"ts": 188, "ps": 2048}


def make_corpus(work):
    def at(name):
        return os.path.join(work, name)

    survey_ffmpeg.mpeg2enc(at("pulldown.m2v"), 3, "-p")
    ff(*survey_ffmpeg.source(2), "-c:v", "mpeg2video", "-b:v", "1500k", "-f", "mpeg2video", at("progressive.m2v"))
    ff(*survey_ffmpeg.source(2), "-c:v", "mpeg2video", "-b:v", "1500k", "-flags", "+ilme+ildct", "-top", "1",
       "-f", "mpeg2video", at("interlaced.m2v"))
    survey_ffmpeg.join(at("hybrid.m2v"), at("interlaced.m2v"), at("pulldown.m2v"), at("progressive.m2v"))
    survey_ffmpeg.mplex(at("hybrid.m2v"), at("hybrid.vob"), strict=False)
    survey_ffmpeg.mplex(at("pulldown.m2v"), at("pulldown.vob"))
    survey_ffmpeg.remux(at("hybrid.vob"), ".ts")
    survey_ffmpeg.remux(at("pulldown.vob"), ".ts")
    ff("-fflags", "+genpts", "-i", at("hybrid.vob"), "-map", "0:v", "-map", "0:a", "-c", "copy", "-f", "matroska",
       at("hybrid.mkv"))
    for name, flags in (("hybrid-faststart.mov", ["-movflags", "+faststart"]), ("hybrid.mov", [])):
        ff("-fflags", "+genpts", "-i", at("hybrid.m2v"), "-c:v", "copy", *flags, "-f", "mov", at(name))
    counts = {name: expected_counts(at(name)) for name in STREAMS}
    counts["parts"] = [expected_counts(at("interlaced.m2v"))[0]["pictures"],
                       expected_counts(at("pulldown.m2v"))[0]["pictures"]]
    with open(at("counts.json"), "w") as f:
        json.dump(counts, f)


def corpus(cache):
    key = survey_ffmpeg.corpus_key_of((__file__, survey_ffmpeg.__file__, explain_ffmpeg.__file__),
                                      (["ffmpeg", "-version"], ["mplex", "--help"]))
    return survey_ffmpeg.cached_corpus(cache, key, make_corpus)


def cut(path, folder, names, cuts):
    """The file's bytes in files of these names in folder, cut at these
    offsets; returns their paths."""
    with open(path, "rb") as f:
        data = f.read()
    os.makedirs(folder, exist_ok=True)
    paths, bounds = [], [0, *cuts, len(data)]
    for name, start, end in zip(names, bounds, bounds[1:]):
        paths.append(os.path.join(folder, name))
        with open(paths[-1], "wb") as f:
            f.write(data[start:end])
    return paths


def arbitrary(size, parts):
    """Cuts at odd bytes, inside packets."""
    return [size * k // parts + 97 for k in range(1, parts)]


def on_packets(size, parts, packet):
    return [size * k // parts // packet * packet for k in range(1, parts)]


def make_vdr(folder, path, cuts, old=False):
    names = [f"{n:03d}.vdr" if old else f"{n:05d}.ts" for n in range(1, len(cuts) + 2)]
    paths = cut(path, folder, names, cuts)
    for own in ("info.vdr", "index.vdr") if old else ("info", "index", "resume"):
        with open(os.path.join(folder, own), "wb") as f:
            f.write(b"T Recording\n" if own.startswith("info") else b"\0" * 16)
    return paths


def records(tool, *arguments):
    command = [*tool, "--survey", "--format", "json", *arguments]
    for _ in range(3):  # Wine, busy, now and then does not start the tool
        result = subprocess.run(command, stdout=subprocess.PIPE)
        if result.stdout:
            break
    return [json.loads(line) for line in result.stdout.decode().splitlines()]


def check_record(record, label, whole, method, result, counts, parts, files, kind):
    """One record of the whole stream, from these files."""
    if not check(record.get("error") is None and record["survey"] is not None,
                 f"{label}: {record.get('error') or record['meaning']}"):
        return
    got = record["survey"]
    check(got["method"] == method, f"{label}: method {got['method']}, not {method}")
    expected, first = counts[whole]
    for key, value in expected.items():
        check(got["counts"][key] == value, f"{label}: {key} {got['counts'][key]}, ffmpeg {value}")
    for key, value in (first or {}).items():
        check(got["first_sequence"][key] == value, f"{label}: first sequence {key} {got['first_sequence'][key]}, "
                                                   f"ffmpeg {value}")
    check(record["result"] == result and got["check_result"] == result,
          f"{label}: result {record['result']}, check {got['check_result']}, not {result}")
    check(record["recording"] == kind, f"{label}: recording {record.get('recording')}, not {kind}")
    sizes = [os.path.getsize(path) for path in files]
    listed = record.get("files") or []
    check([f["bytes"] for f in listed] == sizes, f"{label}: files' bytes {[f['bytes'] for f in listed]}, "
                                                 f"not {sizes}")
    check([f["offset"] for f in listed] == [sum(sizes[:i]) for i in range(len(sizes))],
          f"{label}: files' offsets {[f['offset'] for f in listed]}")
    check([os.path.basename(slashes(f["path"])) for f in listed] == [os.path.basename(p) for p in files],
          f"{label}: files {[f['path'] for f in listed]}")
    check(record["meaning"].endswith(f"; {'VDR recording' if kind == 'vdr' else 'joined'}, {len(files)} files"),
          f"{label}: meaning {record['meaning']!r}")
    check(got["bytes_read"] == sum(sizes), f"{label}: {got['bytes_read']} bytes read, not {sum(sizes)}")
    if whole.startswith("hybrid"):
        survey_ffmpeg.check_hybrid(got, label, parts)


def check_vdr(tool, work, scratch, counts, parts):
    # Named, and met in a walk beside other files.
    tree = os.path.join(scratch, "video")
    folders = []
    for whole, (method, result) in STREAMS.items():
        if method != "ts":
            continue
        size = os.path.getsize(os.path.join(work, whole))
        for how, cuts in (("packets", on_packets(size, 3, 188)), ("bytes", arbitrary(size, 3))):
            folder = os.path.join(tree, f"{whole}-{how}.rec")
            folders.append((folder, whole, method, result, make_vdr(folder, os.path.join(work, whole), cuts)))
    size = os.path.getsize(os.path.join(work, "hybrid.vob"))
    folder = os.path.join(tree, "old", "hybrid.vob.rec")
    folders.append((folder, "hybrid.vob", "ps", 0,
                    make_vdr(folder, os.path.join(work, "hybrid.vob"), arbitrary(size, 2), old=True)))
    shutil.copy(os.path.join(work, "pulldown.ts"), os.path.join(tree, "pulldown.ts"))
    for folder, whole, method, result, files in folders:
        got = records(tool, folder)
        if check(len(got) == 1, f"{folder}: {len(got)} records"):
            check_record(got[0], folder, whole, method, result, counts, parts, files, "vdr")
            check(got[0]["path"] == folder, f"{folder}: named {got[0]['path']}")
    walked = records(tool, "-r", tree)
    names = [slashes(record["path"]) for record in walked]
    expected = sorted([os.path.relpath(folder, tree) for folder, *_ in folders] + ["pulldown.ts"])
    check(sorted(os.path.relpath(name, tree) for name in names) == expected, f"-r {tree}: records {names}")
    for folder, whole, method, result, files in folders:
        for record in walked:
            if os.path.normpath(slashes(record["path"])) == os.path.normpath(folder):
                check_record(record, "-r " + folder, whole, method, result, counts, parts, files, "vdr")
    # A numbered file missing.
    broken = os.path.join(scratch, "broken.rec")
    files = make_vdr(broken, os.path.join(work, "hybrid.ts"), arbitrary(os.path.getsize(os.path.join(work, "hybrid.ts")), 3))
    os.remove(files[1])
    got = records(tool, broken)
    check(len(got) == 1 and got[0].get("error", "").endswith("00002.ts: not found"),
          f"{broken}: {got}")


def check_join(tool, work, scratch, counts, parts):
    for whole, (method, result) in STREAMS.items():
        path = os.path.join(work, whole)
        size = os.path.getsize(path)
        sets = [("bytes", arbitrary(size, 2)), ("three", [size // 3, size // 3])]
        if method in PACKET:
            sets.append(("packets", on_packets(size, 2, PACKET[method])))
        for how, cuts in sets:
            folder = os.path.join(scratch, f"{whole}-{how}")
            files = cut(path, folder, [f"part{n}{os.path.splitext(whole)[1]}" for n in range(len(cuts) + 1)], cuts)
            got = records(tool, "--join", *files)
            if check(len(got) == 1, f"--join {folder}: {len(got)} records"):
                check_record(got[0], f"--join {whole} cut at {how}", whole, method, result, counts, parts, files,
                             "join")
                check(got[0]["path"] == files[0], f"--join {folder}: named {got[0]['path']}")
    # ffmpeg's MOV has its sample tables after its samples: a stream read in
    # order reaches them too late.
    files = cut(os.path.join(work, "hybrid.mov"), os.path.join(scratch, "mov"), ["a.mov", "b.mov"],
                arbitrary(os.path.getsize(os.path.join(work, "hybrid.mov")), 2))
    got = records(tool, "--join", *files)[0]["survey"]
    check(got["method"] == "mov" and got["counts"]["pictures"] == 0,
          f"--join hybrid.mov: {got['method']}, {got['counts']['pictures']} pictures")
    check("sample tables come after its samples" in (got["nothing_found"] or ""),
          f"--join hybrid.mov: nothing found says {got['nothing_found']}")
    # A file missing, a directory.
    for other, reason in ((os.path.join(scratch, "missing.ts"), "not found"), (scratch, "is a directory")):
        got = records(tool, "--join", files[0], other, files[1])
        check(len(got) == 1 and got[0].get("error") == f"{other}: {reason}", f"--join with {other}: {got}")


def main():
    cache, tool = survey_ffmpeg.suite_arguments(__doc__.split("\n\n")[1], ("ffmpeg", "mpeg2enc", "mplex"))
    with corpus(cache) as work, tempfile.TemporaryDirectory() as scratch:
        with open(os.path.join(work, "counts.json")) as f:
            counts = json.load(f)
        interlaced, film = counts.pop("parts")
        parts = survey_ffmpeg.hybrid_parts(interlaced, film)
        for whole, (method, _) in STREAMS.items():
            check(counts[whole][0]["pictures"] > 0, f"{whole}: ffmpeg lists no pictures")
        check_vdr(tool, work, scratch, counts, parts)
        check_join(tool, work, scratch, counts, parts)
    sys.exit(checks.tally())


if __name__ == "__main__":
    main()
