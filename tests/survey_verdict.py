#!/usr/bin/python3
"""ravlo-check --survey's verdict, field order and sequences, against
ffmpeg's trace_headers and ffprobe, on streams made here with ffmpeg and
mjpegtools by survey_ffmpeg.py's means.

usage: survey_verdict.py [--corpus DIR] RAVLO_CHECK [EMULATOR...]

- verdicts, by the rule (docs/tool.md) on what each stream is made of:
  mpeg2enc -p clips (as ES and mplex program streams) `film`; the hybrid
  (interlaced, soft pulldown, progressive) `vfr`; ffmpeg's interlaced
  stream `interlaced`; its progressive one and mpeg2enc's 24p `progressive`;
  25 frames a second interlaced joined to 29.97 progressive `mixed rates`.
  And 96 % film: mpeg2enc -p film then 18 interlaced frames (0.6 s): `vfr`
  by default however small its share, `film` only with limits above the
  interlaced run's length and share, the run's length ffmpeg's 18 frames';
- field order: ffmpeg's -top 1 and -top 0 interlaced encodes joined, as an
  elementary and a program stream: one change, to bottom first, at the
  first picture trace_headers gives top_field_first clear, at the displayed
  time of the pictures before it by their flags, and, in the program stream,
  where ffprobe's first bottom-first frame is, within a field period; the
  segment is `both` with one change, and --explain's line and timeline say
  where;
- sequences: two sizes joined (352x480 then 720x480) and the 25 + 29.97
  join: the first sequence and each change of size, aspect ratio, frame
  rate, bit rate, profile and level or chroma format, by trace_headers'
  sequence headers and extensions: values, the picture after the header,
  the header's byte offset (explain_ffmpeg.unit_offsets) and the displayed
  time before it; and --explain's phrase for each.

With --corpus, the streams are kept in DIR, in a folder named by a hash of
this file, survey_ffmpeg.py, explain_ffmpeg.py and the versions of ffmpeg and
mjpegtools.

Prints one line per failed check and `N passed, M failed`; exits 1 on a
failure, 77 (skipped) when a tool is missing, unless CI is `true`.
"""
import fractions
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checks  # noqa: E402
import explain_ffmpeg  # noqa: E402
import survey_ffmpeg  # noqa: E402
from checks import check  # noqa: E402
from explain_ffmpeg import trace  # noqa: E402
from survey_ffmpeg import FIELD_SECONDS, FRAME_RATES, clock, ff, join, mpeg2enc, mplex, record, source  # noqa: E402

INTERLACED = ("-c:v", "mpeg2video", "-b:v", "1500k", "-flags", "+ilme+ildct")
# Film's seconds before 0.6 s of interlaced video: 4 % of the whole.
FILM_SECONDS = 14.4
INTERLACED_FRAMES = 18


def make_corpus(work):
    def at(name):
        return os.path.join(work, name)

    mpeg2enc(at("pulldown.m2v"), 3, "-p")
    mpeg2enc(at("pulldown-b.m2v"), 3, "-p", "-R", "1")
    mplex(at("pulldown.m2v"), at("pulldown.vob"))
    mpeg2enc(at("film.m2v"), 2)
    ff(*source(2), *INTERLACED, "-top", "1", "-f", "mpeg2video", at("interlaced.m2v"))
    ff(*source(2), "-c:v", "mpeg2video", "-b:v", "1500k", "-f", "mpeg2video", at("progressive.m2v"))
    join(at("hybrid.m2v"), at("interlaced.m2v"), at("pulldown.m2v"), at("progressive.m2v"))
    ff(*source(4, "25", "352x576"), *INTERLACED, "-top", "1", "-f", "mpeg2video", at("interlaced25.m2v"))
    join(at("rates.m2v"), at("interlaced25.m2v"), at("progressive.m2v"))
    mpeg2enc(at("film-long.m2v"), FILM_SECONDS, "-p")
    ff(*source(1), "-frames:v", str(INTERLACED_FRAMES), *INTERLACED, "-top", "1", "-f", "mpeg2video",
       at("interlaced-short.m2v"))
    join(at("film96.m2v"), at("film-long.m2v"), at("interlaced-short.m2v"))
    ff(*source(2), *INTERLACED, "-top", "0", "-f", "mpeg2video", at("bottom.m2v"))
    join(at("orders.m2v"), at("interlaced.m2v"), at("bottom.m2v"))
    mplex(at("orders.m2v"), at("orders.vob"), strict=False)
    ff(*source(2, size="720x480"), "-c:v", "mpeg2video", "-b:v", "4000k", "-f", "mpeg2video", at("wide.m2v"))
    join(at("sizes.m2v"), at("progressive.m2v"), at("wide.m2v"))
    with open(at("counts.json"), "w") as f:
        json.dump({}, f)


def corpus(cache):
    key = survey_ffmpeg.corpus_key_of((__file__, survey_ffmpeg.__file__, explain_ffmpeg.__file__),
                                      (["ffmpeg", "-version"], ["mplex", "--help"]))
    return survey_ffmpeg.cached_corpus(cache, key, make_corpus)


SEQUENCE_FIELDS = ("horizontal_size_value", "vertical_size_value", "aspect_ratio_information", "frame_rate_code",
                   "bit_rate_value")
EXTENSION_FIELDS = ("profile_and_level_indication", "chroma_format", "horizontal_size_extension",
                    "vertical_size_extension", "bit_rate_extension", "frame_rate_extension_n",
                    "frame_rate_extension_d")


def traced(path):
    """From ffmpeg's units alone: the pictures in coding order, each
    (seconds shown before it, its field order or None for a progressive
    frame), the sequence headers, each (index of the picture after it,
    seconds shown before it, byte offset, its fields and its extension's),
    and the seconds shown in all."""
    packets = trace(path)
    with open(path, "rb") as f:
        offsets = explain_ffmpeg.unit_offsets(os.path.basename(path), path, f.read(), packets)
    pictures, sequences = [], []
    total = fractions.Fraction(0)
    field = fractions.Fraction(1001, 60000)
    pending = None

    def close(picture):
        nonlocal total
        if picture is None:
            return
        # Frames only here, none with repeat_first_field in a progressive sequence.
        fields = 3 if picture.get("repeat_first_field", 0) else 2
        order = None if picture.get("progressive_frame", 1) else ("top first" if picture["top_field_first"]
                                                                   else "bottom first")
        pictures.append((total, order))
        total += fields * field

    for p, packet in enumerate(packets):
        for u, unit in enumerate(packet):
            if "picture_coding_type" in unit:
                close(pending)
                pending = dict(unit)
            elif "horizontal_size_value" in unit:
                close(pending)
                pending = None
                values = {name: unit[name] for name in SEQUENCE_FIELDS}
                sequences.append([len(pictures), total, offsets[p][u] if offsets else None, values])
            elif unit.get("extension_start_code_identifier") == 1:
                sequences[-1][3].update({name: unit[name] for name in EXTENSION_FIELDS})
                rate, scale = FRAME_RATES.get(sequences[-1][3]["frame_rate_code"], (30000, 1001))
                field = fractions.Fraction(scale * (unit["frame_rate_extension_d"] + 1),
                                           2 * rate * (unit["frame_rate_extension_n"] + 1))
            elif unit.get("extension_start_code_identifier") == 8 and pending is not None:
                pending.update(unit)
    close(pending)
    return pictures, sequences, total


def check_verdicts(tool, at):
    for name, verdict in (("pulldown.m2v", "film"), ("pulldown-b.m2v", "film"), ("pulldown.vob", "film"),
                          ("hybrid.m2v", "vfr"), ("interlaced.m2v", "interlaced"),
                          ("progressive.m2v", "progressive"), ("film.m2v", "progressive"),
                          ("rates.m2v", "mixed rates")):
        got = record(tool, at(name))
        check(got["survey"]["verdict"] == verdict, f"{name}: verdict {got['survey']['verdict']}, not {verdict}")
        check(got["meaning"].endswith(f"; verdict {verdict}"), f"{name}: line {got['meaning']!r}")
    tsv = subprocess.run([*tool, "--survey", "--format", "tsv", at("hybrid.m2v")], stdout=subprocess.PIPE,
                         check=True).stdout.decode()
    check(tsv.split("\t")[1].endswith("; verdict vfr"), f"hybrid.m2v: TSV {tsv!r}")


def check_film96(tool, at):
    """96 % film: its interlaced run, by ffmpeg's frames, decides."""
    name = "film96.m2v"
    pictures, _, total = traced(at(name))
    interlaced = [t for t, order in pictures if order is not None]
    check(len(interlaced) == INTERLACED_FRAMES, f"{name}: ffmpeg lists {len(interlaced)} interlaced frames")
    run = INTERLACED_FRAMES * 2 * FIELD_SECONDS
    share = 100 * run / total
    check(3.5 < share < 4.5, f"{name}: interlaced {share:.2f} % of {total} s")
    got = record(tool, at(name))["survey"]
    longest = got["longest_runs"]["interlaced"]
    check(longest is not None and abs(longest["duration_seconds"] - run) < 1e-9 and
          longest["pictures"] == INTERLACED_FRAMES, f"{name}: longest interlaced run {longest}, ffmpeg's {run} s")
    # The rule with each limit: the run is 0.6006 s.
    for limits, verdict in (((), "vfr"), (("--verdict-run", "1", "--verdict-share", "5"), "film"),
                            (("--verdict-run", "0.6", "--verdict-share", "5"), "vfr"),
                            (("--verdict-run", "0.61", "--verdict-share", "5"), "film"),
                            (("--verdict-run", "1", "--verdict-share", f"{share - 0.1:.1f}"), "vfr"),
                            (("--verdict-run", "1", "--verdict-share", f"{share + 0.1:.1f}"), "film")):
        got = record(tool, at(name), *limits)["survey"]
        check(got["verdict"] == verdict, f"{name} {' '.join(limits)}: verdict {got['verdict']}, not {verdict}")


def first_bottom_frame(path):
    """ffprobe's first frame, in display order, with the bottom field first:
    its index and its timestamp from the first frame's, in seconds."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=time_base:frame=best_effort_timestamp,top_field_first,interlaced_frame", "-of",
                          "json", path], stdout=subprocess.PIPE, check=True).stdout
    probed = json.loads(out)
    base = fractions.Fraction(probed["streams"][0]["time_base"])
    frames = probed["frames"]
    for index, frame in enumerate(frames):
        if frame.get("interlaced_frame") and not frame.get("top_field_first"):
            return index, float((int(frame["best_effort_timestamp"]) -
                                 int(frames[0]["best_effort_timestamp"])) * base)
    return None, None


def check_field_order(tool, at):
    for name in ("orders.m2v", "orders.vob"):
        pictures, _, total = traced(at(name))
        changes = [(i, t, order) for i, (t, order) in enumerate(pictures)
                   if order is not None and i > 0 and order != pictures[i - 1][1]]
        check(len(changes) == 1 and changes[0][2] == "bottom first", f"{name}: ffmpeg's changes {changes}")
        got = record(tool, at(name))["survey"]
        listed = got["field_order_changes"]
        check(len(listed) == 1, f"{name}: field order changes {listed}")
        if len(changes) != 1 or len(listed) != 1:
            continue
        index, seconds, _ = changes[0]
        ours = listed[0]
        check(ours["picture"] == index and ours["field_order"] == "bottom first" and
              abs(ours["start_seconds"] - float(seconds)) < 1e-9,
              f"{name}: change {ours}, ffmpeg's at picture {index}, {float(seconds)} s")
        segments = [(s["kind"], s["field_order"], s["field_order_changes"]) for s in got["segments"]]
        check(segments == [("interlaced", "both", 1)], f"{name}: segments {segments}")
        check(got["verdict"] == "interlaced", f"{name}: verdict {got['verdict']}")
        if name.endswith(".vob"):
            frame, timestamp = first_bottom_frame(at(name))
            check(frame == index and timestamp is not None and abs(timestamp - ours["start_seconds"]) <=
                  FIELD_SECONDS + 1e-9, f"{name}: ffprobe's first bottom-first frame {frame} at {timestamp} s, "
                  f"ours picture {index} at {ours['start_seconds']} s")
        lines = subprocess.run([*tool, "--survey", "--explain", at(name)], stdout=subprocess.PIPE,
                               check=True).stdout.decode().splitlines()
        phrase = f"  field order bottom first from picture {index:,} at {clock(float(seconds))}"
        check(phrase in lines, f"{name}: no line {phrase!r}")
        heading = [i for i, line in enumerate(lines) if line.startswith("  timeline from ")]
        marks = lines[heading[0] + 2] if heading and heading[0] + 2 < len(lines) else ""
        column = int(seconds * 80 / total)
        check(marks == " " * column + "^", f"{name}: marks {marks!r}, the change is in column {column}")


def expected_changes(sequences):
    """The first sequence, then each whose values differ from the one before."""
    listed = []
    for sequence in sequences:
        if not listed or sequence[3] != listed[-1][3]:
            listed.append(sequence)
    return listed


def check_sequences(tool, at):
    for name, kinds in (("sizes.m2v", {"size"}), ("rates.m2v", {"size", "rate"})):
        _, sequences, _ = traced(at(name))
        expected = expected_changes(sequences)
        got = record(tool, at(name))["survey"]
        listed = got["sequences"]
        check(len(listed) == len(expected) == 2, f"{name}: sequences {listed}, ffmpeg's {expected}")
        for ours, (picture, seconds, offset, values) in zip(listed, expected):
            rate, scale = FRAME_RATES[values["frame_rate_code"]]
            want = {"picture": picture, "offset": offset, "start_seconds": float(seconds),
                    "horizontal_size": values["horizontal_size_value"] | values["horizontal_size_extension"] << 12,
                    "vertical_size": values["vertical_size_value"] | values["vertical_size_extension"] << 12,
                    "aspect_ratio_information": values["aspect_ratio_information"],
                    "frame_rate_code": values["frame_rate_code"],
                    "frame_rate_extension_n": values["frame_rate_extension_n"],
                    "frame_rate_extension_d": values["frame_rate_extension_d"],
                    "frame_rate": f"{rate * (values['frame_rate_extension_n'] + 1)}/"
                                  f"{scale * (values['frame_rate_extension_d'] + 1)}",
                    "bit_rate": 400 * (values["bit_rate_value"] | values["bit_rate_extension"] << 18),
                    "profile_and_level_indication": values["profile_and_level_indication"],
                    "chroma_format": {1: "4:2:0", 2: "4:2:2", 3: "4:4:4"}[values["chroma_format"]]}
            differ = {key: (ours.get(key), value) for key, value in want.items()
                      if (abs(ours.get(key) - value) > 1e-9 if key == "start_seconds" else ours.get(key) != value)}
            check(not differ, f"{name}: sequence at picture {picture}: (ours, ffmpeg's) {differ}")
        first, second = expected[0][3], expected[-1][3]
        changed = {"size"} if first["horizontal_size_value"] != second["horizontal_size_value"] or \
            first["vertical_size_value"] != second["vertical_size_value"] else set()
        changed |= {"rate"} if first["frame_rate_code"] != second["frame_rate_code"] else set()
        check(changed == kinds, f"{name}: ffmpeg's sequences change {changed}, not {kinds}")
        check(got["frame_rate_value_changes"] == (1 if "rate" in kinds else 0),
              f"{name}: frame_rate_value_changes {got['frame_rate_value_changes']}")
        lines = subprocess.run([*tool, "--survey", "--explain", at(name)], stdout=subprocess.PIPE,
                               check=True).stdout.decode().splitlines()
        for i, (picture, seconds, _, values) in enumerate(expected):
            start = "  sequence from" if i == 0 else "  sequence changes at"
            phrase = (f"{start} picture {picture:,} at {clock(float(seconds))}: "
                      f"{values['horizontal_size_value']}x{values['vertical_size_value']}, ")
            check(any(line.startswith(phrase) for line in lines), f"{name}: no line starting {phrase!r}")


def main():
    cache, tool = survey_ffmpeg.suite_arguments(__doc__.split("\n\n")[1], ("ffmpeg", "ffprobe", "mpeg2enc", "mplex"))
    with corpus(cache) as work:
        def at(name):
            return os.path.join(work, name)

        check_verdicts(tool, at)
        check_film96(tool, at)
        check_field_order(tool, at)
        check_sequences(tool, at)
    sys.exit(checks.tally())


if __name__ == "__main__":
    main()
