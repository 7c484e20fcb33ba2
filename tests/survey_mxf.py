#!/usr/bin/python3
"""ravlo-check --survey on MXF files, against ffmpeg's trace_headers of the
elementary streams they were made from.

usage: survey_mxf.py [--corpus DIR] RAVLO_CHECK [EMULATOR...]

The streams are survey_ffmpeg.py's: interlaced video from ffmpeg, soft
pulldown from mpeg2enc -p, and the hybrid of interlaced, film and progressive
parts; and an IMX 50 stream (720x608 4:2:2 at 25 frames a second, intra only,
50 Mb/s constant, as ffmpeg's mxf_d10 muxer demands it). The files:

- from ffmpeg (-c:v copy): each stream in OP1a (-f mxf) with PCM audio,
  frame-wrapped, and in OP-Atom (-f mxf_opatom), video alone in one
  clip-wrapped element; the IMX stream in D-10 (-f mxf_d10), content
  packages of a system, a picture and a sound item;
- rewritten here from ffmpeg's OP1a files, KLV by KLV: the video's
  elements joined into one clip-wrapped element and the audio's into
  another; a run-in of 4,000 bytes before the header partition, holding
  bytes that read as MPEG video headers; every length as an 8-byte BER
  length; a KLV fill item after every KLV, holding MPEG video headers too;
  the header metadata taken out (a cut file, or a descriptor not known),
  so that the video is chosen by the partition packs' essence container
  label, and also without that label, by the sequence header that begins
  its first element; the file cut off in the middle of an element.

Each file's counts equal ffmpeg's of the stream it was made from (of the cut
file, ffmpeg's of the file itself), with no resync; the method is mxf, the
video track's number and how it was chosen are the record's, and the hybrid's
segments are its three parts in order.

Times: in the frame-wrapped files whose header metadata says no picture is
shown out of the order it is stored in (ffmpeg's MPEG-2 descriptor's
BPictureCount 0, or D-10), each segment's pts_seconds is ffprobe's pts of
the packet of its first picture: the element's place over the track's edit
rate. A stream with B pictures (ffmpeg's -bf 2, BPictureCount 2) and the
clip-wrapped files (OP-Atom, one element) give none. --timecodes on the
hybrid and the IMX file passes survey_ffmpeg.py's checks.

With --corpus, the corpus and ffmpeg's counts are kept in DIR (the build's
tests pass the survey corpus's folder with -mxf after it), in a folder named
by a hash of this file, survey_ffmpeg.py, explain_ffmpeg.py and the versions
of ffmpeg and mjpegtools.

Prints one line per failed check and `N passed, M failed`; exits 1 on a
failure, 77 (skipped) when a tool is missing, unless CI is `true`.
"""
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checks  # noqa: E402
import explain_ffmpeg  # noqa: E402
import survey_ffmpeg  # noqa: E402
from checks import check  # noqa: E402
from survey_ffmpeg import expected_counts, ff, join, mpeg2enc, source  # noqa: E402

UL_PREFIX = b"\x06\x0e\x2b\x34"
ESSENCE_ELEMENT = bytes.fromhex("060e2b34010201010d010301")
HEADER_SET = bytes.fromhex("060e2b34025301010d01010101")
PARTITION_PACK = bytes.fromhex("060e2b34020501010d01020101")
FILL_KEY = bytes.fromhex("060e2b34010101020301021001000000")
# Bytes that a demuxer feeding them to the video would count as headers.
MPEG_HEADERS = bytes.fromhex("000001b3160f0e14ffffe0180000010000000fff") * 4

# Track numbers of ffmpeg's video elements: an MPEG picture element
# (frame-wrapped, 0x05) of the generic container's picture item, and D-10's
# picture element of its content package's picture item.
GC_MPEG_PICTURE = 0x15010500
D10_PICTURE = 0x05010100


def ber_length(data, at):
    """The length at data[at] and the bytes it takes."""
    first = data[at]
    if first < 0x80:
        return first, 1
    count = first & 0x7F
    return int.from_bytes(data[at + 1:at + 1 + count], "big"), 1 + count


def klvs(data):
    """The file's KLVs as (key, value), and the runs of stray bytes between
    them and their bytes: ffmpeg rewrites the header metadata when it ends a
    file, and where the new version is shorter (the hybrid's descriptor,
    after its later sequences), leaves the rest of the first one after it."""
    at, out, strays, stray_bytes = 0, [], 0, 0
    while at + 17 <= len(data):
        if not data.startswith(UL_PREFIX, at):
            found = data.find(UL_PREFIX, at)
            end = found if found >= 0 else len(data)
            strays, stray_bytes, at = strays + 1, stray_bytes + end - at, end
            continue
        key = data[at:at + 16]
        length, size = ber_length(data, at + 16)
        start = at + 16 + size
        out.append((key, data[start:start + length]))
        at = start + length
    return out, strays, stray_bytes


def short_ber(length):
    """ffmpeg's BER: the least 4-byte long form, or 9 bytes when more."""
    return b"\x83" + length.to_bytes(3, "big") if length < 1 << 24 else b"\x88" + length.to_bytes(8, "big")


def write_klvs(path, triplets, ber=short_ber, before=b""):
    with open(path, "wb") as f:
        f.write(before)
        for key, value in triplets:
            f.write(key + ber(len(value)) + value)


def read_klvs(path):
    with open(path, "rb") as f:
        return klvs(f.read())[0]


def strays(path, offset):
    """The runs of stray bytes after the file's first offset bytes."""
    with open(path, "rb") as f:
        return klvs(f.read()[offset:])[1:]


def is_video(key):
    return key.startswith(ESSENCE_ELEMENT) and key[12] == 0x15


def is_audio(key):
    return key.startswith(ESSENCE_ELEMENT) and key[12] == 0x16


def is_system_item(key):
    """The generic container's system item: its metadata pack and set."""
    return key[4:5] == b"\x02" and key[8:12] == ESSENCE_ELEMENT[8:12]


def clip_wrapped(source_path, path):
    """The video's elements made one element, where the first stood, and
    the audio's one after it; the system items dropped."""
    triplets, out = read_klvs(source_path), []
    video = b"".join(value for key, value in triplets if is_video(key))
    audio = b"".join(value for key, value in triplets if is_audio(key))
    audio_key = next(key for key, _ in triplets if is_audio(key))
    for key, value in triplets:
        if is_video(key) and video:
            out += [(key, video), (audio_key, audio)]
            video = b""
        elif not is_video(key) and not is_audio(key) and not is_system_item(key):
            out.append((key, value))
    write_klvs(path, out)


def with_run_in(source_path, path):
    with open(source_path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write((b"run-in " + MPEG_HEADERS * 100)[:4000] + data)


def with_long_lengths(source_path, path):
    write_klvs(path, read_klvs(source_path), ber=lambda length: b"\x88" + length.to_bytes(8, "big"))


def with_fill(source_path, path):
    out = []
    for triplet in read_klvs(source_path):
        out += [triplet, (FILL_KEY, MPEG_HEADERS)]
    write_klvs(path, out)


def partition_without_labels(value):
    """A partition pack with an empty essence container batch."""
    return value[:80] + (0).to_bytes(4, "big") + (16).to_bytes(4, "big")


def without_metadata(source_path, path, labels):
    """The header metadata sets taken out; with labels clear, the partition
    packs' essence container labels too."""
    out = []
    for key, value in read_klvs(source_path):
        if key.startswith(HEADER_SET):
            continue
        if not labels and key.startswith(PARTITION_PACK) and key[13] in (2, 3, 4):
            value = partition_without_labels(value)
        out.append((key, value))
    write_klvs(path, out)


def cut_in_element(source_path, path, fraction):
    """A copy cut off in the middle of a video element."""
    with open(source_path, "rb") as f:
        data = f.read()
    at = data.find(ESSENCE_ELEMENT + b"\x15", int(len(data) * fraction))
    with open(path, "wb") as f:
        f.write(data[:at + 1000])


# name: (source stream, track number, how it was chosen)
FILES = {}


def make_corpus(work):
    def at(name):
        return os.path.join(work, name)

    ff(*source(2), "-c:v", "mpeg2video", "-b:v", "1500k", "-flags", "+ilme+ildct", "-top", "1", "-f",
       "mpeg2video", at("interlaced.m2v"))
    mpeg2enc(at("pulldown.m2v"), 3, "-p")
    ff(*source(2), "-c:v", "mpeg2video", "-b:v", "1500k", "-f", "mpeg2video", at("progressive.m2v"))
    join(at("hybrid.m2v"), at("interlaced.m2v"), at("pulldown.m2v"), at("progressive.m2v"))
    ff(*source(2, "25", "720x608"), "-c:v", "mpeg2video", "-pix_fmt", "yuv422p", "-g", "1", "-bf", "0", "-b:v", "50M",
       "-minrate", "50M", "-maxrate", "50M", "-bufsize", "2000000", "-rc_init_occupancy", "2000000", "-flags",
       "+ilme+ildct", "-top", "1", "-f", "mpeg2video", at("imx50.m2v"))
    audio = ["-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-map", "0:v", "-map", "1:a", "-c:v", "copy",
             "-c:a", "pcm_s16le", "-shortest"]
    for name in ("interlaced", "pulldown", "hybrid"):
        ff("-i", at(name + ".m2v"), *audio, "-f", "mxf", at(name + ".mxf"))
        ff("-i", at(name + ".m2v"), "-c:v", "copy", "-f", "mxf_opatom", at(name + "-atom.mxf"))
    ff("-i", at("imx50.m2v"), *audio, "-d10_channelcount", "4", "-f", "mxf_d10", at("imx50.mxf"))
    clip_wrapped(at("hybrid.mxf"), at("hybrid-clip.mxf"))
    with_run_in(at("pulldown.mxf"), at("pulldown-run-in.mxf"))
    with_long_lengths(at("hybrid.mxf"), at("hybrid-long-lengths.mxf"))
    with_long_lengths(at("imx50.mxf"), at("imx50-long-lengths.mxf"))
    with_fill(at("interlaced.mxf"), at("interlaced-fill.mxf"))
    without_metadata(at("pulldown.mxf"), at("pulldown-no-metadata.mxf"), labels=True)
    without_metadata(at("pulldown.mxf"), at("pulldown-no-labels.mxf"), labels=False)
    without_metadata(at("imx50.mxf"), at("imx50-no-labels.mxf"), labels=False)
    cut_in_element(at("hybrid.mxf"), at("hybrid-cut.mxf"), 0.6)
    ff(*source(2), "-c:v", "mpeg2video", "-b:v", "1500k", "-bf", "2", "-f", "mxf", at("b-pictures.mxf"))
    counts = {name: expected_counts(at(stream)) for name, (stream, _, _) in FILES.items()}
    counts["hybrid-cut.mxf"] = expected_counts(at("hybrid-cut.mxf"))
    for stream in ("interlaced.m2v", "pulldown.m2v"):
        counts[stream] = expected_counts(at(stream))
    with open(at("counts.json"), "w") as f:
        json.dump(counts, f)


for stream in ("interlaced", "pulldown", "hybrid"):
    FILES[stream + ".mxf"] = (stream + ".m2v", GC_MPEG_PICTURE, "descriptor")
    FILES[stream + "-atom.mxf"] = (stream + ".m2v", GC_MPEG_PICTURE, "descriptor")
FILES.update({
    "imx50.mxf": ("imx50.m2v", D10_PICTURE, "descriptor"),
    "hybrid-clip.mxf": ("hybrid.m2v", GC_MPEG_PICTURE, "descriptor"),
    "pulldown-run-in.mxf": ("pulldown.m2v", GC_MPEG_PICTURE, "descriptor"),
    "hybrid-long-lengths.mxf": ("hybrid.m2v", GC_MPEG_PICTURE, "descriptor"),
    "imx50-long-lengths.mxf": ("imx50.m2v", D10_PICTURE, "descriptor"),
    "interlaced-fill.mxf": ("interlaced.m2v", GC_MPEG_PICTURE, "descriptor"),
    "pulldown-no-metadata.mxf": ("pulldown.m2v", GC_MPEG_PICTURE, "essence container label"),
    "pulldown-no-labels.mxf": ("pulldown.m2v", GC_MPEG_PICTURE, "sequence header"),
    "imx50-no-labels.mxf": ("imx50.m2v", D10_PICTURE, "sequence header"),
})


def corpus(cache):
    key = survey_ffmpeg.corpus_key_of((__file__, survey_ffmpeg.__file__, explain_ffmpeg.__file__),
                                      (["ffmpeg", "-version"], ["mplex", "--help"]))
    return survey_ffmpeg.cached_corpus(cache, key, make_corpus)


# Files whose pictures have the time of their element, each with the file
# ffprobe's times are taken from (which reads none of those rewritten here),
# and those without.
TIMED = {"interlaced.mxf": "interlaced.mxf", "pulldown.mxf": "pulldown.mxf", "hybrid.mxf": "hybrid.mxf",
         "imx50.mxf": "imx50.mxf", "pulldown-run-in.mxf": "pulldown.mxf", "hybrid-long-lengths.mxf": "hybrid.mxf",
         "imx50-long-lengths.mxf": "imx50.mxf", "interlaced-fill.mxf": "interlaced.mxf"}
UNTIMED = ("b-pictures.mxf", "interlaced-atom.mxf", "pulldown-atom.mxf", "hybrid-atom.mxf")


def check_element_times(tool, at):
    """Segments' pts_seconds against ffprobe's, where the file gives them;
    none elsewhere; --timecodes as on other containers."""
    for name, probed in TIMED.items():
        got = survey_ffmpeg.survey(tool, at(name))
        check(got["segments"] and got["segments"][0]["pts_seconds"] is not None, f"{name}: the first picture has no PTS")
        survey_ffmpeg.check_segment_pts(name, got, survey_ffmpeg.probed_pictures(at(probed))[0])
    for name in UNTIMED:
        got = survey_ffmpeg.survey(tool, at(name))
        given = [s["pts_seconds"] for s in got["segments"] if s["pts_seconds"] is not None]
        check(got["segments"] and not given, f"{name}: PTS {given}")
    check(survey_ffmpeg.survey(tool, at("b-pictures.mxf"))["counts"]["b_pictures"] > 0,
          "b-pictures.mxf: no B pictures counted")
    with tempfile.TemporaryDirectory() as folder:
        for name in ("hybrid.mxf", "imx50.mxf"):
            survey_ffmpeg.check_timecodes(tool, at(name), folder)


def main():
    cache, tool = survey_ffmpeg.suite_arguments(__doc__.split("\n\n")[1], ("ffmpeg", "mpeg2enc"))
    with corpus(cache) as work:
        def at(name):
            return os.path.join(work, name)

        with open(at("counts.json")) as f:
            counts = {name: tuple(value) for name, value in json.load(f).items()}
        film_pictures = counts["pulldown.m2v"][0]["pictures"]
        interlaced_pictures = counts["interlaced.m2v"][0]["pictures"]
        parts = survey_ffmpeg.hybrid_parts(interlaced_pictures, film_pictures)
        for name, (_, track, chosen_by) in FILES.items():
            got = survey_ffmpeg.check_counts(tool, at(name), "mxf", counts)
            check(got["video_stream"] == track, f"{name}: video stream {got['video_stream']}, not {track}")
            check(got["mxf_track_chosen_by"] == chosen_by,
                  f"{name}: chosen by {got['mxf_track_chosen_by']}, not {chosen_by}")
            resyncs, skipped = strays(at(name), got["container_offset"])
            check(got["resyncs"] == resyncs and got["skipped_bytes"] == skipped and not got["truncated"],
                  f"{name}: {got['resyncs']} resyncs, {got['skipped_bytes']} bytes skipped, truncated "
                  f"{got['truncated']}; {resyncs} runs of stray bytes, {skipped} bytes")
            if name.startswith("hybrid"):
                survey_ffmpeg.check_hybrid(got, name, parts)
        got = survey_ffmpeg.check_counts(tool, at("pulldown-run-in.mxf"), "mxf", counts)
        check(got["container_offset"] == 4000, f"pulldown-run-in.mxf: found at byte {got['container_offset']}")
        got = survey_ffmpeg.check_counts(tool, at("hybrid-cut.mxf"), "mxf", counts)
        check(got["truncated"], "hybrid-cut.mxf: not reported cut off")
        check_element_times(tool, at)
    sys.exit(checks.tally())


if __name__ == "__main__":
    main()
