#!/usr/bin/python3
"""ravlo-check --survey --titles-dir on survey_dvd's disc (dvdauthor's, its
titles with chapters: two title sets, an angle block, a VOB split inside a
picture, cells played in reverse), against the cells' sectors, mkvmerge,
ffmpeg and lsdvd.

usage: survey_dvd_titles.py [--corpus DIR] RAVLO_CHECK [EMULATOR...]

Each title's DISC.titleN.mpg is the bytes of its played cells, cut from the
title set's VOB files by lsdvd -Oy's first and last sectors, in playing
order; muxed by mkvmerge with the title's v2 timecode file and its
DISC.titleN.chapters.txt, it lasts as long as ffmpeg's trace_headers counts
the title's displayed fields (within a frame), and its chapters are lsdvd's,
each starting where lsdvd's played cells before it add up to (within a
frame). The disc's files are named after its folder (the one holding
VIDEO_TS in any case, or one of the disc's files named otherwise), the
timecode files too; its image (genisoimage -dvd-video) gives the same files,
in worker processes too (--isolate). A title file named on the command line
is a usage error and left as it was; a list's entry that is one gets an
error record, the title's files taking the next number; a walk over a tree
holding the folder passes over them; a file of an earlier run is written
over. On Linux, a file size limit below a title's size makes its record an
error and leaves no part of its file.

--corpus DIR is survey_dvd's (the disc is its).

Prints one line per failed check and `N passed, M failed`; exits 1 on a
failure, 77 (skipped) when a tool is missing, unless CI is `true`.
"""
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checks  # noqa: E402
import survey_dvd  # noqa: E402
import survey_dvd_image  # noqa: E402
import survey_ffmpeg  # noqa: E402
from checks import check  # noqa: E402
from survey_dvd import TITLES, played_cells, records, sectors_of  # noqa: E402

FRAME = 1001 / 30000  # the disc is NTSC's
DISC = "disc"
LIMIT = 1 << 20  # bytes: title 1's stream is larger, the others smaller


def title_files(folder, number):
    base = os.path.join(folder, f"{DISC}.title{number}")
    return base + ".mpg", base + ".chapters.txt", base + ".v2.timecodes.txt"


def lsdvd_chapter_starts(number, track):
    """Where each chapter starts: lsdvd's lengths of the played cells
    before its start cell, added up."""
    played = played_cells(number, track)
    return [sum(cell["length"] for cell in played if cell["ix"] < chapter["startcell"])
            for chapter in track["chapter"]]


def simple_chapters(text):
    """The start times, in seconds, of mkvextract's simple chapters."""
    starts = []
    for line in text.splitlines():
        key, _, value = line.partition("=")
        if key.startswith("CHAPTER") and not key.endswith("NAME"):
            hours, minutes, seconds = value.split(":")
            starts.append(int(hours) * 3600 + int(minutes) * 60 + float(seconds))
    return starts


def check_muxed(work, number, track, counts):
    """The title's files muxed by mkvmerge, read back by mkvmerge -J and
    mkvextract. The video alone: the disc's audio lasts past it."""
    stream, chapters, timecodes = title_files(work, number)
    mkv = os.path.join(work, f"t{number}.mkv")
    # 1: warnings only (audio frames cut between cells, not muxed).
    made = subprocess.run(["mkvmerge", "-q", "--no-audio", "--timestamps", f"0:{timecodes}", "--chapters", chapters,
                           "-o", mkv, stream], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if not check(made.returncode in (0, 1) and os.path.isfile(mkv),
                 f"title {number}: mkvmerge: {made.stdout.decode()[-300:]}"):
        return
    info = json.loads(subprocess.run(["mkvmerge", "-J", mkv], stdout=subprocess.PIPE, check=True).stdout)
    seconds = info["container"]["properties"]["duration"] / 1e9
    fields = counts[f"{number} title"][0]["displayed_fields"]
    check(abs(seconds - fields * FRAME / 2) <= FRAME,
          f"title {number}: muxed {seconds:.3f} s, ffmpeg's {fields} fields {fields * FRAME / 2:.3f} s")
    text = subprocess.run(["mkvextract", mkv, "chapters", "-s", "-"], stdout=subprocess.PIPE, check=True).stdout
    got = simple_chapters(text.decode())
    want = lsdvd_chapter_starts(number, track)
    check(len(got) == len(want) and all(abs(a - b) <= FRAME for a, b in zip(got, want)),
          f"title {number}: chapters at {got}, lsdvd's at {want}")
    os.remove(mkv)


def check_titles(tool, work, data):
    folder = os.path.join(work, DISC, "VIDEO_TS")
    tracks = {int(number): track for number, track in data["tracks"].items()}
    with tempfile.TemporaryDirectory() as written:
        got = records(tool, "--survey", "--timecodes", "v2", "--timecodes-dir", written, "--titles-dir", written,
                      folder)
        check([r.get("dvd", {}).get("title") for r in got] == list(range(1, TITLES + 1)),
              f"titles: {[r['path'] for r in got]}")
        for record in got:
            number = record["dvd"]["title"]
            track = tracks[number]
            stream, _, timecodes = title_files(written, number)
            if not check(record.get("title_stream") == stream and record.get("timecodes") == timecodes and
                         os.path.isfile(stream), f"title {number}: stream {record.get('title_stream')}, "
                                                 f"timecodes {record.get('timecodes')}"):
                continue
            with open(stream, "rb") as f:
                check(f.read() == sectors_of(folder, track["vts"], played_cells(number, track)),
                      f"title {number}: {stream} is not its cells' sectors in playing order")
            check_muxed(written, number, track, data["counts"])
        check(not [n for n in os.listdir(written) if n.endswith(".tmp")], f"left: {os.listdir(written)}")
        check_image(tool, work, written)
        check_taken(tool, folder, written)
        check_walk(tool, written)
        check_disc_names(tool, folder)
        check_cut_short(tool, folder)
        if len(tool) == 1:
            check_size_limit(tool, folder, written)


def file_bytes(folder):
    return {name: open(os.path.join(folder, name), "rb").read() for name in sorted(os.listdir(folder))}


def check_image(tool, work, written):
    """The disc's image gives the folder's files, named alike, in worker
    processes too."""
    with tempfile.TemporaryDirectory() as tree:
        image = os.path.join(tree, f"{DISC}.iso")
        survey_dvd_image.make_image(os.path.join(work, DISC), image, "-dvd-video")
        from_image = os.path.join(tree, "titles")
        records(tool, "-j", "2", "--isolate", "--survey", "--timecodes", "v2", "--timecodes-dir", from_image,
                "--titles-dir", from_image, image)
        got, want = file_bytes(from_image), file_bytes(written)
        check(got == want, f"the image's files {sorted(got)} differ from the folder's {sorted(want)}")


def check_taken(tool, folder, written):
    """A title file named to check: refused on the command line, an error
    record in a list, the title then numbered; an earlier run's written
    over."""
    stream = title_files(written, 1)[0]
    with open(stream, "rb") as f:
        whole = f.read()
    run = subprocess.run([*tool, "--survey", "--titles-dir", written, folder, stream], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    check(run.returncode == 2 and f"--titles-dir: {stream} is named as this run's title files" in run.stderr.decode(),
          f"a title file on the command line: {run.returncode} {run.stderr.decode()!r}")
    with open(stream, "rb") as f:
        check(f.read() == whole, "a title file on the command line: written over")
    with tempfile.TemporaryDirectory() as listed:
        names = os.path.join(listed, "list")
        with open(names, "w") as f:
            f.write(f"{stream}\n{folder}\n")
        got = records(tool, "--survey", "--titles-dir", written, "--files-from", names, status=1)
        check(got[0] == {"path": stream, "result": -1, "meaning": "unreadable",
                         "error": "is named as this run's title files in --titles-dir: not checked",
                         "title_stream": None}, f"a listed title file: {got[0]}")
        numbered = os.path.join(written, f"{DISC}.title1.2.mpg")
        check(got[1].get("title_stream") == numbered and os.path.isfile(numbered[:-4] + ".chapters.txt"),
              f"title 1 beside a listed title file: {got[1].get('title_stream')}")
        with open(numbered, "rb") as f:
            check(f.read() == whole, f"{numbered}: not title 1's stream")
        for name in (numbered, numbered[:-4] + ".chapters.txt"):
            os.remove(name)
    with open(stream, "wb") as f:
        f.write(b"an earlier run's")
    records(tool, "--survey", "--titles-dir", written, folder)
    with open(stream, "rb") as f:
        check(f.read() == whole, "an earlier run's title file: not written over")


def check_walk(tool, written):
    """A walk over a tree that holds the titles folder passes over its
    title files (and one a run cut short left); another .mpg there is
    surveyed."""
    with tempfile.TemporaryDirectory() as tree:
        inside = os.path.join(tree, "titles")
        os.mkdir(inside)
        files = file_bytes(written)
        for name, data in [*files.items(), (f"{DISC}.title1.mpg.tmp", b""), ("other.mpg", files[f"{DISC}.title1.mpg"])]:
            with open(os.path.join(inside, name), "wb") as f:
                f.write(data)
        got = records(tool, "--survey", "--titles-dir", inside, "-r", tree)
        paths = [survey_ffmpeg.slashes(r["path"]) for r in got]
        # The timecode files are no title files: surveyed, and no MPEG.
        want = sorted([os.path.join(inside, "other.mpg")] +
                      [os.path.join(inside, name) for name in files if name.endswith(".timecodes.txt")])
        check(sorted(paths) == want, f"-r over the titles folder: {paths}")


def check_cut_short(tool, folder):
    """Titles whose worker processes are ended at their time limit leave no
    file half written: the streams the records name are there, and no .tmp.
    (A title whose check finished as its time ran out may be there too.)"""
    for engine in (["--isolate"],):
        with tempfile.TemporaryDirectory() as written:
            got = records(tool, "--survey", *engine, "-j", "2", "--timeout", "0.001", "--titles-dir", written,
                          folder, status=None)
            named = sorted(os.path.basename(r["title_stream"]) for r in got if r.get("title_stream"))
            streams = sorted(n for n in os.listdir(written) if n.endswith(".mpg"))
            check(len(got) == TITLES and not [n for n in os.listdir(written) if n.endswith(".tmp")] and
                  set(named) <= set(streams),
                  f"{engine} titles cut short: left {sorted(os.listdir(written))}, named {named}")


def check_disc_names(tool, folder):
    """The disc's name: the folder holding VIDEO_TS (in any case), or a
    folder of the disc's files named otherwise, named or met in a walk."""
    with tempfile.TemporaryDirectory() as tree:
        for copy, disc in (("MYDISC/video_ts", "MYDISC"), ("files of a disc", "files of a disc")):
            shutil.copytree(folder, os.path.join(tree, copy), copy_function=os.link)
            written = os.path.join(tree, "tc")
            got = [r.get("timecodes") for r in records(tool, "--survey", "--timecodes", "v2", "--timecodes-dir",
                                                       written, os.path.join(tree, copy))]
            check(got == [os.path.join(written, f"{disc}.title{n}.v2.timecodes.txt") for n in range(1, TITLES + 1)],
                  f"{copy}: timecodes {got}")
        # Met two levels down a walk, whose names Windows holds in its
        # \\?\ form.
        shutil.copytree(folder, os.path.join(tree, "walked", "shelf", "WALKED", "VIDEO_TS"), copy_function=os.link)
        written = os.path.join(tree, "walked-tc")
        got = [survey_ffmpeg.slashes(r.get("timecodes") or "") for r in
               records(tool, "--survey", "-r", "--timecodes", "v2", "--timecodes-dir", written,
                       os.path.join(tree, "walked"))]
        check(got == [os.path.join(written, f"WALKED.title{n}.v2.timecodes.txt") for n in range(1, TITLES + 1)],
              f"a disc met in a walk: timecodes {got}")


def check_size_limit(tool, folder, written_whole):
    """A file size limit between title 1's size and the others'."""
    sizes = [os.path.getsize(title_files(written_whole, n)[0]) for n in range(1, TITLES + 1)]
    if not check(sizes[0] > LIMIT > max(sizes[1:]), f"the titles' sizes {sizes} do not suit the limit"):
        return
    with tempfile.TemporaryDirectory() as written:
        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT))

        result = subprocess.run([*tool, "--format", "json", "--survey", "--titles-dir", written, folder],
                                stdout=subprocess.PIPE, preexec_fn=limited)
        got = [json.loads(line) for line in result.stdout.decode().splitlines()]
        stream = title_files(written, 1)[0]
        check(result.returncode == 1 and got[0].get("error") == f"title cannot be written to {stream}: File too large",
              f"a file size limit: {got[:1]}")
        check(sorted(os.listdir(written)) ==
              sorted(os.path.basename(name) for n in range(2, TITLES + 1) for name in title_files(written, n)[:2]),
              f"a file size limit: {sorted(os.listdir(written))}")


def main():
    cache, tool = survey_ffmpeg.suite_arguments(
        __doc__.split("\n\n")[1],
        ("ffmpeg", "mpeg2enc", "mplex", "dvdauthor", "lsdvd", "genisoimage", "mkvmerge", "mkvextract"))
    with survey_dvd.corpus(cache) as work:
        with open(os.path.join(work, "counts.json")) as f:
            data = json.load(f)
        check_titles(tool, work, data)
    sys.exit(checks.tally())


if __name__ == "__main__":
    main()
