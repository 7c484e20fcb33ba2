#!/usr/bin/python3
"""ravlo-check --survey on QuickTime MOV and MP4 files made by ffmpeg, against
ffmpeg's trace_headers of the elementary streams they were made from.

usage: survey_mov.py [--corpus DIR] RAVLO_CHECK [EMULATOR...]

The streams are survey_ffmpeg.py's: interlaced video (mpeg2enc -I 1), soft
pulldown film (mpeg2enc -p), the interlaced + film + progressive hybrid and
ffmpeg's MPEG-1. ffmpeg copies each into:

- -f mov with PCM audio (pcm_s16le), whose samples hold 00 00 01 00 by
  chance, and with MP2 audio; -f mp4; each with its moov after the mdat, as
  ffmpeg writes it; the hybrid also with -movflags +faststart (moov first)
  and frag_keyframe+empty_moov (a moof and mdat for each GOP);
- the hybrid MOV with its sample entry's m2v1 rewritten as XDCAM (xd5c,
  xdvb), IMX (mx5n) and HDV (hdv2) codes.

The survey's counts (method mov) equal trace_headers' of the source stream
exactly, and the hybrid's segments are its three parts in order. Also: a MOV
of the PCM audio alone, and the hybrid MOV with its entry rewritten as avc1,
give no picture and say there is no MPEG video track; read from standard
input, the faststart and fragmented files give the same counts, and a file
whose moov follows its mdat gives no picture and says why.

Times: each segment's pts_seconds is ffprobe's pts (with -ignore_editlist:
the media time, as the survey gives it) of the packet of its first picture,
on the survey's 90 kHz clock, in every file above, the fragmented one's from
its track runs; --timecodes on the hybrids passes survey_ffmpeg.py's checks.

Prints one line per failed check and `N passed, M failed`; exits 1 on a
failure, 77 (skipped) when a tool is missing, unless CI is `true`.
"""
import json
import math
import os
import subprocess
import sys
import tempfile
from fractions import Fraction

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checks  # noqa: E402
import explain_ffmpeg  # noqa: E402
import survey_ffmpeg  # noqa: E402
from checks import check  # noqa: E402
from survey_ffmpeg import expected_counts, ff, source  # noqa: E402

SOURCES = ("video.m2v", "pulldown.m2v", "hybrid.m2v", "mpeg1.m1v")
SINE = ("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000")

# Each file and the stream it was made from.
MADE = {
    "video-pcm.mov": "video.m2v",
    "pulldown-pcm.mov": "pulldown.m2v",
    "hybrid-pcm.mov": "hybrid.m2v",
    "hybrid-mp2.mov": "hybrid.m2v",
    "video.mp4": "video.m2v",
    "hybrid.mp4": "hybrid.m2v",
    "mpeg1.mp4": "mpeg1.m1v",
    "mpeg1.mov": "mpeg1.m1v",
    "hybrid-faststart.mov": "hybrid.m2v",
    "hybrid-faststart.mp4": "hybrid.m2v",
    "hybrid-fragmented.mp4": "hybrid.m2v",
    **{f"hybrid-{code}.mov": "hybrid.m2v" for code in ("xd5c", "xdvb", "mx5n", "hdv2")},
}
READ_FROM_STDIN = ("hybrid-faststart.mov", "hybrid-faststart.mp4", "hybrid-fragmented.mp4")


def mux(at, stream, name, audio=None, *options):
    """stream copied into name, with audio of this codec from a sine wave."""
    inputs = ["-fflags", "+genpts", "-i", at(stream)]
    if audio:
        inputs += [*SINE, "-shortest", "-map", "0:v", "-map", "1:a", "-c:a", audio]
    fmt = "mp4" if name.endswith(".mp4") else "mov"
    ff(*inputs, "-c:v", "copy", *options, "-f", fmt, at(name))


def rewrite_entry(path, out, code):
    """The MOV with its video sample entry's type changed."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    at = data.find(b"m2v1")
    assert at > 0 and data.find(b"m2v1", at + 1) < 0, "one m2v1 entry"
    data[at:at + 4] = code.encode()
    with open(out, "wb") as f:
        f.write(data)


def make_corpus(work):
    def at(name):
        return os.path.join(work, name)

    survey_ffmpeg.mpeg2enc(at("pulldown.m2v"), 3, "-p")
    survey_ffmpeg.mpeg2enc(at("video.m2v"), 2, "-I", "1", rate=survey_ffmpeg.RATE)
    ff(*source(2), "-c:v", "mpeg2video", "-b:v", "1500k", "-flags", "+ilme+ildct", "-top", "1", "-f",
       "mpeg2video", at("interlaced.m2v"))
    ff(*source(2), "-c:v", "mpeg2video", "-b:v", "1500k", "-f", "mpeg2video", at("progressive.m2v"))
    ff(*source(2), "-c:v", "mpeg1video", "-b:v", "1500k", "-f", "mpeg1video", at("mpeg1.m1v"))
    survey_ffmpeg.join(at("hybrid.m2v"), at("interlaced.m2v"), at("pulldown.m2v"), at("progressive.m2v"))
    for name in ("video-pcm.mov", "pulldown-pcm.mov", "hybrid-pcm.mov"):
        mux(at, MADE[name], name, "pcm_s16le")
    mux(at, "hybrid.m2v", "hybrid-mp2.mov", "mp2")
    for name in ("video.mp4", "hybrid.mp4", "mpeg1.mp4", "mpeg1.mov"):
        mux(at, MADE[name], name)
    mux(at, "hybrid.m2v", "hybrid-faststart.mov", "pcm_s16le", "-movflags", "+faststart")
    mux(at, "hybrid.m2v", "hybrid-faststart.mp4", "mp2", "-movflags", "+faststart")
    mux(at, "hybrid.m2v", "hybrid-fragmented.mp4", "mp2", "-movflags", "frag_keyframe+empty_moov")
    for code in ("xd5c", "xdvb", "mx5n", "hdv2", "avc1"):
        rewrite_entry(at("hybrid-pcm.mov"), at(f"hybrid-{code}.mov"), code)
    ff(*SINE, "-t", "3", "-c:a", "pcm_s16le", "-f", "mov", at("audio-only.mov"))
    with open(at("counts.json"), "w") as f:
        json.dump({name: expected_counts(at(name)) for name in SOURCES}, f)


def corpus(cache):
    key = survey_ffmpeg.corpus_key_of((__file__, survey_ffmpeg.__file__, explain_ffmpeg.__file__),
                                      (["ffmpeg", "-version"], ["mplex", "--help"]))
    return survey_ffmpeg.cached_corpus(cache, key, make_corpus)


def survey_of_stdin(tool, path):
    with open(path, "rb") as f:
        result = subprocess.run([*tool, "--survey", "--format", "json", "-"], stdin=f, stdout=subprocess.PIPE)
    return json.loads(result.stdout)["survey"]


def check_same_counts(got, name, counts):
    check(got["method"] == "mov", f"{name}: method {got['method']}, not mov")
    for key, value in counts.items():
        check(got["counts"][key] == value, f"{name}: {key} {got['counts'][key]}, ffmpeg {value}")


def media_packets(path):
    """ffprobe's pts and dts of the first video stream's packets in coding
    order, in seconds on the 90 kHz clock (to the nearest tick, halves up;
    None where ffprobe has none): the media times, edit lists not applied."""
    out = subprocess.run(["ffprobe", "-v", "error", "-ignore_editlist", "1", "-select_streams", "v:0",
                          "-show_entries", "stream=time_base:packet=pts,dts", "-of", "json", path],
                         stdout=subprocess.PIPE, check=True).stdout
    probed = json.loads(out)
    numerator, denominator = map(int, probed["streams"][0]["time_base"].split("/"))

    def seconds(value):
        return None if value is None else math.floor(Fraction(int(value) * 90000 * numerator, denominator) +
                                                     Fraction(1, 2)) / 90000

    return [(seconds(p.get("pts")), seconds(p.get("dts"))) for p in probed["packets"]]


def check_media_times(tool, at):
    """Each file's segments' pts_seconds against ffprobe's media times, the
    first segment's given; --timecodes on the hybrids as on other containers."""
    for name in MADE:
        got = survey_ffmpeg.survey(tool, at(name))
        check(got["segments"] and got["segments"][0]["pts_seconds"] is not None, f"{name}: the first picture has no PTS")
        survey_ffmpeg.check_segment_pts(name, got, media_packets(at(name)))
    with tempfile.TemporaryDirectory() as folder:
        for name in ("hybrid-pcm.mov", "hybrid-faststart.mp4", "hybrid-fragmented.mp4"):
            survey_ffmpeg.check_timecodes(tool, at(name), folder)


def main():
    cache, tool = survey_ffmpeg.suite_arguments(__doc__.split("\n\n")[1], ("ffmpeg", "mpeg2enc"))
    with corpus(cache) as work:
        def at(name):
            return os.path.join(work, name)

        with open(at("counts.json")) as f:
            counts = {name: tuple(value) for name, value in json.load(f).items()}
        # survey_ffmpeg's checks, each file counted as the stream it was made from.
        by_file = {name: counts[stream] for name, stream in MADE.items()}
        film_pictures = counts["pulldown.m2v"][0]["pictures"]
        interlaced_pictures = expected_counts(at("interlaced.m2v"))[0]["pictures"]
        parts = survey_ffmpeg.hybrid_parts(interlaced_pictures, film_pictures)
        for name, stream in MADE.items():
            got = survey_ffmpeg.check_counts(tool, at(name), "mov", by_file)
            check(not got["truncated"], f"{name}: said to be cut off")
            check(got["video_stream"] == 1, f"{name}: video track {got['video_stream']}, not 1")
            if stream == "hybrid.m2v":
                survey_ffmpeg.check_hybrid(got, name, parts)
        for name in ("audio-only.mov", "hybrid-avc1.mov"):
            got = survey_ffmpeg.survey(tool, at(name))
            check(got["method"] == "mov" and got["counts"]["pictures"] == 0,
                  f"{name}: {got['method']}, {got['counts']['pictures']} pictures")
            check("no MPEG-1 or MPEG-2 video track" in (got["nothing_found"] or ""),
                  f"{name}: nothing found says {got['nothing_found']}")
        for name in READ_FROM_STDIN:
            check_same_counts(survey_of_stdin(tool, at(name)), f"{name} on standard input", by_file[name][0])
        got = survey_of_stdin(tool, at("hybrid-pcm.mov"))
        check(got["method"] == "mov" and got["counts"]["pictures"] == 0,
              f"hybrid-pcm.mov on standard input: {got['counts']['pictures']} pictures")
        check("sample tables come after its samples" in (got["nothing_found"] or ""),
              f"hybrid-pcm.mov on standard input: nothing found says {got['nothing_found']}")
        check_media_times(tool, at)
    sys.exit(checks.tally())


if __name__ == "__main__":
    main()
