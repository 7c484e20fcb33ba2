#!/usr/bin/python3
"""ravlo-check --survey on AVI files made by ffmpeg, against ffmpeg's
trace_headers of the elementary streams they were made from; and the raw
scan of QuickTime files, which must count no picture that is not one.

usage: survey_avi.py [--corpus DIR] RAVLO_CHECK [EMULATOR...]

The corpus: survey_ffmpeg.py's interlaced (ffmpeg), soft-pulldown
(mpeg2enc -p) and hybrid (interlaced, soft pulldown, progressive)
elementary streams, each put by ffmpeg (-c:v copy) in an AVI with MP2 audio
and in one with PCM audio (a sine, whose samples hold picture start codes).
From each AVI with PCM audio this script writes, from ffmpeg's own chunks,
the two forms ffmpeg does not write: the movi chunks split between the RIFF
AVI chunk and a RIFF AVIX chunk after it (as OpenDML writes files over
1 GiB), and each video chunk with the audio after it in a LIST rec, with
JUNK chunks of odd size between. Every AVI's counts equal ffmpeg's of the
stream it was made from, exactly, with no resync; the hybrids keep their
three segments.

The same streams in QuickTime files with PCM audio (ffmpeg -f mov), read
raw by --read-raw as if no demuxer knew them: the record says that its
counts come from a raw scan, the picture start codes in the audio and the
sample tables are counted apart (there are some), and the pictures counted
are ffmpeg's exactly, each segment's first picture within one of the
video's packets by ffprobe.

With --corpus, the corpus and ffmpeg's counts are kept in DIR, in a folder
named by a hash of this file, survey_ffmpeg.py, explain_ffmpeg.py and the
versions of ffmpeg and mjpegtools.

Prints one line per failed check and `N passed, M failed`; exits 1 on a
failure, 77 (skipped) when a tool is missing, unless CI is `true`.
"""
import json
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checks  # noqa: E402
import explain_ffmpeg  # noqa: E402
import survey_ffmpeg  # noqa: E402
from checks import check  # noqa: E402
from survey_ffmpeg import expected_counts, ff  # noqa: E402

STREAMS = ("interlaced", "pulldown", "hybrid")
RAW_NOTE = "container not recognised: counts from a raw scan"
# The counts a raw scan must get right; sequence headers may also stand in a
# QuickTime file's sample description.
PICTURE_COUNTS = ("pictures", "frame_pictures", "field_pictures", "picture_coding_extensions",
                  "repeat_first_field", "progressive_frame", "top_field_first", "i_pictures", "p_pictures",
                  "b_pictures", "displayed_fields")


def chunk(chunk_id, payload):
    """A RIFF chunk, padded to even size."""
    return chunk_id + struct.pack("<I", len(payload)) + payload + b"\0" * (len(payload) % 2)


def chunks(data):
    """The (ID, payload) of each chunk in data, one after another."""
    at, found = 0, []
    while at + 8 <= len(data):
        size = struct.unpack_from("<I", data, at + 4)[0]
        found.append((data[at:at + 4], data[at + 8:at + 8 + size]))
        at += 8 + size + size % 2
    return found


def riff_parts(path):
    """An AVI file's header list and the chunks of its movi list."""
    with open(path, "rb") as f:
        data = f.read()
    form = next(payload for chunk_id, payload in chunks(data) if chunk_id == b"RIFF")
    header = movie = None
    for chunk_id, payload in chunks(form[4:]):
        if chunk_id == b"LIST" and payload[:4] == b"hdrl":
            header = chunk(chunk_id, payload)
        elif chunk_id == b"LIST" and payload[:4] == b"movi":
            movie = chunks(payload[4:])
    return header, movie


def write_extended(path, out):
    """The movi chunks split between RIFF AVI and RIFF AVIX, at a video chunk."""
    header, movie = riff_parts(path)
    video = [i for i, (chunk_id, _) in enumerate(movie) if chunk_id.endswith(b"dc")]
    half = video[len(video) // 2]
    first, rest = movie[:half], movie[half:]

    def movi(part):
        return chunk(b"LIST", b"movi" + b"".join(chunk(i, p) for i, p in part))

    with open(out, "wb") as f:
        f.write(chunk(b"RIFF", b"AVI " + header + movi(first)))
        f.write(chunk(b"RIFF", b"AVIX" + movi(rest)))


def write_rec_lists(path, out):
    """Each video chunk and the chunks after it in a LIST rec, JUNK between."""
    header, movie = riff_parts(path)
    groups = []
    for chunk_id, payload in movie:
        if chunk_id.endswith(b"dc") or not groups:
            groups.append(b"")
        groups[-1] += chunk(chunk_id, payload)
    body = b""
    for n, group in enumerate(groups):
        body += chunk(b"LIST", b"rec " + group)
        if n % 4 == 1:
            body += chunk(b"JUNK", b"\0" * (13 + n % 2))
    with open(out, "wb") as f:
        f.write(chunk(b"RIFF", b"AVI " + header + chunk(b"JUNK", b"\0" * 7) + chunk(b"LIST", b"movi" + body)))


def make_corpus(work):
    def at(name):
        return os.path.join(work, name)

    survey_ffmpeg.mpeg2enc(at("pulldown.m2v"), 3, "-p")
    ff(*survey_ffmpeg.source(2), "-c:v", "mpeg2video", "-b:v", "1500k", "-f", "mpeg2video", at("progressive.m2v"))
    ff(*survey_ffmpeg.source(2), "-c:v", "mpeg2video", "-b:v", "1500k", "-flags", "+ilme+ildct", "-top", "1",
       "-f", "mpeg2video", at("interlaced.m2v"))
    survey_ffmpeg.join(at("hybrid.m2v"), at("interlaced.m2v"), at("pulldown.m2v"), at("progressive.m2v"))
    counts = {}
    for name in STREAMS:
        source = at(name + ".m2v")
        for audio, out in (("mp2", name + "-mp2.avi"), ("pcm_s16le", name + "-pcm.avi"),
                           ("pcm_s16le", name + "-pcm.mov")):
            ff("-i", source, "-f", "lavfi", "-i", "sine=r=48000:f=440", "-map", "0:v", "-map", "1:a", "-shortest",
               "-c:v", "copy", "-c:a", audio, "-f", out.rsplit(".", 1)[1], at(out))
        write_extended(at(name + "-pcm.avi"), at(name + "-avix.avi"))
        write_rec_lists(at(name + "-pcm.avi"), at(name + "-rec.avi"))
        counts[name] = expected_counts(source)
    with open(at("counts.json"), "w") as f:
        json.dump(counts, f)


def corpus(cache):
    key = survey_ffmpeg.corpus_key_of((__file__, survey_ffmpeg.__file__, explain_ffmpeg.__file__),
                                      (["ffmpeg", "-version"], ["mplex", "--help"]))
    return survey_ffmpeg.cached_corpus(cache, key, make_corpus)


def video_packets(path):
    """The video packets' byte ranges in the file, by ffprobe."""
    output = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "packet=pos,size", "-of", "json", path], stdout=subprocess.PIPE, check=True).stdout
    return [(int(p["pos"]), int(p["pos"]) + int(p["size"])) for p in json.loads(output)["packets"]]


def check_raw(tool, path, counts):
    """A QuickTime file read raw: ffmpeg's pictures, no more."""
    name = os.path.basename(path)
    got = survey_ffmpeg.record(tool, path, "--read-raw")["survey"]
    for key in PICTURE_COUNTS:
        check(got["counts"][key] == counts[key], f"{name}: {key} {got['counts'][key]}, ffmpeg {counts[key]}")
    check(got["method"] == "raw", f"{name}: method {got['method']}, not raw")
    check(got["method_note"] == RAW_NOTE, f"{name}: method note {got['method_note']!r}")
    check(got["counts"]["unverified_pictures"] > 0, f"{name}: no picture code outside the video to pass over")
    packets = video_packets(path)
    for segment in got["segments"]:
        check(any(start <= segment["offset"] < end for start, end in packets),
              f"{name}: a segment's first picture at byte {segment['offset']}, in no video packet")
    return got


def main():
    cache, tool = survey_ffmpeg.suite_arguments(__doc__.split("\n\n")[1], ("ffmpeg", "ffprobe", "mpeg2enc", "mplex"))
    with corpus(cache) as work:
        with open(os.path.join(work, "counts.json")) as f:
            sources = json.load(f)
        parts = survey_ffmpeg.hybrid_parts(sources["interlaced"][0]["pictures"], sources["pulldown"][0]["pictures"])
        for name in STREAMS:
            made = [f"{name}-{kind}.avi" for kind in ("mp2", "pcm", "avix", "rec")]
            counts = {file: tuple(sources[name]) for file in made}
            for file in made:
                got = survey_ffmpeg.check_counts(tool, os.path.join(work, file), "avi", counts)
                check(got["resyncs"] == 0 and not got["truncated"],
                      f"{file}: {got['resyncs']} resyncs, truncated {got['truncated']}")
                check(got["method_note"] is None, f"{file}: method note {got['method_note']!r}")
                if name == "hybrid":
                    survey_ffmpeg.check_hybrid(got, file, parts)
            got = check_raw(tool, os.path.join(work, f"{name}-pcm.mov"), sources[name][0])
            if name == "hybrid":
                survey_ffmpeg.check_hybrid(got, f"{name}-pcm.mov", parts)
    sys.exit(checks.tally())


if __name__ == "__main__":
    main()
