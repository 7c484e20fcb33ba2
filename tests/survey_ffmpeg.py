#!/usr/bin/python3
"""ravlo-check --survey against ffmpeg, on a corpus made here with ffmpeg and
mjpegtools (mpeg2enc, mplex).

usage: survey_ffmpeg.py [--corpus DIR] RAVLO_CHECK [EMULATOR...]

For each file, ffmpeg's trace_headers bitstream filter, run with -c copy on
the first video stream after ffmpeg's own demuxing (explain_ffmpeg.trace),
lists every picture header, sequence header and extension. From that list
alone the test counts pictures, frame and field pictures, picture coding
extensions with repeat_first_field, progressive_frame and top_field_first
set, I, P and B pictures, displayed field periods (2 for a frame, +1 with
repeat_first_field, 1 for a field picture; a picture without an extension is
a frame; in a sequence with progressive_sequence set, a frame with
repeat_first_field shows for 3 frames with top_field_first set, 2 without:
6 or 4), sequence headers and extensions, and the first sequence's
frame_rate_code and progressive_sequence; the survey's counts must equal them
exactly. The corpus:

- elementary streams: soft pulldown from mpeg2enc -p, 24p without it,
  interlaced video from mpeg2enc -I 1, progressive and interlaced MPEG-2 and
  MPEG-1 from ffmpeg; field pictures: ffmpeg's interlaced stream with each
  picture coding extension rewritten as a top or a bottom field (neither
  encoder here makes them: ffmpeg codes frames only, and Debian 12's
  mpeg2enc -I 2 crashes), their headers read by trace_headers like any other;
- DVD program streams from mplex -f 8 (video and MP2 audio), the field
  pictures' among them, and an MPEG-1 program stream from ffmpeg;
- hybrids: interlaced, soft-pulldown and progressive elementary streams of
  known lengths joined, as an ES and multiplexed by mplex; their segments are
  the three kinds in order, starting within a second of the joins, and the
  shares of displayed time match the parts' lengths within 1 %;
- displayed time: 6 s of 720p film as ATSC carries it (ffmpeg's
  progressive_sequence stream at 24000/1001 with its headers rewritten to
  60000/1001, each frame repeated twice or three times) then 2 s of
  interlaced video; 4 s interlaced at 25 frames a second then 4 s
  progressive at 30000/1001; 4 s at 15 (ffmpeg's frame_rate_extension) then
  2 s interlaced at 30000/1001. The shares and the total displayed seconds
  match the parts' lengths within 0.5 %;
- times: on the hybrids (ES, program and transport streams) and the
  displayed-time files, each segment's start_seconds equals ffprobe's
  timestamp of its first picture, relative to the first picture's, within a
  field period, and its pts_seconds ffprobe's pts of that picture's packet
  (null where there is none); pts_seconds also in MPEG-1 system streams, VCDs
  and PES headers split between transport packets; --explain's times and
  timeline say what the JSON does;
- the end of soft pulldown: mpeg2enc -p clips, with and without B pictures,
  whose last frames carry no repeat, as ES, program and transport streams,
  say film 100.0 %;
- transport streams: the DVD program streams remuxed by ffmpeg into 188-byte
  (.ts) and 192-byte (.m2ts) packets, the hybrid with its segment checks;
- cut-off files: the DVD program stream and the hybrids cut in the middle of
  a packet; the counts still equal ffmpeg's, and the survey says it was cut off;
- transport streams as broadcast and capture hardware write them: from
  ffmpeg, a PMT that spans two packets (twenty audio tracks listed before the
  video) and a first program without video; from tests/mpeg_packets.py,
  around the hybrid elementary stream, a capture without PAT or PMT, a first
  PMT with one bit damaged, PES headers split between packets, 192- and
  204-byte packets (no resync), leading bytes before the first packet (100,
  1,000, and 3,000 sync bytes) and a file cut in the middle of one, tables
  padded with zeros, a PMT that names its own PID, audio PES packets before
  the video's with no tables: their counts equal ffmpeg's of the elementary
  stream they were made from. Scrambled video gives no picture, and the survey says so;
- program streams: from tests/mpeg_packets.py, leading bytes before the DVD,
  hybrid and MPEG-1 program streams, a DVD stream cut in its first pack, its
  PES packets with no packs, its video renamed 0xE4 (and after an empty 0xE0
  stream, which ffmpeg passes over too); VCDs from mplex -f 1, zero padding
  between packs and after the end; counts equal ffmpeg's of the stream they
  were made from, with no resync. Other files with a pack header and PES
  packets planted in them are read raw;
- no MPEG video: H.264 in a transport stream, audio alone in a transport and
  a program stream: no picture, and the reason, in JSON and the text line;
- Matroska: an mkvmerge remux of every stream above that mkvmerge reads (with
  its audio laced, as mkvmerge laces it, and with lacing disabled), an ffmpeg
  one with a segment of unknown size, and from tests/matroska_writer.py,
  around the hybrid elementary stream, video laced in each of the three ways,
  block groups, clusters of unknown size, header removal, the sequence header
  in CodecPrivate alone and a WebM DocType, which mkvextract must give back
  as the stream they were made from: the counts equal ffmpeg's of the file
  and the survey's of the stream it was made from. Also a remux cut off, one
  after leading bytes, one cut at its start (from its second cluster on, with
  ffmpeg's counts of those clusters after the first bytes put back), and
  files with no MPEG video track, whose reason is given.

With --corpus, the corpus and ffmpeg's counts of it are kept in DIR (the
build's tests pass BUILD/survey-corpus, or the folder the environment
variable RAVLO_SURVEY_CORPUS named when the build was configured), made
once by the first run and used by the next ones (build trees configured so
share one), in a folder named by a hash of this file, explain_ffmpeg.py,
mpeg_packets.py, matroska_writer.py and the versions of ffmpeg, mjpegtools
and mkvtoolnix: a change to any of them makes a new one. Without it they are
made in a temporary folder each time.

Prints one line per failed check and `N passed, M failed`; exits 1 on a
failure, 77 (skipped) when ffmpeg, mjpegtools or mkvtoolnix is missing,
unless CI is `true`.
"""
import contextlib
import fcntl
import fractions
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checks  # noqa: E402
import explain_ffmpeg  # noqa: E402
import matroska_writer  # noqa: E402
import mpeg_packets  # noqa: E402
from checks import check  # noqa: E402
from explain_ffmpeg import trace  # noqa: E402

RATE = "30000/1001"
SIZE = "352x480"  # mpeg2enc makes interlaced and pulldown pictures only of whole-macroblock fields
SEQUENCE_END_CODE = b"\x00\x00\x01\xb7"


def run(*command, **kwargs):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)


def ff(*arguments):
    run("ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *arguments)


def source(seconds, rate=RATE, size=SIZE):
    return ["-f", "lavfi", "-i", f"testsrc=size={size}:rate={rate}", "-t", str(seconds)]


def mpeg2enc(path, seconds, *options, rate="24000/1001", size=SIZE):
    y4m = path + ".y4m"
    ff(*source(seconds, rate, size), "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe", y4m)
    with open(y4m, "rb") as raw:
        run("mpeg2enc", "-v", "0", "-f", "8", "-b", "1500", *options, "-o", path, stdin=raw)
    os.remove(y4m)


def mplex(video, path, strict=True):
    audio = video + ".mp2"
    ff("-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", "10", "-c:a", "mp2", "-f", "mp2", audio)
    # mplex starts a new file where the video's sequence changes: the parts,
    # joined, are one program stream.
    pattern = path + ".%d"
    # Not strict: mplex's buffer model may find the joins' bit rates too high
    # for a player, and says so in its status, but writes the stream whole.
    status = subprocess.run(["mplex", "-v", "0", "-f", "8", "-o", pattern, video, audio],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    if strict and status != 0 or not os.path.exists(pattern % 1):
        raise subprocess.CalledProcessError(status, "mplex")
    os.remove(audio)
    with open(path, "wb") as joined:
        for number in range(1, 100):
            if not os.path.exists(pattern % number):
                break
            with open(pattern % number, "rb") as part:
                joined.write(part.read())
            os.remove(pattern % number)


def as_field_pictures(source_path, path):
    """The stream with each picture coding extension made a field's, top and
    bottom in turn: picture_structure 1 or 2, with top_field_first,
    frame_pred_frame_dct, repeat_first_field and progressive_frame clear, as a
    field picture has them. The slices are left as coded: only headers are
    compared."""
    with open(source_path, "rb") as f:
        data = bytearray(f.read())
    fields = 0
    at = data.find(b"\x00\x00\x01\xb5")
    while 0 <= at and at + 9 <= len(data):
        if data[at + 4] >> 4 == 8:  # a picture coding extension
            data[at + 6] = (data[at + 6] & 0xFC) | (1 if fields % 2 == 0 else 2)
            data[at + 7] &= 0xFF & ~(0x80 | 0x40 | 0x02)
            data[at + 8] &= 0x7F
            fields += 1
        at = data.find(b"\x00\x00\x01\xb5", at + 4)
    with open(path, "wb") as f:
        f.write(data)


def as_720p_film(source_path, path):
    """A progressive_sequence stream at 24000/1001 made 720p film as ATSC
    carries it: each sequence header's frame_rate_code made 7 (60000/1001),
    and every picture shown for three frames (repeat_first_field and
    top_field_first set) and two (repeat_first_field alone) in turn: 2.5
    frames of 1001/60000 s on average, 1001/24000 s, so the stream lasts as
    long as before."""
    with open(source_path, "rb") as f:
        data = bytearray(f.read())
    at = data.find(b"\x00\x00\x01\xb3")
    while 0 <= at:
        data[at + 7] = (data[at + 7] & 0xF0) | 7
        at = data.find(b"\x00\x00\x01\xb3", at + 4)
    pictures = 0
    at = data.find(b"\x00\x00\x01\xb5")
    while 0 <= at and at + 9 <= len(data):
        if data[at + 4] >> 4 == 8:
            data[at + 7] = (data[at + 7] & ~0x80 & 0xFF) | 0x02 | (0x80 if pictures % 2 == 0 else 0)
            pictures += 1
        at = data.find(b"\x00\x00\x01\xb5", at + 4)
    with open(path, "wb") as f:
        f.write(data)


def as_24_plus_1(source_path, path):
    """A progressive 25 fps stream made film as PAL carries it, "24 + 1": the
    sequence extension's progressive_sequence cleared, and every twelfth
    picture from the first shown for three fields (repeat_first_field), the
    field order kept across it: 24 pictures a second."""
    with open(source_path, "rb") as f:
        data = bytearray(f.read())
    pictures = 0
    top = True
    at = data.find(b"\x00\x00\x01\xb5")
    while 0 <= at and at + 9 <= len(data):
        if data[at + 4] >> 4 == 1:
            data[at + 5] &= 0xF7
        elif data[at + 4] >> 4 == 8:
            repeat = pictures % 12 == 0
            data[at + 7] = (data[at + 7] & ~0x82 & 0xFF) | (0x80 if top else 0) | (0x02 if repeat else 0)
            top = top != repeat
            pictures += 1
        at = data.find(b"\x00\x00\x01\xb5", at + 4)
    with open(path, "wb") as f:
        f.write(data)


def as_repeating_interlaced(source_path, path):
    """An interlaced stream with every fourth picture, in coding order,
    given repeat_first_field: three fields by the survey's count, with
    progressive_frame clear (which decoders and mplex take as two, the flag
    being allowed on progressive frames only). With B pictures, the time
    shown before a frame then differs between display and coding order."""
    with open(source_path, "rb") as f:
        data = bytearray(f.read())
    pictures = 0
    at = data.find(b"\x00\x00\x01\xb5")
    while 0 <= at and at + 9 <= len(data):
        if data[at + 4] >> 4 == 8:
            data[at + 7] = data[at + 7] & ~0x02 & 0xFF | (0x02 if pictures % 4 == 1 else 0)
            pictures += 1
        at = data.find(b"\x00\x00\x01\xb5", at + 4)
    with open(path, "wb") as f:
        f.write(data)


def join(path, *parts):
    """The elementary streams one after another, without the sequence end
    codes that would end the whole."""
    with open(path, "wb") as joined:
        for part in parts:
            with open(part, "rb") as f:
                data = f.read()
            joined.write(data[:-4] if data.endswith(SEQUENCE_END_CODE) else data)


def remux(path, extension):
    """The program stream's video and audio in a transport stream: 188-byte
    packets (.ts) or 192-byte ones (.m2ts)."""
    out = path.rsplit(".", 1)[0] + extension
    m2ts = ["-mpegts_m2ts_mode", "1"] if extension == ".m2ts" else []
    ff("-fflags", "+genpts", "-i", path, "-map", "0:v", "-map", "0:a", "-c", "copy", "-f", "mpegts", *m2ts, out)
    return out


def expected_counts(path):
    """The counts, from ffmpeg's units alone."""
    counts = dict.fromkeys(("pictures", "frame_pictures", "field_pictures", "picture_coding_extensions",
                            "repeat_first_field", "progressive_frame", "top_field_first", "i_pictures",
                            "p_pictures", "b_pictures", "other_pictures", "displayed_fields", "sequence_headers",
                            "sequence_extensions"), 0)
    first = None
    pending = None  # the picture whose extension may follow
    progressive_sequence = 0  # of the latest sequence

    def close(picture):
        if picture is None:
            return
        frame = picture.get("picture_structure", 3) == 3
        counts["frame_pictures" if frame else "field_pictures"] += 1
        if not frame:
            counts["displayed_fields"] += 1
        elif not picture.get("repeat_first_field", 0):
            counts["displayed_fields"] += 2
        elif progressive_sequence:
            # The frame shown three times with the top field first, else twice.
            counts["displayed_fields"] += 6 if picture["top_field_first"] else 4
        else:
            counts["displayed_fields"] += 3

    for packet in trace(path):
        for unit in packet:
            if "picture_coding_type" in unit:
                close(pending)
                pending = dict(unit)
                counts["pictures"] += 1
                kind = {1: "i_pictures", 2: "p_pictures", 3: "b_pictures"}.get(unit["picture_coding_type"],
                                                                               "other_pictures")
                counts[kind] += 1
            elif "horizontal_size_value" in unit:
                counts["sequence_headers"] += 1
                progressive_sequence = 0
                if first is None:
                    first = {"frame_rate_code": unit["frame_rate_code"], "progressive_sequence": None}
            elif unit.get("extension_start_code_identifier") == 1:
                counts["sequence_extensions"] += 1
                progressive_sequence = unit["progressive_sequence"]
                if first is not None and counts["sequence_headers"] == 1:
                    first["progressive_sequence"] = unit["progressive_sequence"]
            elif unit.get("extension_start_code_identifier") == 8 and pending is not None:
                counts["picture_coding_extensions"] += 1
                for flag in ("repeat_first_field", "progressive_frame", "top_field_first"):
                    counts[flag] += unit[flag]
                pending.update(unit)
                close(pending)
                pending = None
    close(pending)
    return counts, first


def record(tool, path, *options):
    command = [*tool, "--survey", "--format", "json", *options, path]
    # Under Wine, busy with other suites, the program now and then does not
    # start at all: no record, status 1. The tool writes a record for every
    # path it is given, so that alone is tried again, after a pause that lets
    # a burst of busy moments pass.
    for attempt in range(3):
        time.sleep(attempt)
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if result.stdout:
            break
    if result.returncode != 0:
        # What the tool or Wine said is the only clue to a rare failure.
        raise RuntimeError(f"{command} exited {result.returncode}: stdout {result.stdout[-2000:]!r}, "
                           f"stderr {result.stderr[-2000:]!r}")
    return json.loads(result.stdout)


def survey(tool, path):
    return record(tool, path)["survey"]


def check_counts(tool, path, method, corpus_counts):
    """The survey's counts against ffmpeg's: corpus_counts[name], from
    expected_counts."""
    name = os.path.basename(path)
    got = survey(tool, path)
    check(got["method"] == method, f"{name}: method {got['method']}, not {method}")
    counts, first = corpus_counts[name]
    check(counts["pictures"] > 0, f"{name}: ffmpeg lists no pictures")
    for key, value in counts.items():
        check(got["counts"][key] == value, f"{name}: {key} {got['counts'][key]}, ffmpeg {value}")
    for key, value in (first or {}).items():
        check(got["first_sequence"][key] == value, f"{name}: first sequence {key} {got['first_sequence'][key]}, "
                                                   f"ffmpeg {value}")
    return got


def slashes(path):
    """A name as the Windows tool joins it in a walk, with backslashes, as
    the tests here name files."""
    return path.replace("\\", "/")


def hybrid_parts(interlaced_pictures, film_pictures):
    """The hybrid's parts as made here: (kind, pictures, seconds) of its
    interlaced stream, its film and its 60 progressive frames."""
    return [("interlaced", interlaced_pictures, 2), ("film", film_pictures, 3), ("progressive", 60, 2)]


def check_hybrid(got, name, parts):
    """parts: (kind, pictures, seconds), in order."""
    kinds = [segment["kind"] for segment in got["segments"]]
    check(kinds == [kind for kind, _, _ in parts], f"{name}: segments {kinds}")
    total = sum(seconds for _, _, seconds in parts)
    first_picture = 0
    for (kind, pictures, seconds), segment in zip(parts, got["segments"]):
        # Within a second of the join: 30 pictures at 29.97 fps.
        check(abs(segment["first_picture"] - first_picture) <= 30,
              f"{name}: {kind} starts at picture {segment['first_picture']}, the join is at {first_picture}")
        share = got["shares"][kind]
        check(abs(share - 100.0 * seconds / total) <= 1.0,
              f"{name}: {kind} {share:.2f} %, its part is {100.0 * seconds / total:.2f} %")
        first_picture += pictures


def check_times(tool, path, parts, counts):
    """parts: (kind, seconds), the lengths of the streams joined in path, in
    order; every picture of a kind is in its part. The shares of displayed
    time and the total are the parts' within 0.5 %."""
    name = os.path.basename(path)
    got = check_counts(tool, path, "es", counts)
    total = sum(seconds for _, seconds in parts)
    for kind in ("film", "progressive", "interlaced"):
        expected = 100.0 * sum(seconds for k, seconds in parts if k == kind) / total
        check(abs(got["shares"][kind] - expected) <= 0.5, f"{name}: {kind} {got['shares'][kind]:.2f} %, "
                                                          f"its parts are {expected:.2f} %")
    seconds = got.get("duration_seconds")
    check(seconds is not None and abs(seconds - total) <= 0.005 * total,
          f"{name}: {seconds} s displayed, its parts last {total} s")
    kinds = [segment["kind"] for segment in got["segments"]]
    check(kinds == [kind for kind, _ in parts], f"{name}: segments {kinds}")


def probed_pictures(path):
    """ffprobe's pictures of the first video stream: the pts and dts of its
    packets in coding order, and the timestamps and types of its frames in
    display order, in seconds (None where ffprobe has none)."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=time_base:packet=pts,dts:frame=best_effort_timestamp,pict_type", "-of", "json",
                          path], stdout=subprocess.PIPE, check=True).stdout
    probed = json.loads(out)
    numerator, denominator = map(int, probed["streams"][0]["time_base"].split("/"))

    def seconds(value):
        return None if value is None else int(value) * numerator / denominator

    # Both listed, ffprobe gives them in one list.
    units = probed["packets_and_frames"]
    packets = [(seconds(unit.get("pts")), seconds(unit.get("dts"))) for unit in units if unit["type"] == "packet"]
    frames = [(seconds(unit.get("best_effort_timestamp")), unit.get("pict_type")) for unit in units
              if unit["type"] == "frame"]
    return packets, frames


# A field period of 30000/1001 video, the rate of every segment's first
# picture in the files whose times are checked.
FIELD_SECONDS = 1001 / 60000


def check_segment_times(tool, path, timed_by=None):
    """Each segment's start against ffprobe's timestamp of its first picture,
    relative to the first picture's, within one field period; its
    pts_seconds against ffprobe's pts of the same packet (null where ffprobe
    has none, as in an elementary stream). The timestamps: a program stream's
    frames'; for an elementary stream, which has none, the dts ffmpeg's parser
    gives its packets from the flags (its frames' lag one picture behind); for
    a transport stream, those of the program stream it was remuxed from,
    timed_by (mplex restarts the dts at each join of the hybrid, and ffmpeg's
    remux moves the later parts on by its own reckoning). Without B pictures a
    picture's place in display order, where ffprobe lists frames, is its place
    in coding order."""
    name = os.path.basename(path)
    got = survey(tool, path)
    packets, frames = probed_pictures(path)
    if got["method"] == "es":
        times = [dts for _, dts in packets]
    else:
        timing_frames = probed_pictures(timed_by)[1] if timed_by else frames
        check(all(kind != "B" for _, kind in timing_frames), f"{name}: ffprobe lists B pictures")
        times = [timestamp for timestamp, _ in timing_frames]
    check(len(got["segments"]) > 1, f"{name}: {len(got['segments'])} segments")
    check_segment_pts(name, got, packets)
    for segment in got["segments"]:
        at = segment["first_picture"]
        if at >= len(times) or times[at] is None:
            check(False, f"{name}: ffprobe gives picture {at} no timestamp")
            continue
        expected = times[at] - times[0]
        check(abs(segment["start_seconds"] - expected) <= FIELD_SECONDS + 1e-9,
              f"{name}: segment at picture {at} starts at {segment['start_seconds']:.4f} s, ffprobe's {expected:.4f} s")
    last = got["segments"][-1]
    check(abs(last["start_seconds"] + last["duration_seconds"] - got["duration_seconds"]) < 1e-9,
          f"{name}: the last segment ends at {last['start_seconds'] + last['duration_seconds']} s, "
          f"not at {got['duration_seconds']} s")


def check_segment_pts(name, got, packets):
    """Each segment's pts_seconds is ffprobe's pts of the packet of its first
    picture, or null where ffprobe gives none."""
    for segment in got["segments"]:
        at = segment["first_picture"]
        pts = packets[at][0] if at < len(packets) else None
        ours = segment["pts_seconds"]
        check(pts is None and ours is None or pts is not None and ours is not None and abs(ours - pts) < 1e-6,
              f"{name}: segment at picture {at} has PTS {ours}, ffprobe's {pts}")


def check_pts(tool, path):
    """pts_seconds in files of one segment or more, its first picture's with
    a PTS: MPEG-1 PES headers (a system stream, a VCD) and MPEG-2 ones, whole
    in the buffer and split between transport packets."""
    name = os.path.basename(path)
    got = survey(tool, path)
    packets = probed_pictures(path)[0]
    check(got["segments"] and got["segments"][0]["pts_seconds"] is not None,
          f"{name}: the first picture has no PTS")
    check_segment_pts(name, got, packets)


def clock(seconds):
    """Seconds as --explain writes times, h:mm:ss.mmm."""
    milliseconds = round(seconds * 1000)
    return f"{milliseconds // 3600000}:{milliseconds // 60000 % 60:02}:{milliseconds // 1000 % 60:02}." \
           f"{milliseconds % 1000:03}"


def check_explained_times(tool, path):
    """--explain's segment lines give the JSON's times as h:mm:ss.mmm, and
    its timeline is 80 characters, each the kind of the segment covering most
    of its 1/80 of the displayed time."""
    name = os.path.basename(path)
    got = survey(tool, path)
    lines = subprocess.run([*tool, "--survey", "--explain", path], stdout=subprocess.PIPE,
                           check=True).stdout.decode().splitlines()
    listed = [line for line in lines if line.startswith("  segment ")]
    for segment, line in zip(got["segments"], listed):
        times = f" from {clock(segment['start_seconds'])} for {clock(segment['duration_seconds'])}"
        if segment["pts_seconds"] is not None:
            times += f", PTS {clock(segment['pts_seconds'])}"
        check(line.endswith(times), f"{name}: {line!r} does not end {times!r}")
    total = got["duration_seconds"]
    heading = [at for at, line in enumerate(lines) if line.startswith("  timeline from 0:00:00.000 to ")]
    check(len(heading) == 1 and lines[heading[0]].startswith(f"  timeline from 0:00:00.000 to {clock(total)},"),
          f"{name}: no timeline heading for {clock(total)}")
    letters = {"film": "F", "progressive": "P", "interlaced": "I"}
    expected = ""
    for column in range(80):
        start, end = total * column / 80, total * (column + 1) / 80
        covering = [(min(end, s["start_seconds"] + s["duration_seconds"]) - max(start, s["start_seconds"]), s["kind"])
                    for s in got["segments"]]
        expected += letters[max(covering, key=lambda c: c[0])[1]]
    timeline = lines[heading[0] + 1] if heading else None
    check(timeline == expected, f"{name}: timeline {timeline!r}, its segments make {expected!r}")


# Frame rates by frame_rate_code; a forbidden or reserved code as 30000/1001.
FRAME_RATES = {1: (24000, 1001), 2: (24, 1), 3: (25, 1), 4: (30000, 1001), 5: (30, 1), 6: (50, 1),
               7: (60000, 1001), 8: (60, 1)}


def displayed_frames(path):
    """ffmpeg's pictures (trace_headers) as frames in display order: a field
    picture and the field picture after it make one frame. A B frame is shown
    as it comes, any other when the next non-B frame comes (or at the end).
    Each as (seconds shown, exact), from its pictures' flags and the rate of
    their sequence."""
    pictures = []  # (field picture, B, seconds)
    field_seconds, progressive_sequence = fractions.Fraction(1001, 60000), 0
    rate_code, pending = 0, None

    def field_period(n=0, d=0):
        rate, scale = FRAME_RATES.get(rate_code, (30000, 1001))
        return fractions.Fraction(scale * (d + 1), 2 * rate * (n + 1))

    def close(picture):
        if picture is None:
            return
        structure = picture.get("picture_structure", 3)
        if structure != 3:
            fields = 1
        elif not picture.get("repeat_first_field", 0):
            fields = 2
        elif picture["progressive_sequence"]:
            fields = 6 if picture["top_field_first"] else 4
        else:
            fields = 3
        pictures.append((structure != 3, picture["picture_coding_type"] == 3, fields * picture["field"]))

    for packet in trace(path):
        for unit in packet:
            if "picture_coding_type" in unit:
                close(pending)
                pending = dict(unit, field=field_seconds, progressive_sequence=progressive_sequence)
            elif "horizontal_size_value" in unit:
                rate_code, progressive_sequence = unit["frame_rate_code"], 0
                field_seconds = field_period()
            elif unit.get("extension_start_code_identifier") == 1:
                progressive_sequence = unit["progressive_sequence"]
                field_seconds = field_period(unit["frame_rate_extension_n"], unit["frame_rate_extension_d"])
            elif unit.get("extension_start_code_identifier") == 8 and pending is not None:
                pending.update(unit)
                close(pending)
                pending = None
    close(pending)
    frames, held, at = [], None, 0
    while at < len(pictures):
        field, b, seconds = pictures[at]
        if field and at + 1 < len(pictures) and pictures[at + 1][0]:
            at += 1
            seconds += pictures[at][2]
        at += 1
        if b:
            frames.append(seconds)
            continue
        if held is not None:
            frames.append(held)
        held = seconds
    if held is not None:
        frames.append(held)
    return frames


def expected_timestamps(frames, segments):
    """The timestamps in seconds of frames (seconds shown, in display order)
    by the rule: a frame's own time is the time shown before it; it is in
    the segment whose span holds that time. A segment's first frame is at the
    segment's start; the others of a film segment follow evenly up to the
    next frame's timestamp (the stream's end for the last); any other frame
    is at its own time. Also each segment's first frame, by index, and
    whether each frame is film."""
    own, total = [], fractions.Fraction(0)
    for seconds in frames:
        own.append(total)
        total += seconds
    epsilon = 1e-6  # the JSON's seconds are rounded
    member = []
    for t in own:
        inside = [k for k, s in enumerate(segments)
                  if s["start_seconds"] - epsilon <= t < s["start_seconds"] + s["duration_seconds"] - epsilon]
        member.append(inside[0] if inside else None)
    firsts = {k: member.index(k) for k in set(member) if k is not None}
    stamps = [float(segments[member[f]]["start_seconds"]) if firsts.get(member[f]) == f else float(own[f])
              for f in range(len(frames))]
    for k, first in firsts.items():
        if segments[k]["kind"] != "film":
            continue
        last = first
        while last + 1 < len(frames) and member[last + 1] == k:
            last += 1
        end = stamps[last + 1] if last + 1 < len(frames) else float(total)
        n = last - first + 1
        for i in range(n):
            stamps[first + i] = stamps[first] + (end - stamps[first]) * i / n
    film = [k is not None and segments[k]["kind"] == "film" for k in member]
    return stamps, firsts, film


def timecode_file(tool, path, version, folder):
    """The record of path's survey with --timecodes, and the lines of the
    file it names, which must be in folder."""
    got = record(tool, path, "--timecodes", f"v{version}", "--timecodes-dir", folder)
    name = got.get("timecodes")
    if not check(name is not None and os.path.dirname(name) == folder and os.path.isfile(name),
                 f"{os.path.basename(path)}: --timecodes v{version} names {name}"):
        return got, []
    with open(name) as f:
        return got, f.read().splitlines()


def v1_timestamps(lines):
    """The timestamps in seconds that a v1 file gives its frames, as
    mkvmerge reads it: each range's frames at its rate, after the one before;
    frames in no range at the assumed rate."""
    assumed = float(lines[1].split()[1])
    stamps, at = [], 0.0
    for line in lines[2:]:
        first, last, rate = line.split(",")
        while len(stamps) < int(first):
            stamps.append(at)
            at += 1 / assumed
        for _ in range(int(first), int(last) + 1):
            stamps.append(at)
            at += 1 / float(rate)
    return stamps


def check_timecodes(tool, path, folder):
    """Both versions' files: one line per coded frame (as trace_headers lists
    them), increasing, and the rule's timestamps from ffmpeg's flags within
    a microsecond; v1's ranges give the same times as v2's lines. Returns the
    v2 timestamps in seconds, the rule's, each segment's first frame and
    whether each frame is film."""
    name = os.path.basename(path)
    got, lines = timecode_file(tool, path, 2, folder)
    segments = got["survey"]["segments"]
    frames = displayed_frames(path)
    expected, firsts, film = expected_timestamps(frames, segments)
    check(lines[:1] == ["# timestamp format v2"], f"{name}: v2 starts {lines[:1]}")
    ours = [float(line) / 1000 for line in lines[1:]]
    check(len(ours) == len(frames), f"{name}: {len(ours)} timestamps, ffmpeg lists {len(frames)} frames")
    check(all(a < b for a, b in zip(ours, ours[1:])), f"{name}: v2 timestamps not increasing")
    worst = max((abs(a - b) for a, b in zip(ours, expected)), default=0)
    check(worst < 1e-6, f"{name}: v2 differs from the rule by {worst * 1000:.6f} ms")
    check(len(firsts) == len(segments), f"{name}: segments without frames")
    for k, first in firsts.items():
        check(first < len(ours) and abs(ours[first] - segments[k]["start_seconds"]) < 1e-6,
              f"{name}: segment {k + 1} starts at {segments[k]['start_seconds']} s, its first frame at "
              f"{ours[first] if first < len(ours) else None} s")
    _, v1 = timecode_file(tool, path, 1, folder)
    check(v1[:1] == ["# timestamp format v1"] and len(v1) > 1 and v1[1].startswith("assume "),
          f"{name}: v1 starts {v1[:2]}")
    stamps = v1_timestamps(v1) if len(v1) > 1 else []
    worst = max((abs(a - b) for a, b in zip(stamps, ours)), default=1)
    check(len(stamps) == len(ours) and worst < 1e-6, f"{name}: v1 gives {len(stamps)} frames, {worst * 1000:.6f} ms "
                                                      f"from v2")
    return ours, expected, firsts, film


def probed_frame_times(path):
    """ffprobe's frames of the first video stream in display order: the
    presentation timestamp in seconds of each that has one of its own (None
    for the others), relative to the first frame's, and the best-effort
    timestamp of each (ffmpeg's guess where the stream has none)."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=time_base:frame=pts,best_effort_timestamp", "-of", "json", path],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
    probed = json.loads(out)
    numerator, denominator = map(int, probed["streams"][0]["time_base"].split("/"))
    frames = probed["frames"]
    start = int(frames[0]["best_effort_timestamp"])

    def relative(value):
        return None if value is None else (int(value) - start) * numerator / denominator

    return [relative(f.get("pts")) for f in frames], [relative(f.get("best_effort_timestamp")) for f in frames]


# Deviations from ffprobe's timestamps seen, by file, in seconds.
DEVIATIONS = {}


def nearest(times, t):
    """Of times (None where unknown), the one nearest to t, or None."""
    return min((u for u in times if u is not None), key=lambda u: abs(u - t), default=None)


def check_against_ffprobe(path, ours, firsts, film, limits, own_only):
    """ffprobe's timestamp of every frame within limits (seconds: in film,
    spread evenly where its cadence is not, and elsewhere) of ours for it,
    and that of each segment's first frame within a millisecond. own_only: only the frames
    with a presentation timestamp of their own (in a program stream, ffmpeg
    guesses the others'); else ffmpeg's best-effort ones (an elementary
    stream has none of its own). Frames are matched by time, nearest first:
    ffmpeg's decoder drops a frame at a change of sequence now and then."""
    name = os.path.basename(path)
    pts, best = probed_frame_times(path)
    theirs = [t for t in (pts if own_only else best) if t is not None]
    if not check(theirs and ours, f"{name}: {len(theirs)} timestamps from ffprobe, {len(ours)} of ours"):
        return
    for in_film, limit in zip((True, False), limits):
        deviations = [abs(u - t) for u, t in ((nearest(ours, t), t) for t in theirs)
                      if film[ours.index(u)] == in_film]
        worst = max(deviations, default=0)
        DEVIATIONS[f"{name} {'film' if in_film else 'other'}"] = worst
        check(worst <= limit + 1e-6, f"{name}: {'film' if in_film else 'other'} frames {worst * 1000:.3f} ms from "
                                     f"ffprobe's timestamps")
    for k, first in firsts.items():
        t = nearest(best, ours[first])
        check(t is not None and abs(ours[first] - t) <= 0.001,
              f"{name}: segment {k + 1}'s first frame at {ours[first]:.6f} s, ffprobe's nearest {t}")


def check_mkvmerge(tool, path, source, folder):
    """mkvmerge muxes the elementary stream with each version's file: a
    block per coded frame, the whole as long as the displayed time within a
    frame, and each segment's first frame within 1 ms of source's timestamp
    for it: ffprobe's, of the program stream source the stream was
    multiplexed into; without one (ffmpeg's guesses for an elementary stream
    lag behind a change of rate), the rule's."""
    name = os.path.basename(path)
    ours, expected, firsts, _ = check_timecodes(tool, path, folder)
    total = survey(tool, path)["duration_seconds"]
    times = probed_frame_times(source)[1] if source else expected
    longest = max(b - a for a, b in zip(ours, ours[1:] + [total]))
    for version in (1, 2):
        got, _ = timecode_file(tool, path, version, folder)
        muxed = os.path.join(folder, f"{name}.v{version}.mkv")
        result = subprocess.run(["mkvmerge", "-q", "-o", muxed, "--timestamps", f"0:{got['timecodes']}", path],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if not check(result.returncode == 0, f"{name}: mkvmerge refuses v{version}: {result.stdout[-300:]!r}"):
            continue
        out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "packet=pts_time:format=duration", "-of", "json", muxed],
                             stdout=subprocess.PIPE, check=True).stdout
        probed = json.loads(out)
        blocks = sorted(float(p["pts_time"]) for p in probed["packets"])
        duration = float(probed["format"]["duration"])
        check(len(blocks) == len(ours), f"{name} v{version}: {len(blocks)} blocks in the MKV, {len(ours)} frames")
        check(abs(duration - total) <= longest, f"{name} v{version}: the MKV lasts {duration} s, the stream {total} s")
        for k, first in firsts.items():
            t = nearest(times, expected[first])
            at = blocks[first] if first < len(blocks) else None
            check(t is not None and at is not None and abs(at - t) <= 0.001,
                  f"{name} v{version}: segment {k + 1}'s first frame at {at} s in the MKV, {t} s in "
                  f"{os.path.basename(source) if source else 'the rule'}")


def check_formats(tool, path, missing):
    """The text line, its --explain segments and the TSV row say what the
    JSON record says; a file that cannot be read is an error record."""
    got = survey(tool, path)
    name = os.path.basename(path)
    shares = ", ".join(f"{kind} {got['shares'][kind]:.1f} %" for kind in ("film", "progressive", "interlaced")
                       if got["kind_pictures"][kind])
    segments = len(got["segments"])
    summary = f"{shares}, {segments} segment{'s' if segments != 1 else ''}, {got['counts']['pictures']:,} pictures " \
              f"({got['method']}); verdict {got['verdict']}"
    result = got["check_result"]

    def run_tool(*options):
        return subprocess.run([*tool, "--survey", *options, path, missing], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)

    text = run_tool()
    lines = text.stdout.decode().splitlines()
    check(lines == [f"{path}: {result} {summary}", f"{missing}: -1 not found"] and text.returncode == 1,
          f"{name}: text {lines}, status {text.returncode}")
    explained = run_tool("--explain").stdout.decode().splitlines()
    listed = [line for line in explained if line.startswith("  segment ")]
    check(len(listed) == segments and all(f"from picture {s['first_picture']:,} at byte {s['offset']}," in line
                                          for s, line in zip(got["segments"], listed)),
          f"{name}: --explain segments {listed}")
    rows = run_tool("--format", "tsv").stdout.decode().splitlines()
    check(rows == [f"{result}\t{summary}\t{path}", f"-1\tnot found\t{missing}"], f"{name}: tsv {rows}")


def check_same_counts(tool, path, source, method, corpus_counts):
    """A stream that ffmpeg may not find its way into: the counts of the
    elementary stream it was made from, corpus_counts[source]."""
    name = os.path.basename(path)
    got = survey(tool, path)
    check(got["method"] == method, f"{name}: method {got['method']}, not {method}")
    counts, _ = corpus_counts[source]
    for key, value in counts.items():
        check(got["counts"][key] == value, f"{name}: {key} {got['counts'][key]}, ffmpeg {value} in the source")
    return got


# Transport streams made here around the hybrid elementary stream, as capture
# hardware writes them, by name.
MADE_FROM_HYBRID = {
    "no-tables.ts": lambda elementary: mpeg_packets.transport_stream(elementary, tables=False),
    "damaged-pmt.ts": lambda elementary: mpeg_packets.transport_stream(elementary, damage_first_pmt=True),
    "split-pes.ts": lambda elementary: mpeg_packets.transport_stream(elementary, split_pes_headers=True),
    "packets-192.ts": lambda elementary: mpeg_packets.transport_stream(elementary, layout=192),
    "packets-204.ts": lambda elementary: mpeg_packets.transport_stream(elementary, layout=204),
    "leading-bytes.ts": lambda elementary: bytes(100) + mpeg_packets.transport_stream(elementary),
    "cut-start.ts": lambda elementary: mpeg_packets.transport_stream(elementary)[50:],
    "zero-padded-tables.ts": lambda elementary: mpeg_packets.transport_stream(elementary, table_padding=0x00),
    "pmt-names-itself.ts": lambda elementary: mpeg_packets.transport_stream(elementary, pmts={
        mpeg_packets.PMT_PID: mpeg_packets.pmt(1, [(mpeg_packets.MPEG2_VIDEO, mpeg_packets.PMT_PID)])}),
    "audio-first-no-tables.ts": lambda elementary: mpeg_packets.transport_stream(elementary, tables=False, audio=True),
    "sync-byte-junk.ts": lambda elementary: b"\x47" * 3000 + mpeg_packets.transport_stream(elementary),
    "long-junk.ts": lambda elementary: b"\x5a" * 1000 + mpeg_packets.transport_stream(elementary),
}
# Found by their PES headers: no table names the video.
FOUND_BY_PES_HEADERS = ("no-tables.ts", "pmt-names-itself.ts", "audio-first-no-tables.ts")


def make_transport_streams(at):
    """Transport streams as broadcast and capture hardware write them."""
    # Twenty audio tracks, each with its language, listed before the video: a
    # PMT of more than one packet.
    audio = ["-f", "lavfi", "-t", "2", "-i", "anullsrc=r=48000:cl=mono"]
    tracks = [option for _ in range(20) for option in ("-map", "1:a")]
    ff("-fflags", "+genpts", "-i", at("video.m2v"), *audio, *tracks, "-map", "0:v", "-c:v", "copy", "-c:a", "mp2",
       "-metadata:s:a", "language=eng", "-f", "mpegts", at("many-tracks.ts"))
    # The first program carries only audio; the second the video.
    ff("-fflags", "+genpts", "-i", at("video.m2v"), *audio, "-map", "0:v", "-map", "1:a", "-c:v", "copy", "-c:a", "mp2",
       "-program", "program_num=1:title=radio:st=1", "-program", "program_num=2:title=tv:st=0", "-f", "mpegts",
       at("second-program.ts"))
    with open(at("hybrid.m2v"), "rb") as f:
        elementary = f.read()
    for name, make in MADE_FROM_HYBRID.items():
        with open(at(name), "wb") as f:
            f.write(make(elementary))
    with open(at("scrambled.ts"), "wb") as f:
        f.write(mpeg_packets.transport_stream(elementary, scrambled=True))


def check_transport_streams(tool, at, counts):
    with open(at("many-tracks.ts"), "rb") as f:
        data = f.read()
    pmt_packets = [data[i:i + 188] for i in range(0, len(data), 188) if data[i + 1] & 0x1F == 0x10 and data[i + 2] == 0]
    check(pmt_packets and (pmt_packets[0][6] & 0x0F) << 8 | pmt_packets[0][7] > 183,
          "many-tracks.ts: its PMT fits in one packet")
    got = check_counts(tool, at("many-tracks.ts"), "ts", counts)
    check(not got["video_from_pes_headers"] and got["programs"] == 1,
          f"many-tracks.ts: video not named by its PMT ({got['programs']} programs)")
    got = check_counts(tool, at("second-program.ts"), "ts", counts)
    check(not got["video_from_pes_headers"] and got["programs"] == 2,
          f"second-program.ts: video not named by the second program's PMT ({got['programs']} programs)")

    for name in MADE_FROM_HYBRID:
        got = check_same_counts(tool, at(name), "hybrid.m2v", "ts", counts)
        check(got["video_from_pes_headers"] == (name in FOUND_BY_PES_HEADERS),
              f"{name}: video_from_pes_headers {got['video_from_pes_headers']}")
        if name in ("packets-192.ts", "packets-204.ts", "zero-padded-tables.ts", "sync-byte-junk.ts"):
            check(got["resyncs"] == 0 and got["skipped_bytes"] == 0 and got["scrambled_packets"] == 0
                  and got["bad_sections"] == 0,
                  f"{name}: {got['resyncs']} resyncs, {got['skipped_bytes']} bytes skipped, "
                  f"{got['scrambled_packets']} scrambled packets, {got['bad_sections']} bad sections")
    check(survey(tool, at("damaged-pmt.ts"))["bad_sections"] == 1, "damaged-pmt.ts: the bad section not counted")
    for name, offset in (("leading-bytes.ts", 100), ("sync-byte-junk.ts", 3000), ("long-junk.ts", 1000)):
        check(survey(tool, at(name))["container_offset"] == offset, f"{name}: offset not {offset}")
    # The first packet cut 50 bytes in: the next begins 138 bytes on.
    check(survey(tool, at("cut-start.ts"))["container_offset"] == 138, "cut-start.ts: offset not 138")
    got = survey(tool, at("scrambled.ts"))
    check(got["counts"]["pictures"] == 0 and got["scrambled_packets"] > 0 and got["nothing_found"],
          f"scrambled.ts: {got['counts']['pictures']} pictures, {got['scrambled_packets']} scrambled packets, "
          f"reason {got['nothing_found']}")


# Files without MPEG video, and why the survey finds none, in its words.
WITHOUT_VIDEO = {
    "h264.ts": "no MPEG-1 or MPEG-2 video in the transport stream's 1 program",
    "audio.ts": "no MPEG-1 or MPEG-2 video in the transport stream's 1 program",
    "audio.mpg": "no MPEG video stream (0xE0 to 0xEF) in the program stream",
    "audio-only.mkv": "no MPEG-1 or MPEG-2 video track in the Matroska file's 1 track",
    "mjpeg.mkv": "no MPEG-1 or MPEG-2 video track in the Matroska file's 2 tracks",
}


def make_without_video(at):
    """H.264 video in a transport stream (its PES packets carry a video
    stream_id, its PMT says what it is), and audio alone in a transport and a
    program stream."""
    ff(*source(1), "-c:v", "libx264", "-f", "mpegts", at("h264.ts"))
    audio = ["-f", "lavfi", "-t", "1", "-i", "anullsrc=r=48000:cl=mono", "-c:a", "mp2"]
    ff(*audio, "-f", "mpegts", at("audio.ts"))
    ff(*audio, "-f", "mpeg", at("audio.mpg"))


def check_without_video(tool, at):
    """No picture counted, and the reason said in JSON and in the text line."""
    for name, reason in WITHOUT_VIDEO.items():
        got = record(tool, at(name))
        check(got["survey"]["counts"]["pictures"] == 0 and got["survey"]["nothing_found"] == reason,
              f"{name}: {got['survey']['counts']['pictures']} pictures, reason {got['survey']['nothing_found']}")
        text = subprocess.run([*tool, "--survey", at(name)], stdout=subprocess.PIPE).stdout.decode()
        check(text.rstrip("\n").endswith(": " + reason), f"{name}: text {text!r}")


def made_program_streams(at):
    """Program streams made here from the corpus's, by name: (bytes, the
    stream they were made from, where the program stream begins in them, its
    video stream)."""
    data = {}
    for name in ("video.vob", "hybrid.vob", "mpeg1.mpg", "vcd.mpg"):
        with open(at(name), "rb") as f:
            data[name] = f.read()
    vob = data["video.vob"]
    junk = random.Random(22).randbytes(5000)
    bare = mpeg_packets.bare_pes_packets(vob)
    e4 = mpeg_packets.renamed_streams(vob, {0xE0: 0xE4})
    empty_e0 = [mpeg_packets.pes_packet(0xE0, b""), mpeg_packets.pes_packet(0xE0, bytes(500))]
    return {
        "zero-byte.vob": (b"\x00" + vob, "video.vob", 1, 0xE0),
        "leading-bytes.vob": (junk + vob, "video.vob", 5000, 0xE0),
        "leading-bytes-hybrid.vob": (junk + data["hybrid.vob"], "hybrid.vob", 5000, 0xE0),
        "leading-bytes-mpeg1.mpg": (junk + data["mpeg1.mpg"], "mpeg1.mpg", 5000, 0xE0),
        "cut-start.vob": (vob[1000:], "video.vob", mpeg_packets.first_unit_from(vob, 1000) - 1000, 0xE0),
        "bare-pes.mpg": (bare, "video.vob", 0, 0xE0),
        "bare-pes-cut.mpg": (bare[777:], "video.vob", mpeg_packets.first_unit_from(bare, 777) - 777, 0xE0),
        "video-e4.vob": (e4, "video.vob", 0, 0xE4),
        "mpeg1-e4.mpg": (mpeg_packets.renamed_streams(data["mpeg1.mpg"], {0xE0: 0xE4}), "mpeg1.mpg", 0, 0xE4),
        "empty-e0.vob": (mpeg_packets.with_packets_after_first_pack(e4, empty_e0), "video.vob", 0, 0xE4),
        "vcd-padded.mpg": (data["vcd.mpg"] + bytes(2000), "vcd.mpg", 0, 0xE0),
    }


# Other files, in which a pack header and PES packets are planted as other
# data may hold them by chance.
OTHER_FILES = ("picture.png", "video.mp4", "video.h264", "random.bin")


def make_program_streams(at):
    """A VCD from mplex -f 1, the program streams made here, and other files
    with a pack header (followed by other bytes) and two PES packets in a row
    planted in them."""
    mpeg2enc(at("vcd.m1v"), 4, "-f", "1", rate=RATE, size="352x240")
    ff("-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "4", "-c:a", "mp2", "-b:a", "224k", "-f", "mp2",
       at("vcd.mp2"))
    run("mplex", "-v", "0", "-f", "1", "-o", at("vcd.mpg"), at("vcd.m1v"), at("vcd.mp2"))
    for name, (stream, _, _, _) in made_program_streams(at).items():
        with open(at(name), "wb") as f:
            f.write(stream)
    ff("-f", "lavfi", "-i", "testsrc=size=640x480", "-frames:v", "1", at("picture.png"))
    ff("-i", at("video.m2v"), "-c", "copy", at("video.mp4"))
    if b"libx264" in subprocess.run(["ffmpeg", "-hide_banner", "-encoders"], stdout=subprocess.PIPE).stdout:
        ff(*source(2), "-c:v", "libx264", "-f", "h264", at("video.h264"))
    with open(at("random.bin"), "wb") as f:
        f.write(random.Random(23).randbytes(300000))
    with open(at("video.vob"), "rb") as f:
        pack_header = mpeg_packets.program_stream_units(f.read())[0][2]
    pes_pair = mpeg_packets.pes_packet(0xC0, bytes(50)) * 2
    for name in OTHER_FILES:
        if not os.path.exists(at(name)):
            continue
        with open(at(name), "rb") as f:
            other = bytearray(f.read())
        other[3000:3000 + len(pack_header)] = pack_header
        other[20000:20000 + len(pes_pair)] = pes_pair
        with open(at("planted-" + name), "wb") as f:
            f.write(other)


def ffmpeg_video_choice(path):
    """The stream id (ffprobe's, 0x1E0 for 00 00 01 E0) of the video stream
    ffmpeg maps when it is left to choose one."""
    log = subprocess.run(["ffmpeg", "-hide_banner", "-i", path, "-an", "-sn", "-dn", "-c", "copy", "-f", "null", "-"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE).stderr.decode()
    mapped = re.search(r"Stream #0:(\d+) -> #0:0", log)
    streams = explain_ffmpeg.probe(path, "-show_entries", "stream=index,id")["streams"]
    return next((int(s["id"], 16) for s in streams if mapped and s["index"] == int(mapped.group(1))), None)


def check_program_streams(tool, at, counts, parts):
    """The VCD's counts equal ffmpeg's, with no resync for its zero padding;
    each program stream made here gives the counts of the stream it was made
    from, with no resync, says where it begins and which video stream it
    follows, and its shares are the parts' lengths; the video stream after an
    empty 0xE0 one is ffmpeg's own choice too. The other files are read raw,
    the MP4 as an MP4."""
    with open(at("vcd.mpg"), "rb") as f:
        vcd = f.read()
    units = mpeg_packets.program_stream_units(vcd)
    check(sum(len(unit) for _, _, unit in units) < len(vcd), "vcd.mpg: no zero padding between packs")
    got = check_counts(tool, at("vcd.mpg"), "ps", counts)
    check(got["resyncs"] == 0, f"vcd.mpg: {got['resyncs']} resyncs")
    # Each source is all of one kind, or the hybrid's parts.
    kinds = {"video.vob": "interlaced", "mpeg1.mpg": "progressive", "vcd.mpg": "progressive"}
    for name, (_, origin, offset, video) in made_program_streams(at).items():
        got = check_same_counts(tool, at(name), origin, "ps", counts)
        check(got["container_offset"] == offset, f"{name}: container at {got['container_offset']}, not {offset}")
        check(got["video_stream"] == video, f"{name}: video stream {got['video_stream']}, not {video}")
        check(got["resyncs"] == 0 and got["skipped_bytes"] == 0 and not got["truncated"],
              f"{name}: {got['resyncs']} resyncs, {got['skipped_bytes']} bytes skipped, cut off {got['truncated']}")
        if origin == "hybrid.vob":
            check_hybrid(got, name, parts)
        else:
            check(abs(got["shares"][kinds[origin]] - 100.0) <= 0.5,
                  f"{name}: {kinds[origin]} {got['shares'][kinds[origin]]:.2f} %, all of it is")
    check(ffmpeg_video_choice(at("empty-e0.vob")) == 0x1E4, "empty-e0.vob: ffmpeg chooses another video stream")
    explained = subprocess.run([*tool, "--survey", "--explain", at("video-e4.vob")], stdout=subprocess.PIPE).stdout
    check(b"; video stream 0xE4" in explained, f"video-e4.vob: --explain does not name 0xE4: {explained[-200:]}")
    for name in OTHER_FILES:
        if os.path.exists(at("planted-" + name)):
            method = survey(tool, at("planted-" + name))["method"]
            expected = "mov" if name.endswith(".mp4") else "raw"
            check(method == expected, f"planted-{name}: method {method}, not {expected}")


# Corpus streams that mkvmerge cannot remux, and why.
NOT_REMUXED = {
    "no-tables.ts": "no PAT or PMT: mkvmerge finds no track",
    "split-pes.ts": "PES headers split between packets: mkvmerge finds no track",
    "pmt-names-itself.ts": "the video named by no table: mkvmerge finds no track",
    "audio-first-no-tables.ts": "no PAT or PMT: mkvmerge finds no track",
}

# Matroska files written around the hybrid stream, by name: the writer's
# options. Where a lace's frames each lose their first bytes, its sizes matter.
WRITTEN = {
    "laced-xiph.mkv": dict(lacing="xiph", strip=b"\x00\x00\x01"),
    "laced-ebml.mkv": dict(lacing="ebml", block_groups=True, strip=b"\x00\x00\x01"),
    "laced-fixed.mkv": dict(lacing="fixed", strip=b"\x00\x00\x01"),
    "header-removal.mkv": dict(strip=b"\x00\x00\x01"),
    "unknown-sizes.mkv": dict(unknown_sizes=True, lacing="ebml"),
    "private-header.mkv": dict(header_in_private_only=True),
    "doc-type.webm": dict(doc_type="webm", block_groups=True, lacing="xiph"),
}


def remuxed(at):
    """The corpus streams remuxed by mkvmerge, and the names of their remuxes,
    with audio laced as mkvmerge laces it and with lacing disabled."""
    cut_off = {cut_name(name) for name in CUT}
    names = (*COUNTED, *MADE_FROM_HYBRID, *made_program_streams(at))
    return [(name, f"{name}{suffix}.mkv", options) for name in names if name not in {*NOT_REMUXED, *cut_off}
            for suffix, options in (("", ()), ("-unlaced", ("--disable-lacing",)))]


def make_matroska(at):
    """The Matroska files, and ffmpeg's counts of those it reads whole in
    matroska.json; mkvextract's stream of each written one beside it."""
    for source, name, options in remuxed(at):
        run("mkvmerge", "-q", "-o", at(name), *options, at(source))
    # ffmpeg's live form: the segment's size unknown.
    ff("-fflags", "+genpts", "-i", at("video.vob"), "-map", "0:v", "-c", "copy", "-live", "1", "-f", "matroska",
       at("live.mkv"))
    with open(at("hybrid.m2v"), "rb") as f:
        elementary = f.read()
    for name, options in WRITTEN.items():
        with open(at(name), "wb") as f:
            f.write(matroska_writer.matroska(elementary, **options))
        run("mkvextract", at(name), "tracks", f"0:{at(name)}.m2v")
    # Cut off three bytes into a video block at 60 %, and after leading bytes.
    with open(at("hybrid.vob.mkv"), "rb") as f:
        data = f.read()
    listing = subprocess.run(["mkvinfo", "-v", "-P", at("hybrid.vob.mkv")], stdout=subprocess.PIPE,
                             check=True).stdout.decode()
    blocks = [int(line.rsplit(" at ", 1)[1]) for line in listing.splitlines()
              if "Simple block" in line and "track number 1," in line]
    with open(at("hybrid-cut.mkv"), "wb") as f:
        f.write(data[:next(p for p in blocks if p > len(data) * 0.6) + 3])
    with open(at("leading-bytes.mkv"), "wb") as f:
        f.write(bytes(100) + data)
    # Cut at its start, from its second cluster on; ffmpeg reads those
    # clusters with the bytes before the first put back.
    cluster = matroska_writer.CLUSTER.to_bytes(4, "big")
    first = data.find(cluster)
    second = data.find(cluster, first + 1)
    with open(at("headless.mkv"), "wb") as f:
        f.write(data[second:])
    with open(at("headless-reference.mkv"), "wb") as f:
        f.write(data[:first] + data[second:])
    # No MPEG video: the audio alone, and Motion JPEG beside it.
    run("mkvmerge", "-q", "-o", at("audio-only.mkv"), "--no-video", at("video.vob"))
    ff("-i", at("video.vob"), "-map", "0:v", "-map", "0:a", "-c:v", "mjpeg", "-c:a", "copy", "-f", "matroska",
       at("mjpeg.mkv"))
    # ffmpeg leaves out CodecPrivate, there the stream's first sequence header.
    counted = [name for _, name, _ in remuxed(at)] + ["live.mkv", "hybrid-cut.mkv"] + \
        [name for name, options in WRITTEN.items() if not options.get("header_in_private_only")]
    with open(at("matroska.json"), "w") as f:
        json.dump({**{name: expected_counts(at(name)) for name in counted},
                   "headless.mkv": expected_counts(at("headless-reference.mkv"))}, f)


def check_same_as_source(tool, path, source, by_mkvmerge=False):
    """The survey of a Matroska file made from source counts what the survey
    of source counts (which the test has checked against ffmpeg), less the
    last field picture, which mkvmerge drops when it has no pair."""
    name = os.path.basename(path)
    got, want = survey(tool, path), survey(tool, source)
    dropped = want["counts"]["field_pictures"] % 2 if by_mkvmerge else 0
    for key in ("pictures", "field_pictures", "displayed_fields"):
        want["counts"][key] -= dropped
    # The dropped field's type and flags are not known here.
    keys = [key for key in want["counts"] if not dropped or key in (
        "pictures", "field_pictures", "displayed_fields", "frame_pictures", "sequence_headers", "sequence_extensions")]
    for key in keys:
        check(got["counts"][key] == want["counts"][key],
              f"{name}: {key} {got['counts'][key]}, {want['counts'][key]} in {os.path.basename(source)}")
    check(got["first_sequence"] == want["first_sequence"],
          f"{name}: first sequence {got['first_sequence']}, {want['first_sequence']} in {os.path.basename(source)}")
    return got


def check_matroska(tool, at, parts):
    """Each Matroska file's counts equal ffmpeg's of it and the survey's of
    the stream it was made from; mkvextract gives back the written ones'
    stream; the cut one says so, the one after leading bytes where it begins."""
    with open(at("matroska.json")) as f:
        counts = {name: tuple(value) for name, value in json.load(f).items()}
    for source, name, _ in remuxed(at):
        check_same_as_source(tool, at(name), at(source), by_mkvmerge=True)
        got = check_counts(tool, at(name), "mkv", counts)
        if "hybrid" in source or source in MADE_FROM_HYBRID:
            check_hybrid(got, name, parts)
    check_counts(tool, at("live.mkv"), "mkv", counts)
    check_same_as_source(tool, at("live.mkv"), at("video.vob"))
    with open(at("hybrid.m2v"), "rb") as f:
        elementary = f.read()
    for name, options in WRITTEN.items():
        # Fixed-size lacing pads frames with zeros.
        if options.get("lacing") != "fixed":
            with open(at(name) + ".m2v", "rb") as f:
                check(f.read() == elementary, f"{name}: mkvextract does not give back the stream")
        check_hybrid(check_same_as_source(tool, at(name), at("hybrid.m2v")), name, parts)
        if name in counts:
            check_counts(tool, at(name), "mkv", counts)
    got = check_counts(tool, at("hybrid-cut.mkv"), "mkv", counts)
    check(got["truncated"], "hybrid-cut.mkv: not reported cut off")
    got = check_same_as_source(tool, at("leading-bytes.mkv"), at("hybrid.vob"))
    check(got["container_offset"] == 100, f"leading-bytes.mkv: container at {got['container_offset']}, not 100")
    got = check_counts(tool, at("headless.mkv"), "mkv", counts)
    check(got["tracks"] is None and got["video_stream"] == 1,
          f"headless.mkv: tracks {got['tracks']}, video stream {got['video_stream']}")


def cut_name(name):
    stem, extension = os.path.splitext(name)
    return stem + "-cut" + extension


def cut(path, fraction):
    """A copy cut off in the middle of a 2,048-byte pack."""
    with open(path, "rb") as f:
        data = f.read()
    size = int(len(data) * fraction) // 2048 * 2048 + 1000
    cut_path = cut_name(path)
    with open(cut_path, "wb") as f:
        f.write(data[:size])
    return cut_path


# The files cut off in the middle of a packet.
CUT = ("pulldown.vob", "hybrid.vob", "hybrid.ts", "hybrid.m2ts")
# The files of the corpus that ffmpeg counts.
COUNTED = ("pulldown.m2v", "film.m2v", "video.m2v", "progressive.m2v", "interlaced.m2v", "fields.m2v", "mpeg1.m1v",
           "hybrid.m2v", "mpeg1.mpg", "pulldown.vob", "video.vob", "fields.vob", "hybrid.vob", "pulldown.ts",
           "video.ts", "fields.ts", "hybrid.ts", "pulldown.m2ts", "video.m2ts", "fields.m2ts", "hybrid.m2ts",
           *(cut_name(name) for name in CUT), "many-tracks.ts", "second-program.ts", "pulldown-b.m2v",
           "film720.m2v", "film720-interlaced.m2v", "rates.m2v", "extension.m2v", "vcd.mpg", "film25.m2v", "cadences.m2v",
           "cadences.vob")


def make_corpus(work):
    """Makes the corpus in the folder work, with ffmpeg's counts of its files
    in counts.json there."""
    def at(name):
        return os.path.join(work, name)

    mpeg2enc(at("pulldown.m2v"), 3, "-p")
    mpeg2enc(at("film.m2v"), 2)
    mpeg2enc(at("video.m2v"), 2, "-I", "1", rate=RATE)
    ff(*source(2), "-c:v", "mpeg2video", "-b:v", "1500k", "-f", "mpeg2video", at("progressive.m2v"))
    ff(*source(2), "-c:v", "mpeg2video", "-b:v", "1500k", "-flags", "+ilme+ildct", "-top", "1", "-f",
       "mpeg2video", at("interlaced.m2v"))
    ff(*source(2), "-c:v", "mpeg1video", "-b:v", "1500k", "-f", "mpeg1video", at("mpeg1.m1v"))
    ff(*source(2), "-c:v", "mpeg1video", "-b:v", "1500k", "-f", "mpeg", at("mpeg1.mpg"))
    as_field_pictures(at("interlaced.m2v"), at("fields.m2v"))
    mplex(at("pulldown.m2v"), at("pulldown.vob"))
    mplex(at("video.m2v"), at("video.vob"))
    mplex(at("fields.m2v"), at("fields.vob"))
    # Interlaced 2 s, soft pulldown 3 s (24p shown at 29.97), progressive 2 s;
    # a sequence end code would end mplex's program stream.
    join(at("hybrid.m2v"), at("interlaced.m2v"), at("pulldown.m2v"), at("progressive.m2v"))
    mplex(at("hybrid.m2v"), at("hybrid.vob"), strict=False)
    # mpeg2enc -p with B pictures, its last frames after the last repeat.
    mpeg2enc(at("pulldown-b.m2v"), 3, "-p", "-R", "1")
    # Film + interlaced + film: 3:2 with B pictures at 30000/1001, 2 s
    # interlaced with B pictures, then 3 s of "24 + 1" film at 25 frames a
    # second.
    ff(*source(2), "-c:v", "mpeg2video", "-b:v", "1500k", "-bf", "2", "-flags", "+ilme+ildct", "-top", "1", "-f",
       "mpeg2video", at("interlaced-b.m2v"))
    as_repeating_interlaced(at("interlaced-b.m2v"), at("repeating.m2v"))
    ff(*source(72 / 25, "25", "352x576"), "-frames:v", "72", "-c:v", "mpeg2video", "-b:v", "1500k", "-f",
       "mpeg2video", at("progressive25.m2v"))
    as_24_plus_1(at("progressive25.m2v"), at("film25.m2v"))
    join(at("cadences.m2v"), at("pulldown-b.m2v"), at("interlaced-b.m2v"), at("film25.m2v"))
    mplex(at("cadences.m2v"), at("cadences.vob"), strict=False)
    # 720p film, 6 s at 60000/1001 with progressive_sequence set, then 2 s
    # of interlaced video.
    ff(*source(6, "24000/1001", "1280x720"), "-c:v", "mpeg2video", "-b:v", "4000k", "-f", "mpeg2video",
       at("progressive720.m2v"))
    as_720p_film(at("progressive720.m2v"), at("film720.m2v"))
    join(at("film720-interlaced.m2v"), at("film720.m2v"), at("interlaced.m2v"))
    # 4 s of interlaced video at 25 frames a second, then 4 s of
    # progressive at 30000/1001; and 4 s at 15 (25 with
    # frame_rate_extension 3/5), then 2 s interlaced at 30000/1001.
    ff(*source(4, "25", "352x576"), "-c:v", "mpeg2video", "-b:v", "1500k", "-flags", "+ilme+ildct", "-top", "1",
       "-f", "mpeg2video", at("interlaced25.m2v"))
    ff(*source(4), "-c:v", "mpeg2video", "-b:v", "1500k", "-f", "mpeg2video", at("progressive4.m2v"))
    ff(*source(4, "15"), "-c:v", "mpeg2video", "-b:v", "1500k", "-f", "mpeg2video", at("progressive15.m2v"))
    join(at("rates.m2v"), at("interlaced25.m2v"), at("progressive4.m2v"))
    join(at("extension.m2v"), at("progressive15.m2v"), at("interlaced.m2v"))
    for extension in (".ts", ".m2ts"):
        for name in ("pulldown.vob", "video.vob", "fields.vob", "hybrid.vob"):
            remux(at(name), extension)
    for name in CUT:
        cut(at(name), 0.6)
    make_transport_streams(at)
    make_without_video(at)
    make_program_streams(at)
    make_matroska(at)
    with open(at("counts.json"), "w") as f:
        json.dump({name: expected_counts(at(name)) for name in COUNTED}, f)


def corpus_key_of(scripts, versions):
    """A hash of what a corpus is made from: the code that makes and counts
    it, and the versions of the tools that do."""
    digest = hashlib.sha256()
    for script in scripts:
        with open(script, "rb") as f:
            digest.update(f.read())
    for version in versions:
        output = subprocess.run(version, stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout
        digest.update(output.splitlines()[0] if output else b"")
    return digest.hexdigest()[:16]


@contextlib.contextmanager
def cached_corpus(cache, key, make):
    """The folder holding a corpus and its counts.json, made by make: in
    cache under key, unless a run before made it, or a temporary one."""
    if cache is None:
        with tempfile.TemporaryDirectory() as work:
            make(work)
            yield work
        return
    os.makedirs(cache, exist_ok=True)
    folder = os.path.join(cache, key)
    # One run makes it while the others (suites run side by side) wait.
    with open(os.path.join(cache, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(folder, "counts.json")):
            for old in os.listdir(cache):
                if old != "lock":
                    shutil.rmtree(os.path.join(cache, old), ignore_errors=True)
            partial = folder + "-partial"
            os.mkdir(partial)
            make(partial)
            os.rename(partial, folder)
    yield folder


def corpus(cache):
    key = corpus_key_of(
        (__file__, explain_ffmpeg.__file__, mpeg_packets.__file__, matroska_writer.__file__),
        (["ffmpeg", "-version"], ["mplex", "--help"], ["mkvmerge", "--version"]),
    )
    return cached_corpus(cache, key, make_corpus)


def suite_arguments(usage, programs):
    """The corpus cache and the tool's command (the emulator first) from
    [--corpus DIR] RAVLO_CHECK [EMULATOR...]; exits with usage without a
    tool, and when programs are missing (77, a skip, unless in CI)."""
    arguments = sys.argv[1:]
    cache = None
    if arguments[:1] == ["--corpus"] and len(arguments) >= 2:
        cache, arguments = os.path.abspath(arguments[1]), arguments[2:]
    if not arguments:
        sys.exit(usage)
    missing = [t for t in programs if shutil.which(t) is None]
    if missing:
        print(f"{' and '.join(missing)} not found")
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
    return cache, arguments[1:] + arguments[:1]


def main():
    cache, tool = suite_arguments(__doc__.split("\n\n")[1],
                                  ("ffmpeg", "mpeg2enc", "mplex", "mkvmerge", "mkvextract", "mkvinfo"))
    with corpus(cache) as work:
        def at(name):
            return os.path.join(work, name)

        with open(at("counts.json")) as f:
            counts = {name: tuple(value) for name, value in json.load(f).items()}

        for name in ("pulldown.m2v", "film.m2v", "video.m2v", "progressive.m2v", "interlaced.m2v", "fields.m2v",
                     "mpeg1.m1v", "hybrid.m2v"):
            check_counts(tool, at(name), "es", counts)
        for name in ("mpeg1.mpg", "pulldown.vob", "video.vob", "fields.vob"):
            check_counts(tool, at(name), "ps", counts)
        check(counts["fields.vob"][0]["field_pictures"] > 0, "fields.vob: ffmpeg lists no field pictures")
        film_pictures = counts["pulldown.m2v"][0]["pictures"]
        interlaced_pictures = counts["interlaced.m2v"][0]["pictures"]
        parts = hybrid_parts(interlaced_pictures, film_pictures)
        check_hybrid(check_counts(tool, at("hybrid.m2v"), "es", counts), "hybrid.m2v", parts)
        check_hybrid(check_counts(tool, at("hybrid.vob"), "ps", counts), "hybrid.vob", parts)
        check_formats(tool, at("hybrid.vob"), at("missing.vob"))
        for extension in (".ts", ".m2ts"):
            for name in ("pulldown", "video", "fields"):
                check_counts(tool, at(name + extension), "ts", counts)
            hybrid = "hybrid" + extension
            check_hybrid(check_counts(tool, at(hybrid), "ts", counts), hybrid, parts)
        # The end of a soft-pulldown clip is film to its last frame.
        for name in ("pulldown.m2v", "pulldown-b.m2v", "pulldown.vob", "pulldown.ts", "pulldown.m2ts"):
            got = record(tool, at(name))
            check(got["meaning"].startswith("film 100.0 %, 1 segment, "), f"{name}: {got['meaning']}")
        check_counts(tool, at("pulldown-b.m2v"), "es", counts)
        check_times(tool, at("film720-interlaced.m2v"), [("film", 6), ("interlaced", 2)], counts)
        check(counts["film720.m2v"][1]["progressive_sequence"] == 1,
              "film720.m2v: ffmpeg lists progressive_sequence clear")
        check_times(tool, at("rates.m2v"), [("interlaced", 4), ("progressive", 4)], counts)
        check_times(tool, at("extension.m2v"), [("progressive", 4), ("interlaced", 2)], counts)
        for name in ("hybrid.m2v", "hybrid.vob", "film720-interlaced.m2v", "rates.m2v", "extension.m2v"):
            check_segment_times(tool, at(name))
        for name in ("hybrid.ts", "hybrid.m2ts"):
            check_segment_times(tool, at(name), at("hybrid.vob"))
        for name in ("hybrid.vob", "hybrid.ts", "rates.m2v"):
            check_explained_times(tool, at(name))
        for name in ("mpeg1.mpg", "vcd.mpg", "video.vob", "bare-pes.mpg", "video.ts", "split-pes.ts"):
            check_pts(tool, at(name))
        for name, method in (("cadences.m2v", "es"), ("cadences.vob", "ps")):
            kinds = [segment["kind"] for segment in check_counts(tool, at(name), method, counts)["segments"]]
            check(kinds == ["film", "interlaced", "film"], f"{name}: segments {kinds}")
        with tempfile.TemporaryDirectory() as folder:
            # A field period at 25 frames a second: the longest of these files'.
            # Film within a field period of its cadence (of 25 fps for
            # "24 + 1"), other frames within a millisecond; but mplex times
            # the interlaced part of cadences.vob a field late from its second
            # GOP on (ffmpeg's own reckoning of the elementary stream agrees
            # with ours), and ffmpeg's guesses for an elementary stream lag
            # behind a change of rate, which these have none of.
            for name, limits, own_only in (("hybrid.vob", (FIELD_SECONDS, 0.001), True),
                                           ("cadences.vob", (0.02, FIELD_SECONDS), True),
                                           ("hybrid.m2v", (FIELD_SECONDS, 0.001), False),
                                           ("pulldown-b.m2v", (FIELD_SECONDS, 0.001), False),
                                           ("interlaced-b.m2v", (FIELD_SECONDS, 0.001), False),
                                           ("film25.m2v", (0.02, 0.001), False)):
                ours, _, firsts, film = check_timecodes(tool, at(name), folder)
                check_against_ffprobe(at(name), ours, firsts, film, limits, own_only)
            # Field pictures whose slices were coded as frames' do not decode:
            # their frames have no timestamps from ffmpeg.
            check_timecodes(tool, at("fields.vob"), folder)
            for name, source in (("hybrid.m2v", "hybrid.vob"), ("cadences.m2v", "cadences.vob"),
                                 ("fields.m2v", None), ("repeating.m2v", None), ("rates.m2v", None), ("film720-interlaced.m2v", None),
                                 ("extension.m2v", None)):
                check_mkvmerge(tool, at(name), at(source) if source else None, folder)
        print("timecodes: largest difference from ffprobe's timestamps: " +
              ", ".join(f"{name} {seconds * 1000:.3f} ms" for name, seconds in DEVIATIONS.items()))
        for name in CUT:
            method = {"vob": "ps", "ts": "ts", "m2ts": "ts"}[name.rsplit(".", 1)[1]]
            got = check_counts(tool, at(cut_name(name)), method, counts)
            check(got["truncated"], f"{name} cut off: not reported cut off")
        check_transport_streams(tool, at, counts)
        check_without_video(tool, at)
        check_program_streams(tool, at, counts, parts)
        check_matroska(tool, at, parts)
    sys.exit(checks.tally())


if __name__ == "__main__":
    main()
