#!/usr/bin/python3
"""ravlo-check --survey --frames against ffmpeg, picture by picture, on
survey_ffmpeg.py's corpus (elementary, program and transport streams and
Matroska remuxes: soft pulldown with and without B pictures, interlaced and
progressive video, field pictures, MPEG-1, hybrids of the three kinds,
changes of rate and 720p film).

usage: survey_frames.py [--corpus DIR] RAVLO_CHECK [EMULATOR...]

Each file's frames file, DIR/NAME.frames.tsv as its record names it, has the
header line, then a line per coded picture, checked against:

- ffmpeg's trace_headers (explain_ffmpeg.trace), in coding order: one line
  per picture header, numbered from 0, with its picture_coding_type (I, P, B)
  and its picture coding extension's picture_structure (frame, top, bottom),
  top_field_first, repeat_first_field and progressive_frame (an MPEG-1
  picture, without one, a progressive frame);
- the frames in display order that ffmpeg's flags give
  (survey_ffmpeg.displayed_frames: a field picture and the next one are a
  frame; B frames shown as they come, the others at the next non-B frame):
  the frame indexes are 0 to N - 1, a frame's lines are its one picture or its
  two field pictures, and each frame's start_seconds is the time those frames
  before it show, its second field's half its time later, to the nanosecond;
- ffprobe -show_frames, where ffmpeg decodes every frame (not the field
  pictures made by rewriting frames' extensions), frame k in display order
  being the frame of index k: its pict_type, top_field_first and
  interlaced_frame (progressive_frame clear) are those of the frame's first
  picture, its 2 + repeat_pict the fields its pictures show (ffmpeg
  repeats a field of progressive frames only: 2 for the others), and, in
  program and transport streams, its pts the pts_seconds of the frame's
  first picture wherever that has one (ffmpeg also guesses the pts of other
  frames), some frames having one; an elementary stream and Matroska have no
  PES header: pts_seconds is empty. Not where the rate changes (cadences,
  rates, 720p film then interlaced), at which ffmpeg's decoder drops a frame;
- the record's own segments: each picture's kind and segment are those of
  the listed segment that holds its index.

The files are written alike at -j 1 and at -j 8 with --isolate, and a second
file of the same name in the run gets NAME.2.frames.tsv. survey_dvd.py's
disc gives a file per title, disc.titleN.frames.tsv, with a line per
picture of the title (the counts survey_dvd.py checks against ffmpeg's), as
many frames as its pictures make and its displayed fields.

Prints one line per failed check and `N passed, M failed`; exits 1 on a
failure, 77 (skipped) when ffmpeg, mjpegtools or mkvtoolnix is missing,
unless CI is `true`.
"""
import fractions
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checks  # noqa: E402
import survey_dvd  # noqa: E402
import survey_ffmpeg  # noqa: E402
from checks import check  # noqa: E402
from explain_ffmpeg import probe, trace  # noqa: E402

COLUMNS = ["picture", "frame", "offset", "coding_type", "structure", "top_field_first", "repeat_first_field",
           "progressive_frame", "fields", "start_seconds", "pts_seconds", "kind", "segment"]
FLAGS = ("picture_structure", "top_field_first", "repeat_first_field", "progressive_frame")
CODING_TYPES = {1: "I", 2: "P", 3: "B", 4: "D"}
STRUCTURES = {1: "top", 2: "bottom", 3: "frame"}
NANOSECOND = 1e-9

# The files, and whether ffmpeg decodes each of their frames: not the field
# pictures, and where the rate changes its decoder drops one.
DROPPED = ("cadences.m2v", "cadences.vob", "film720-interlaced.m2v", "rates.m2v")
FILES = [(name, "fields" not in name and name not in DROPPED) for name in (
    "pulldown.m2v", "pulldown-b.m2v", "film.m2v", "video.m2v", "progressive.m2v", "interlaced.m2v",
    "interlaced-b.m2v", "fields.m2v", "mpeg1.m1v", "hybrid.m2v", "cadences.m2v", "film720-interlaced.m2v",
    "rates.m2v", "extension.m2v", "film25.m2v", "repeating.m2v",
    "mpeg1.mpg", "vcd.mpg", "pulldown.vob", "video.vob", "fields.vob", "hybrid.vob", "cadences.vob",
    "pulldown.ts", "video.ts", "fields.ts", "hybrid.ts", "hybrid.m2ts", "split-pes.ts",
    "hybrid.m2v.mkv", "hybrid.vob.mkv", "pulldown.vob.mkv", "fields.vob.mkv")]


def traced_pictures(path):
    """ffmpeg's pictures in coding order: each one's picture_coding_type and
    the flags of the picture coding extension after it."""
    pictures = []
    for packet in trace(path):
        for unit in packet:
            if "picture_coding_type" in unit:
                pictures.append({"picture_coding_type": unit["picture_coding_type"], "picture_structure": 3,
                                 "top_field_first": 0, "repeat_first_field": 0, "progressive_frame": 1})
            elif unit.get("extension_start_code_identifier") == 8 and pictures:
                pictures[-1].update({flag: unit[flag] for flag in FLAGS})
    return pictures


def read_rows(name, path):
    with open(path) as f:
        lines = f.read().splitlines()
    check(lines[:1] == ["\t".join(COLUMNS)], f"{name}: header {lines[:1]}")
    rows = [dict(zip(COLUMNS, line.split("\t"))) for line in lines[1:]]
    check(all(len(line.split("\t")) == len(COLUMNS) for line in lines[1:]), f"{name}: lines of other lengths")
    return rows


def check_against_trace(name, path, rows):
    pictures = traced_pictures(path)
    if not check(len(rows) == len(pictures), f"{name}: {len(rows)} lines, trace_headers lists {len(pictures)} "
                                             f"pictures"):
        return
    for i, (row, picture) in enumerate(zip(rows, pictures)):
        expected = [str(i), CODING_TYPES.get(picture["picture_coding_type"]),
                    STRUCTURES.get(picture["picture_structure"]), *(str(picture[flag]) for flag in FLAGS[1:])]
        got = [row["picture"], row["coding_type"], row["structure"], row["top_field_first"],
               row["repeat_first_field"], row["progressive_frame"]]
        check(got == expected, f"{name}: picture {i} is {got}, trace_headers' {expected}")


def frames_of(rows):
    """Our lines by their frame index, in display order."""
    frames = {}
    for row in rows:
        frames.setdefault(int(row["frame"]), []).append(row)
    return [frames.get(k, []) for k in range(max(frames, default=-1) + 1)]


def check_display_order(name, path, rows):
    """Our lines by frame, in display order; None when they are not ffmpeg's
    frames."""
    shown = displayed = survey_ffmpeg.displayed_frames(path)
    frames = frames_of(rows)
    if not check(len(frames) == len(displayed) and all(frames),
                 f"{name}: frames {len(frames)} (some without lines), ffmpeg's flags make {len(displayed)}"):
        return None
    start = fractions.Fraction(0)
    for k, (lines, seconds) in enumerate(zip(frames, shown)):
        pictures = [int(row["picture"]) for row in lines]
        fields = [row["structure"] != "frame" for row in lines]
        check(len(lines) == 1 or (len(lines) == 2 and all(fields) and pictures[1] == pictures[0] + 1),
              f"{name}: frame {k} has pictures {pictures}")
        for i, row in enumerate(lines):
            expected = start + seconds / 2 * i
            check(abs(float(row["start_seconds"]) - float(expected)) <= NANOSECOND,
                  f"{name}: picture {row['picture']} (frame {k}) starts at {row['start_seconds']} s, "
                  f"ffmpeg's flags {float(expected):.9f} s")
        start += seconds
    return frames


def check_against_ffprobe(name, path, frames, method):
    probed = probe(path, "-select_streams", "v:0", "-show_entries",
                   "stream=time_base:frame=pict_type,top_field_first,interlaced_frame,repeat_pict,pts")
    numerator, denominator = map(int, probed["streams"][0]["time_base"].split("/"))
    theirs = probed["frames"]
    if not check(len(theirs) == len(frames), f"{name}: ffprobe decodes {len(theirs)} frames, we have {len(frames)}"):
        return
    for k, (frame, lines) in enumerate(zip(theirs, frames)):
        first = lines[0]
        # ffmpeg repeats a field of progressive frames only.
        fields = sum(int(row["fields"]) for row in lines) if first["progressive_frame"] == "1" else 2
        expected = [frame["pict_type"], str(frame["top_field_first"]), str(1 - int(frame["interlaced_frame"])),
                    2 + int(frame["repeat_pict"])]
        got = [first["coding_type"], first["top_field_first"], first["progressive_frame"], fields]
        check(got == expected, f"{name}: frame {k} is {got} (type, tff, progressive, fields), ffprobe's {expected}")
        pts = frame.get("pts")
        if method not in ("ps", "ts"):
            check(first["pts_seconds"] == "", f"{name}: frame {k} has PTS {first['pts_seconds']} in {method}")
        elif first["pts_seconds"] != "":
            seconds = None if pts is None else int(pts) * numerator / denominator
            check(seconds is not None and abs(float(first["pts_seconds"]) - seconds) <= NANOSECOND,
                  f"{name}: frame {k} has PTS {first['pts_seconds']} s, ffprobe's {seconds}")
    if method in ("ps", "ts"):
        check(any(lines[0]["pts_seconds"] for lines in frames), f"{name}: no PTS")


def check_segments(name, rows, segments):
    for row in rows:
        i = int(row["picture"])
        holding = [k for k, s in enumerate(segments) if s["first_picture"] <= i < s["first_picture"] + s["pictures"]]
        expected = [segments[holding[0]]["kind"], str(holding[0] + 1)] if holding else ["", ""]
        if not check([row["kind"], row["segment"]] == expected,
                     f"{name}: picture {i} in {[row['kind'], row['segment']]}, the record's {expected}"):
            return


def run_tool(tool, *arguments):
    return subprocess.run([*tool, *arguments], stdout=subprocess.PIPE, check=True).stdout


def check_file(tool, path, decodes, folder):
    name = os.path.basename(path)
    got = survey_ffmpeg.record(tool, path, "--frames", folder)
    written = os.path.join(folder, name + ".frames.tsv")
    if not check(got.get("frames") == written and os.path.isfile(written), f"{name}: frames {got.get('frames')}"):
        return
    rows = read_rows(name, written)
    check_against_trace(name, path, rows)
    frames = check_display_order(name, path, rows)
    if decodes and frames:
        check_against_ffprobe(name, path, frames, got["survey"]["method"])
    check_segments(name, rows, got["survey"]["segments"])


def check_runs_alike(tool, paths, folder):
    """-j 1, and -j 8 isolated, write the same files; a second hybrid.m2v
    (a copy elsewhere) gets its own file beside the first's."""
    copy = os.path.join(folder, "copy")
    os.mkdir(copy)
    shutil.copy(paths[0], copy)
    named = [*paths, os.path.join(copy, os.path.basename(paths[0]))]
    outputs = []
    for options in (["-j", "1"], ["-j", "8", "--isolate"]):
        out = os.path.join(folder, options[1])
        os.mkdir(out)
        run_tool(tool, "--survey", "--frames", out, *options, *named)
        files = {}
        for entry in sorted(os.listdir(out)):
            with open(os.path.join(out, entry), "rb") as f:
                files[entry] = f.read()
        outputs.append(files)
    check(outputs[0] == outputs[1], "-j 8 --isolate writes other frames files than -j 1: "
                                    f"{sorted(outputs[0])} and {sorted(outputs[1])}")
    first, second = (os.path.basename(paths[0]) + ending for ending in (".frames.tsv", ".2.frames.tsv"))
    check(outputs[0].get(second) is not None and outputs[0].get(second) == outputs[0].get(first),
          f"the copy of {first}: {sorted(outputs[0])}")


def check_dvd_titles(tool, work, folder):
    """survey_dvd.py's disc: a file per title, named by its disc (the folder
    holding VIDEO_TS) and number as its timecode file is, with a line per picture of the
    title, every frame of it, its displayed fields and PES time stamps."""
    for record in survey_dvd.records(tool, "--survey", "--frames", folder, os.path.join(work, "disc", "VIDEO_TS")):
        number = record["dvd"]["title"]
        name = os.path.join(folder, f"disc.title{number}.frames.tsv")
        if not check(record.get("frames") == name and os.path.isfile(name),
                     f"title {number}: frames {record.get('frames')}, not {name}"):
            continue
        rows = read_rows(f"title {number}", name)
        counts = record["survey"]["counts"]
        frames = frames_of(rows)
        check([int(row["picture"]) for row in rows] == list(range(counts["pictures"])),
              f"title {number}: {len(rows)} lines for {counts['pictures']} pictures")
        check(len(frames) == counts["frame_pictures"] + counts["field_pictures"] // 2 and all(frames),
              f"title {number}: {len(frames)} frames")
        check(sum(int(row["fields"]) for row in rows) == counts["displayed_fields"], f"title {number}: fields")
        check(any(row["pts_seconds"] for row in rows), f"title {number}: no PTS")
        check_segments(f"title {number}", rows, record["survey"]["segments"])


def main():
    cache, tool = survey_ffmpeg.suite_arguments(__doc__.split("\n\n")[1],
                                                ("ffmpeg", "mpeg2enc", "mplex", "mkvmerge", "mkvextract", "mkvinfo",
                                                 "dvdauthor", "lsdvd"))
    with survey_ffmpeg.corpus(cache) as work, tempfile.TemporaryDirectory() as folder:
        for name, decodes in FILES:
            check_file(tool, os.path.join(work, name), decodes, folder)
        with tempfile.TemporaryDirectory() as runs:
            check_runs_alike(tool, [os.path.join(work, name) for name in ("hybrid.m2v", "cadences.vob", "fields.ts")],
                             runs)
    # survey_dvd.py's disc, in the folder beside the survey's where the build
    # keeps it.
    with survey_dvd.corpus(cache and cache + "-dvd") as work, tempfile.TemporaryDirectory() as folder:
        check_dvd_titles(tool, work, folder)
    sys.exit(checks.tally())


if __name__ == "__main__":
    main()
