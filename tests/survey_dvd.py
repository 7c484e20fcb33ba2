#!/usr/bin/python3
"""ravlo-check --survey on DVD titles, against lsdvd (libdvdread) and
ffmpeg's trace_headers, on a disc authored here with dvdauthor.

usage: survey_dvd.py [--corpus DIR] RAVLO_CHECK [EMULATOR...]

The disc: interlaced video (mpeg2enc -I 1) and soft-pulldown film
(mpeg2enc -p), multiplexed by mplex -f 8, in two title sets:

- title 1: the interlaced video (chapters at 0 and 2 s) then the film
  (chapters at 0 and 3 s): four chapters, two of each kind;
- title 2: the film in three cells, chapters at the first two, the last two
  cells made an angle block (their categories and the title's angle count
  patched): the first angle's cell is played, the second is not;
- title 3: the film with four chapters, in title set 2, whose title VOB is
  split into VTS_02_1.VOB and VTS_02_2.VOB between two video packs of one
  picture, so that the picture is cut by the file boundary (dvdauthor
  splits its VOBs only at 1 GiB);
- title 4: the interlaced video in four cells whose program chain plays
  them in the reverse of their stored order (its cell playback and cell
  position tables patched).

Each title's stream is written out by this script from lsdvd -Oy's cells
(their first and last sectors, in program-chain order, across the title
set's VOB files), and ffmpeg's trace_headers counts it: the survey's counts
of the title, and of each of its chapters (the stream of its cells alone),
equal those. The title's and each chapter's and cell's lengths, start
cells, sectors, angles, title set and its title number equal lsdvd's; its
JSON path is the folder (one that opens) with the number in "title". Also:
the two VOB files surveyed one by one count fewer pictures than their two
titles (the cut picture); the folder named by VIDEO_TS.IFO, by VTS_02_0.IFO
(its titles alone), by the disc's root and, with -r, by a tree holding it
(titles in place of the folder's IFO, BUP and VOB files, files of other
names in it, VTS_+1_0.IFO too, still surveyed) give the same records, and
their timecode files are named after the disc (the folder holding
VIDEO_TS) even when the VIDEO_TS folder is named "."; plain -r without
--survey still checks the files; a folder name that is not ASCII; and a
damaged IFO, a missing VOB file, a title set IFO with no title table and a
VTS_nn_0.IFO of a title set VIDEO_TS.IFO does not list give error records,
a folder whose VIDEO_TS.IFO is lost is read from its VIDEO_TS.BUP, and a
FIFO named VIDEO_TS.IFO is not opened. A title of 100 segments (tests/data/dvd
over an elementary stream made here) tells its chapters' time past the 64
listed. --resume completes a run stopped after some of the disc's titles,
and --shard puts each title in the shard of its name, "FOLDER: title N"; a
title that timed out keeps its path and title.

With --corpus, the disc and ffmpeg's counts of it are kept in DIR (the
build's tests pass the survey corpus's folder with -dvd after it), in a
folder named by a hash of this file, survey_ffmpeg.py, explain_ffmpeg.py and
the versions of ffmpeg, mjpegtools, dvdauthor and lsdvd.

Prints one line per failed check and `N passed, M failed`; exits 1 on a
failure, 77 (skipped) when a tool is missing, unless CI is `true`.
"""
import ast
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checks  # noqa: E402
import explain_ffmpeg  # noqa: E402
import mpeg_streams  # noqa: E402
import survey_ffmpeg  # noqa: E402
from checks import check  # noqa: E402
from survey_ffmpeg import expected_counts, ff, mplex, run, slashes  # noqa: E402

SECTOR = 2048
SIZE = "720x480"
TITLES = 4
ANGLE_TITLE = 2
SPLIT_TITLE = 3
REVERSED_TITLE = 4
OTHER_ANGLE_CELL = 3  # of the angle title, from 1


def mpeg2enc(path, seconds, *options, rate):
    y4m = path + ".y4m"
    ff(*survey_ffmpeg.source(seconds, rate, SIZE), "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe", y4m)
    with open(y4m, "rb") as raw:
        run("mpeg2enc", "-v", "0", "-f", "8", "-b", "2500", *options, "-o", path, stdin=raw)
    os.remove(y4m)


AUTHORING = """<dvdauthor dest="disc">
 <vmgm/>
 <titleset><titles><video format="ntsc"/>
  <pgc><vob file="video.vob" chapters="0,2"/><vob file="film.vob" chapters="0,3"/></pgc>
  <pgc><vob file="film2.vob"><cell start="0" end="2" chapter="1"/><cell start="2" end="4" chapter="1"/>
   <cell start="4" chapter="0"/></vob></pgc>
 </titles></titleset>
 <titleset><titles><video format="ntsc"/>
  <pgc><vob file="film3.vob" chapters="0,1.5,3,4.5"/></pgc>
  <pgc><vob file="video2.vob" chapters="0,1,2,3"/></pgc>
 </titles></titleset>
</dvdauthor>
"""


def be(data, at, size):
    return int.from_bytes(data[at:at + size], "big")


def program_chain(vts, number):
    """The byte offset of a title set IFO's program chain number (from 1)."""
    pgcit = be(vts, 0xCC, 4) * SECTOR
    return pgcit + be(vts, pgcit + 8 + 8 * (number - 1) + 4, 4)


def patch(path, change):
    """Changes an IFO and its backup alike."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    change(data)
    for name in (path, path[:-3] + "BUP"):
        with open(name, "wb") as f:
            f.write(data)


def make_angle_block(vts):
    pgc = program_chain(vts, 2)
    cells = pgc + be(vts, pgc + 0xE8, 2)
    vts[cells + 24 * 1] = (vts[cells + 24 * 1] & 0x0F) | 0x40 | 0x10  # first in an angle block
    vts[cells + 24 * 2] = (vts[cells + 24 * 2] & 0x0F) | 0xC0 | 0x10  # last in it


def set_angles(vmg):
    srpt = be(vmg, 0xC4, 4) * SECTOR
    vmg[srpt + 8 + 12 * (ANGLE_TITLE - 1) + 1] = 2


def reverse_cells(vts):
    pgc = program_chain(vts, 2)
    count = vts[pgc + 3]
    for table, size in ((pgc + be(vts, pgc + 0xE8, 2), 24), (pgc + be(vts, pgc + 0xEA, 2), 4)):
        entries = [vts[table + size * i:table + size * (i + 1)] for i in range(count)]
        vts[table:table + size * count] = b"".join(reversed(entries))


def lsdvd(disc):
    """lsdvd -x -Oy's record of the disc: its tracks (titles) by number."""
    output = subprocess.run(["lsdvd", "-x", "-Oy", disc], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            check=True).stdout.decode()
    return {track["ix"]: track for track in ast.literal_eval(output[output.index("{"):])["track"]}


def title_vobs(folder, title_set):
    names = [f"VTS_{title_set:02d}_{n}.VOB" for n in range(1, 10)]
    return [os.path.join(folder, name) for name in names if os.path.exists(os.path.join(folder, name))]


def sectors_of(folder, title_set, cells):
    """The bytes of the cells (lsdvd's first and last sectors), in order,
    from the title set's VOB files read as one."""
    data = b"".join(open(path, "rb").read() for path in title_vobs(folder, title_set))
    return b"".join(data[cell["first_sector"] * SECTOR:(cell["last_sector"] + 1) * SECTOR] for cell in cells)


def played_cells(number, track):
    return [cell for cell in track["cell"] if not (number == ANGLE_TITLE and cell["ix"] == OTHER_ANGLE_CELL)]


def chapter_cells(number, track, chapter):
    """A chapter's played cells: from its start cell to the next chapter's."""
    chapters = track["chapter"]
    end = chapters[chapter + 1]["startcell"] if chapter + 1 < len(chapters) else len(track["cell"]) + 1
    cells = [cell for cell in track["cell"] if chapters[chapter]["startcell"] <= cell["ix"] < end]
    return [cell for cell in cells if cell in played_cells(number, track)]


def split_point(data, first, last):
    """A sector between first and last whose pack and the one before are
    both video packets, and whose payload does not begin with a start code:
    a picture is cut there."""
    def video_payload(sector):
        pack = data[sector * SECTOR:(sector + 1) * SECTOR]
        at = 14 + (pack[13] & 7)
        if pack[at:at + 4] != b"\x00\x00\x01\xe0":
            return None
        return pack[at + 9 + pack[at + 8]:]

    for sector in range((first + last) // 2, last):
        payload = video_payload(sector)
        if video_payload(sector - 1) is not None and payload is not None and payload[:3] != b"\x00\x00\x01":
            return sector
    raise RuntimeError("no picture to cut")


def make_disc(work):
    def at(name):
        return os.path.join(work, name)

    mpeg2enc(at("video.m2v"), 4, "-I", "1", rate="30000/1001")
    mpeg2enc(at("film.m2v"), 6, "-p", rate="24000/1001")
    mplex(at("video.m2v"), at("video.vob"))
    mplex(at("film.m2v"), at("film.vob"))
    for copy, of in (("film2.vob", "film.vob"), ("film3.vob", "film.vob"), ("video2.vob", "video.vob")):
        shutil.copy(at(of), at(copy))
    with open(at("disc.xml"), "w") as f:
        f.write(AUTHORING)
    run("dvdauthor", "-x", at("disc.xml"), cwd=work, env={**os.environ, "VIDEO_FORMAT": "NTSC"})
    folder = at("disc/VIDEO_TS")
    patch(os.path.join(folder, "VTS_01_0.IFO"), make_angle_block)
    patch(os.path.join(folder, "VIDEO_TS.IFO"), set_angles)
    patch(os.path.join(folder, "VTS_02_0.IFO"), reverse_cells)
    tracks = lsdvd(at("disc"))
    # Title 3's VOB split in the middle of its second half.
    vob = os.path.join(folder, "VTS_02_1.VOB")
    with open(vob, "rb") as f:
        data = f.read()
    cells = tracks[SPLIT_TITLE]["cell"]
    split = split_point(data, cells[0]["first_sector"], cells[-1]["last_sector"])
    with open(vob, "wb") as f:
        f.write(data[:split * SECTOR])
    with open(os.path.join(folder, "VTS_02_2.VOB"), "wb") as f:
        f.write(data[split * SECTOR:])
    counts = {}
    for number, track in tracks.items():
        parts = {"title": played_cells(number, track)}
        for chapter in range(len(track["chapter"])):
            parts[f"chapter {chapter + 1}"] = chapter_cells(number, track, chapter)
        for part, part_cells in parts.items():
            stream = at(f"title{number}-{part.replace(' ', '')}.vob")
            with open(stream, "wb") as f:
                f.write(sectors_of(folder, track["vts"], part_cells))
            counts[f"{number} {part}"] = expected_counts(stream)
            os.remove(stream)
    for name in os.listdir(work):
        if name != "disc":
            os.remove(at(name))
    with open(at("counts.json"), "w") as f:
        json.dump({"split": split, "tracks": tracks, "counts": counts}, f)


def corpus(cache):
    key = survey_ffmpeg.corpus_key_of(
        (__file__, survey_ffmpeg.__file__, explain_ffmpeg.__file__),
        (["ffmpeg", "-version"], ["mplex", "--help"], ["dvdauthor", "-h"], ["lsdvd", "-V"]),
    )
    return survey_ffmpeg.cached_corpus(cache, key, make_disc)


def json_lines(tool, *arguments, status=0, cwd=None):
    """The tool's JSON Lines output, tried again when the program did not
    start at all (under a busy Wine); its exit status must be status, unless
    that is None."""
    command = [*tool, "--format", "json", *arguments]
    for _ in range(3):
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=cwd)
        if result.stdout:
            break
    check(status is None or result.returncode == status,
          f"{' '.join(arguments)}: exit status {result.returncode}, not {status}")
    return result.stdout.decode("utf-8").splitlines(keepends=True)


def records(tool, *arguments, status=0, cwd=None):
    """The tool's JSON records, as json_lines gives them."""
    return [json.loads(line) for line in json_lines(tool, *arguments, status=status, cwd=cwd)]


def check_counts(name, got, expected):
    counts, first = expected
    check(counts["pictures"] > 0, f"{name}: ffmpeg lists no pictures")
    for key, value in counts.items():
        check(got["counts"][key] == value, f"{name}: {key} {got['counts'][key]}, ffmpeg {value}")
    for key, value in (first or {}).items():
        check(got["first_sequence"][key] == value, f"{name}: first sequence {key}, ffmpeg {value}")


def check_title(record, folder, number, track, counts):
    name = f"title {number}"
    dvd = record["dvd"]
    # Its path the folder itself, one that opens; its number next to it.
    check(list(record)[:2] == ["path", "title"] and record["path"] == folder and record["title"] == number and
          os.path.isdir(record["path"]), f"{name}: path {record['path']!r}, title {record.get('title')}")
    for key, value in (("title", number), ("title_set", track["vts"]), ("title_in_set", track["ttn"]),
                       ("angles", track["angles"]), ("other_angles", track["angles"] > 1)):
        check(dvd[key] == value, f"{name}: {key} {dvd[key]}, lsdvd {value}")
    check(abs(dvd["playback_seconds"] - track["length"]) < 0.0005,
          f"{name}: length {dvd['playback_seconds']}, lsdvd {track['length']}")
    check(len(dvd["cells"]) == len(track["cell"]), f"{name}: {len(dvd['cells'])} cells, lsdvd {len(track['cell'])}")
    for got, cell in zip(dvd["cells"], track["cell"]):
        for key in ("first_sector", "last_sector"):
            check(got[key] == cell[key], f"{name} cell {cell['ix']}: {key} {got[key]}, lsdvd {cell[key]}")
        check(abs(got["playback_seconds"] - cell["length"]) < 0.0005,
              f"{name} cell {cell['ix']}: length {got['playback_seconds']}, lsdvd {cell['length']}")
        check(got["surveyed"] == (cell in played_cells(number, track)), f"{name} cell {cell['ix']}: surveyed")
    check(len(dvd["chapters"]) == len(track["chapter"]),
          f"{name}: {len(dvd['chapters'])} chapters, lsdvd {len(track['chapter'])}")
    check_counts(name, record["survey"], counts[f"{number} title"])
    pictures = 0
    for index, (got, chapter) in enumerate(zip(dvd["chapters"], track["chapter"])):
        label = f"{name} chapter {chapter['ix']}"
        check(got["first_cell"] == chapter["startcell"],
              f"{label}: first cell {got['first_cell']}, lsdvd {chapter['startcell']}")
        # lsdvd adds up every cell of a chapter, each angle's too: the first
        # angle's alone play.
        length = sum(cell["length"] for cell in chapter_cells(number, track, index))
        if number != ANGLE_TITLE:
            check(abs(length - chapter["length"]) < 0.0015, f"{label}: lsdvd's cells do not add up to its length")
        check(abs(got["playback_seconds"] - length) < 0.0015,
              f"{label}: length {got['playback_seconds']}, lsdvd {length}")
        expected = counts[f"{number} chapter {chapter['ix']}"][0]
        check(got["pictures"] == expected["pictures"], f"{label}: {got['pictures']} pictures, ffmpeg "
                                                       f"{expected['pictures']}")
        check(got["first_picture"] == pictures, f"{label}: first picture {got['first_picture']}, not {pictures}")
        pictures += got["pictures"]
    durations = sum(chapter["duration_seconds"] for chapter in dvd["chapters"])
    check(abs(durations - record["survey"]["duration_seconds"]) < 1e-6, f"{name}: chapters' durations do not add up")
    return dvd


def check_disc(tool, work, data):
    disc = os.path.join(work, "disc")
    folder = os.path.join(disc, "VIDEO_TS")
    tracks = {int(number): track for number, track in data["tracks"].items()}
    check(sorted(tracks) == list(range(1, TITLES + 1)), f"lsdvd lists titles {sorted(tracks)}")
    check(tracks[ANGLE_TITLE]["angles"] == 2, "lsdvd does not see the angle block's title with two angles")
    check(len(title_vobs(folder, 2)) == 2, "title set 2 is not in two VOB files")
    got = records(tool, "--survey", folder)
    check([(r["path"], r.get("title")) for r in got] == [(folder, n) for n in sorted(tracks)],
          f"titles: {[(r['path'], r.get('title')) for r in got]}")
    titles = {}
    for record in got:
        number = record["dvd"]["title"]
        titles[number] = record
        check_title(record, folder, number, tracks[number], data["counts"])
    # The interlaced chapters and the film ones.
    kinds = [max(c["shares"], key=c["shares"].get) for c in titles[1]["dvd"]["chapters"]]
    check(kinds == ["interlaced", "interlaced", "film", "film"], f"title 1's chapters: {kinds}")
    check(titles[1]["dvd"]["chapters"][0]["shares"]["interlaced"] == 100 and
          titles[1]["dvd"]["chapters"][3]["shares"]["film"] == 100, "title 1: a chapter not wholly of its kind")
    # Each title's verdict, by the rule: title 1's interlaced chapters last
    # seconds, title 2 is film throughout; with limits past the interlaced
    # chapters' length and share, title 1 is film too.
    verdicts = [titles[n]["survey"]["verdict"] for n in (1, 2)]
    check(verdicts == ["vfr", "film"], f"titles 1 and 2: verdicts {verdicts}")
    wide = records(tool, "--survey", "--verdict-run", "3600", "--verdict-share", "49", folder)
    check(wide[0]["survey"]["verdict"] == "film" and wide[0]["meaning"].count("; verdict film;") == 1,
          f"title 1 within wide limits: {wide[0]['meaning']}")
    # The reversed title: its first chapter is the stored last cell.
    cells = titles[REVERSED_TITLE]["dvd"]["cells"]
    check(cells[0]["first_sector"] > cells[-1]["first_sector"], "title 4: its cells play in stored order")
    # The split title set's files one by one lose the cut picture.
    split_pictures = sum(titles[n]["survey"]["counts"]["pictures"] for n in (SPLIT_TITLE, REVERSED_TITLE))
    file_pictures = sum(r["survey"]["counts"]["pictures"] for r in records(tool, "--survey", *title_vobs(folder, 2)))
    check(file_pictures < split_pictures, f"VTS_02_1.VOB and VTS_02_2.VOB count {file_pictures} pictures, "
                                          f"their titles {split_pictures}: no picture cut")
    text = subprocess.run([*tool, "--survey", "--explain", folder], stdout=subprocess.PIPE).stdout.decode()
    check(f"{folder}: title 2: 1 film 100.0 %" in text and "2 angles: the first surveyed" in text,
          "--explain: title 2's line")
    check("another angle, not surveyed" in text and "chapter 4: program 4, cells 4-4" in text,
          "--explain: cells and chapters")
    check_title_timecodes(tool, folder, titles)
    return titles


def check_title_timecodes(tool, folder, titles):
    """--timecodes on the folder: a file for each title, named by it and its
    disc (the folder that holds VIDEO_TS), with a line per frame of the
    title (its counts are ffmpeg's) and timestamps that increase, each
    segment's start among them."""
    with tempfile.TemporaryDirectory() as written:
        for record in records(tool, "--survey", "--timecodes", "v2", "--timecodes-dir", written, folder):
            number = record["dvd"]["title"]
            name = os.path.join(written, f"disc.title{number}.v2.timecodes.txt")
            if not check(record.get("timecodes") == name and os.path.isfile(name),
                         f"title {number}: timecodes {record.get('timecodes')}, not {name}"):
                continue
            with open(name) as f:
                lines = f.read().splitlines()
            counts = titles[number]["survey"]["counts"]
            frames = counts["frame_pictures"] + counts["field_pictures"] // 2
            stamps = [float(line) for line in lines[1:]]
            check(lines[:1] == ["# timestamp format v2"] and len(stamps) == frames,
                  f"title {number}: {len(stamps)} timestamps for {frames} frames")
            check(all(a < b for a, b in zip(stamps, stamps[1:])), f"title {number}: timestamps not increasing")
            for segment in record["survey"]["segments"]:
                check(any(abs(t - segment["start_seconds"] * 1000) < 1e-3 for t in stamps),
                      f"title {number}: no frame at the segment start {segment['start_seconds']} s")
        # Named from inside the folder, as "." or by its IFO: still the disc's name.
        for name in (".", "VIDEO_TS.IFO"):
            got = [r.get("timecodes") for r in records(tool, "--survey", "--timecodes", "v2", "--timecodes-dir",
                                                       written, name, cwd=folder)]
            check(got == [os.path.join(written, f"disc.title{n}.v2.timecodes.txt") for n in range(1, TITLES + 1)],
                  f"{name} in the folder: timecodes {got}")


def same_titles(name, got, titles, numbers):
    got_numbers = [r.get("dvd", {}).get("title") for r in got]
    if not check(got_numbers == numbers, f"{name}: titles {got_numbers}"):
        return
    for record in got:
        want = titles[record["dvd"]["title"]]
        check(record["survey"]["counts"] == want["survey"]["counts"] and record["dvd"]["chapters"] ==
              want["dvd"]["chapters"], f"{name}: title {record['dvd']['title']} differs from the folder's")


def check_names(tool, work, titles):
    disc = os.path.join(work, "disc")
    folder = os.path.join(disc, "VIDEO_TS")
    same_titles("VIDEO_TS.IFO", records(tool, "--survey", os.path.join(folder, "VIDEO_TS.IFO")), titles,
                [1, 2, 3, 4])
    same_titles("VTS_02_0.IFO", records(tool, "--survey", os.path.join(folder, "VTS_02_0.IFO")), titles, [3, 4])
    same_titles("the disc's root", records(tool, "--survey", disc), titles, [1, 2, 3, 4])
    with tempfile.TemporaryDirectory() as tree:
        copy = os.path.join(tree, "disc ü", "VIDEO_TS")
        shutil.copytree(folder, copy, copy_function=os.link)
        # Files of other names: VTS_+1_0.IFO is no title set's, though it holds one's IFO.
        with open(os.path.join(copy, "notes.txt"), "w") as f:
            f.write("not video")
        shutil.copy(os.path.join(copy, "VTS_01_0.IFO"), os.path.join(copy, "VTS_+1_0.IFO"))
        same_titles("a name not ASCII", records(tool, "--survey", copy), titles, [1, 2, 3, 4])
        got = records(tool, "--survey", "-r", tree)
        check([(slashes(r["path"]), r.get("title")) for r in got[:4]] == [(slashes(copy), n) for n in (1, 2, 3, 4)] and
              not any("title" in r for r in got[4:]) and
              sorted(slashes(r["path"]).rsplit("/", 1)[-1] for r in got[4:]) ==
              ["VTS_+1_0.IFO", "notes.txt"], f"-r: {[r['path'] for r in got]}")
        same_titles("-r", got[:4], titles, [1, 2, 3, 4])
        other = os.path.join(copy, "VTS_+1_0.IFO")
        got = [(r["path"], "dvd" in r) for r in records(tool, "--survey", other)]
        check(got == [(other, False)], f"VTS_+1_0.IFO: {got}")
        plain = records(tool, "-r", tree)
        check(len(plain) == len(os.listdir(copy)) and not any("title" in r or ": title" in r["path"] for r in plain),
              f"-r without --survey: {[r['path'] for r in plain]}")
        # Damage: each case in a copy of its own.
        cases = []
        for case, damage in (("vmg", lambda c: cut_file(os.path.join(c, "VIDEO_TS.IFO"), 300, bup=True)),
                             ("vts", lambda c: cut_file(os.path.join(c, "VTS_02_0.IFO"), 0xD0, bup=True)),
                             ("vob", lambda c: os.remove(os.path.join(c, "VTS_02_2.VOB"))),
                             ("lost", lambda c: os.remove(os.path.join(c, "VIDEO_TS.IFO"))),
                             ("unlisted", lambda c: shutil.copy(os.path.join(c, "VTS_02_0.IFO"),
                                                                os.path.join(c, "VTS_05_0.IFO")))):
            damaged = os.path.join(tree, case, "VIDEO_TS")
            shutil.copytree(folder, damaged)
            damage(damaged)
            cases.append((case, damaged))
        vmg = records(tool, "--survey", cases[0][1], status=1)
        check(len(vmg) == 1 and "VIDEO_TS.IFO: a table lies outside the IFO file" in vmg[0].get("error", ""),
              f"a cut VIDEO_TS.IFO: {vmg}")
        vts = records(tool, "--survey", cases[1][1], status=1)
        check([r.get("error", "") for r in vts][2:] == ["VTS_02_0.IFO: a table lies outside the IFO file"] * 2 and
              "dvd" in vts[0], f"a cut VTS_02_0.IFO: {[r.get('error') for r in vts]}")
        vob = records(tool, "--survey", cases[2][1], status=1)
        # A title that cannot be read is still that title of the folder.
        check(["dvd" in r for r in vob] == [True, True, False, False] and
              [(r["path"], r.get("title")) for r in vob] == [(cases[2][1], n) for n in (1, 2, 3, 4)] and
              all("lies past the end of the title set's 1 VOB file" in r["error"] for r in vob[2:]),
              f"a missing VOB file: {[r.get('error') for r in vob]}")
        same_titles("a lost VIDEO_TS.IFO, from its BUP", records(tool, "--survey", cases[3][1]), titles, [1, 2, 3, 4])
        unlisted = os.path.join(cases[4][1], "VTS_05_0.IFO")
        got = records(tool, "--survey", unlisted, status=1)
        check(got == [{"path": unlisted, "result": -1, "meaning": "unreadable",
                       "error": "VIDEO_TS.IFO lists no title of title set 5"}],
              f"a title set VIDEO_TS.IFO does not list: {got}")


def shard_of(name, shards):
    """The shard --shard puts a name in: FNV-1a 64 of its UTF-8 bytes, mod
    shards, plus 1."""
    hash = 0xcbf29ce484222325
    for byte in name.encode("utf-8"):
        hash = ((hash ^ byte) * 0x100000001b3) % 2**64
    return hash % shards + 1


def whole_records(text):
    """The lines of JSON Lines text that are whole JSON objects."""
    def record(line):
        try:
            return json.loads(line)
        except ValueError:
            return None

    return [r for r in map(record, text.splitlines()) if isinstance(r, dict)]


def old_form_line(line):
    """A title's JSON line as it was before "title": "FOLDER: title N" in
    path."""
    record = json.loads(line)
    old = {"path": f"{record.pop('path')}: title {record.pop('title')}", **record}
    return json.dumps(old, ensure_ascii=False, separators=(",", ":")) + "\n"


def check_selection(tool, work, tracks):
    """--resume and --shard over the disc's titles, one title a record: a
    run stopped after some titles' records (the next one cut off), resumed,
    surveys the titles left, and the records together are one whole run's;
    records of the form "FOLDER: title N" in path count as done too. Each
    shard holds the titles whose name "FOLDER: title N" hashes to it, and
    the shards together are the whole run."""
    folder = os.path.join(work, "disc", "VIDEO_TS")
    whole = json_lines(tool, "--survey", folder)
    numbers = sorted(tracks)
    if not check([json.loads(line).get("title") for line in whole] == numbers, f"resume: whole run {whole}"):
        return
    with tempfile.TemporaryDirectory() as scratch:
        earlier = os.path.join(scratch, "earlier.jsonl")
        for jobs in (["-j", "1"], ["--isolate", "-j", "3"]):
            for kept in range(len(whole) + 1):
                for old_form in (False, True) if kept == 2 else (False,):
                    done = whole[:kept]
                    if old_form:
                        done = [old_form_line(line) for line in done]
                    text = "".join(["not a record\n"] + done) + (whole[kept][:40] if kept < len(whole) else "")
                    with open(earlier, "w", encoding="utf-8") as f:
                        f.write(text)
                    got = "".join(json_lines(tool, *jobs, "--survey", "--resume", earlier, folder))
                    at = f"resume {' '.join(jobs)}, {kept} titles done{', in the old form' if old_form else ''}"
                    surveyed = whole_records(got)
                    check([r["title"] for r in surveyed] == numbers[kept:], f"{at}: surveyed {got!r}")
                    together = whole_records("".join(whole[:kept])) + surveyed
                    check(sorted(map(json.dumps, together)) == sorted(json.dumps(json.loads(line)) for line in whole),
                          f"{at}: not one whole run's records")
                    # Appended to the earlier output, it ends the cut line first.
                    check(len(whole_records(text + got)) == len(whole), f"{at}: a record joined to the cut line")
    together = []
    for shard in (1, 2, 3):
        got = records(tool, "--survey", "--shard", f"{shard}/3", folder)
        check(all(shard_of(f"{r['path']}: title {r['title']}", 3) == shard for r in got),
              f"shard {shard}/3: titles {[r['title'] for r in got]}")
        together += got
    # A title whose worker is ended at its time limit is still that title of
    # the folder. A limit under a nanosecond ends nearly every worker, but on
    # a busy machine one may answer before the limit is looked at: which
    # titles time out is not fixed, only that each record keeps its title.
    timed = records(tool, "--survey", "--isolate", "-j", "2", "--timeout", "0.0000000001", folder, status=None)
    check([(r["path"], r.get("title")) for r in timed] == [(folder, n) for n in numbers] and
          all(r["error"].startswith("timed out") for r in timed if "error" in r),
          f"timed out: {[(r['path'], r.get('title'), r.get('error')) for r in timed]}")
    check(sorted(r["title"] for r in together) == numbers and
          sorted(map(json.dumps, together)) == sorted(json.dumps(json.loads(line)) for line in whole),
          f"shards: titles {[r['title'] for r in together]}, not one whole run")


def check_fifo(tool):
    """A VIDEO_TS.IFO that is a FIFO is not opened: opening it would wait
    for a writer that never comes. (Linux only: Wine's FIFOs are not a
    Windows user's.)"""
    with tempfile.TemporaryDirectory() as tree:
        folder = os.path.join(tree, "VIDEO_TS")
        os.mkdir(folder)
        os.mkfifo(os.path.join(folder, "VIDEO_TS.IFO"))
        try:
            result = subprocess.run([*tool, "--survey", folder], stdout=subprocess.PIPE, timeout=20)
            check(result.stdout.decode() == f"{folder}: -1 VIDEO_TS.IFO: not a regular file\n",
                  f"a FIFO for VIDEO_TS.IFO: {result.stdout!r}")
        except subprocess.TimeoutExpired:
            check(False, "a FIFO for VIDEO_TS.IFO: the tool waits for its writer")


def check_unlisted(tool):
    """A title of more segments than are listed: the part of a chapter past
    the listed ones is told as such, not lost from its shares. The disc is
    the IFO files of tests/data/dvd with title 1's four cells patched to
    quarter a VOB of 100 alternating film and interlaced runs (1.5 s and
    1.33 s each), an elementary stream made here."""
    with tempfile.TemporaryDirectory() as tree:
        folder = os.path.join(tree, "VIDEO_TS")
        shutil.copytree(os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "dvd"), folder)
        interlaced = mpeg_streams.PICTURE_HEADERS + mpeg_streams.picture_coding_extension(False, False)
        video = mpeg_streams.START + (mpeg_streams.PULLDOWN * 30 + interlaced * 40) * 50
        video += bytes(-len(video) % SECTOR)
        with open(os.path.join(folder, "VTS_01_1.VOB"), "wb") as f:
            f.write(video)
        sectors = len(video) // SECTOR

        def quarter(vts):
            cells = program_chain(vts, 1) + be(vts, program_chain(vts, 1) + 0xE8, 2)
            for i in range(4):
                vts[cells + 24 * i + 8:cells + 24 * i + 12] = (sectors * i // 4).to_bytes(4, "big")
                vts[cells + 24 * i + 20:cells + 24 * i + 24] = (sectors * (i + 1) // 4 - 1).to_bytes(4, "big")

        patch(os.path.join(folder, "VTS_01_0.IFO"), quarter)
        got = [r for r in records(tool, "--survey", folder, status=1) if "dvd" in r]
        if not check(len(got) == 1 and got[0]["survey"]["segments_not_listed"] == 36,
                     f"100 segments: {[(r['path'], r.get('survey', {}).get('segments_not_listed')) for r in got]}"):
            return
        last = got[0]["survey"]["segments"][-1]
        listed_end = last["first_picture"] + last["pictures"]
        for number, chapter in enumerate(got[0]["dvd"]["chapters"], 1):
            unlisted = chapter.get("not_listed_share", 0)
            told = sum(chapter["shares"].values()) + unlisted
            past = chapter["first_picture"] >= listed_end
            check(abs(told - 100) < 1e-6 and (unlisted == 100 if past else True),
                  f"100 segments, chapter {number}: shares {chapter['shares']}, not listed {unlisted}")


def cut_file(path, size, bup):
    for name in (path, path[:-3] + "BUP") if bup else (path,):
        with open(name, "r+b") as f:
            f.truncate(size)


def main():
    cache, tool = survey_ffmpeg.suite_arguments(__doc__.split("\n\n")[1],
                                                ("ffmpeg", "mpeg2enc", "mplex", "dvdauthor", "lsdvd"))
    with corpus(cache) as work:
        with open(os.path.join(work, "counts.json")) as f:
            data = json.load(f)
        titles = check_disc(tool, work, data)
        check_names(tool, work, titles)
        check_selection(tool, work, {int(number) for number in data["tracks"]})
        check_unlisted(tool)
        if len(tool) == 1:
            check_fifo(tool)
    sys.exit(checks.tally())


if __name__ == "__main__":
    main()
