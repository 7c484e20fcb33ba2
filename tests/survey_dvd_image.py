#!/usr/bin/python3
"""ravlo-check --survey on DVD-Video disc images: survey_dvd's disc made an
ISO 9660 image by genisoimage -dvd-video (with its UDF bridge), against the
disc's folder and lsdvd, which reads the image itself.

usage: survey_dvd_image.py [--corpus DIR] RAVLO_CHECK [EMULATOR...]

The image, named as given, in upper case and met in a walk with -r, gives
the folder's title records (counts, chapters, cells), each with the image as
its path (a file that opens) and its number in "title", and lsdvd -Oy of the
image agrees on its titles, their chapters and lengths; their timecode files
are named after the image, without its extension. Without --survey the image
is checked as one file; an image of a disc without VIDEO_TS, and a file
named .iso that is no image, are surveyed as files. An image of UDF alone,
a damaged VIDEO_TS directory record and an image cut short in a title set's
VOB give their error records (the other title set's titles still surveyed).

--corpus DIR is survey_dvd's (the disc is its).

Prints one line per failed check and `N passed, M failed`; exits 1 on a
failure, 77 (skipped) when a tool is missing, unless CI is `true`.
"""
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
from survey_dvd import SECTOR, TITLES, ANGLE_TITLE, records  # noqa: E402
from survey_ffmpeg import slashes  # noqa: E402


def make_image(folder, image, *options):
    subprocess.run(["genisoimage", "-quiet", *options, "-o", image, folder], check=True)


def le(data, at, size):
    return int.from_bytes(data[at:at + size], "little")


def directory_records(image, sector, size):
    """(offset in the image, identifier, extent, size) of each record of a
    directory, as ISO 9660 lays them out."""
    found, at = [], 0
    while at < size:
        offset = sector * SECTOR + at
        length = image[offset]
        if length == 0:
            at = (at // SECTOR + 1) * SECTOR
            continue
        name = bytes(image[offset + 33:offset + 33 + image[offset + 32]])
        found.append((offset, name, le(image, offset + 2, 4), le(image, offset + 10, 4)))
        at += length
    return found


def video_ts_records(image):
    root = 16 * SECTOR + 156
    for _, name, sector, size in directory_records(image, le(image, root + 2, 4), le(image, root + 10, 4)):
        if name == b"VIDEO_TS":
            return directory_records(image, sector, size)
    raise RuntimeError("no VIDEO_TS in the image")


def without_folder(record):
    dvd = dict(record["dvd"])
    del dvd["folder"]
    return {"survey": record["survey"], "dvd": dvd}


def same_as_folder(label, got, image, folder_titles, numbers=tuple(range(1, TITLES + 1))):
    paths = [(slashes(r["path"]), r.get("title")) for r in got]
    if not check(paths == [(image, n) for n in numbers], f"{label}: {paths}"):
        return
    for record in got:
        check(list(record)[:2] == ["path", "title"] and os.path.isfile(slashes(record["path"])),
              f"{label}: title {record['title']}: fields {list(record)[:2]}, path {record['path']!r}")
        want = folder_titles[record["dvd"]["title"]]
        check(slashes(record["dvd"]["folder"]) == image, f"{label}: folder {record['dvd']['folder']}")
        check(without_folder(record) == without_folder(want),
              f"{label}: title {record['dvd']['title']} differs from the folder's")


def check_lsdvd(image, got):
    """lsdvd reads the image: its titles, chapters and lengths are the
    survey's."""
    tracks = survey_dvd.lsdvd(image)
    check(sorted(tracks) == [r["dvd"]["title"] for r in got], f"lsdvd on the image lists titles {sorted(tracks)}")
    for record in got:
        dvd, track = record["dvd"], tracks.get(record["dvd"]["title"], {"chapter": [], "length": -1})
        name = f"image title {dvd['title']}"
        check(abs(dvd["playback_seconds"] - track["length"]) < 0.0005,
              f"{name}: length {dvd['playback_seconds']}, lsdvd {track['length']}")
        check(len(dvd["chapters"]) == len(track["chapter"]),
              f"{name}: {len(dvd['chapters'])} chapters, lsdvd {len(track['chapter'])}")
        # lsdvd's chapter lengths add up every angle's cells.
        if dvd["title"] != ANGLE_TITLE:
            for got_chapter, chapter in zip(dvd["chapters"], track["chapter"]):
                check(abs(got_chapter["playback_seconds"] - chapter["length"]) < 0.0015,
                      f"{name} chapter {chapter['ix']}: length {got_chapter['playback_seconds']}, "
                      f"lsdvd {chapter['length']}")


def check_image(tool, work):
    disc = os.path.join(work, "disc")
    folder_titles = {r["dvd"]["title"]: r for r in records(tool, "--survey", os.path.join(disc, "VIDEO_TS"))}
    with tempfile.TemporaryDirectory() as tree:
        image = os.path.join(tree, "disc.iso")
        make_image(disc, image, "-dvd-video")
        got = records(tool, "--survey", image)
        same_as_folder("the image", got, image, folder_titles)
        check_lsdvd(image, got)
        upper = os.path.join(tree, "DISC.ISO")
        os.link(image, upper)
        same_as_folder("named .ISO", records(tool, "--survey", upper), upper, folder_titles)
        os.remove(upper)
        # Checked as one file without --survey.
        plain = records(tool, image)
        check([r["path"] for r in plain] == [image] and "dvd" not in plain[0], f"without --survey: {plain}")
        with tempfile.TemporaryDirectory() as written:
            names = [r.get("timecodes") for r in records(tool, "--survey", "--timecodes", "v2", "--timecodes-dir",
                                                         written, image)]
            check(names == [os.path.join(written, f"disc.title{n}.v2.timecodes.txt")
                            for n in range(1, TITLES + 1)], f"the image's timecode files: {names}")
        # In a walk: its titles in its place, beside other files.
        with open(os.path.join(tree, "notes.txt"), "w") as f:
            f.write("not video")
        walked = records(tool, "--survey", "-r", tree)
        same_as_folder("-r", walked[:TITLES], image, folder_titles)
        check([slashes(r["path"]) for r in walked[TITLES:]] == [os.path.join(tree, "notes.txt")],
              f"-r: {[r['path'] for r in walked]}")
        check_other_images(tool, tree, disc, image)
        check_damaged(tool, tree, image, folder_titles)


def check_other_images(tool, tree, disc, image):
    """Images that are no DVD-Video image's: surveyed as files."""
    data_disc = os.path.join(tree, "data")
    os.mkdir(data_disc)
    shutil.copy(os.path.join(disc, "VIDEO_TS", "VTS_01_1.VOB"), os.path.join(data_disc, "MOVIE.VOB"))
    data = os.path.join(tree, "data.iso")
    make_image(data_disc, data)
    not_image = os.path.join(tree, "video.iso")
    shutil.copy(os.path.join(disc, "VIDEO_TS", "VTS_01_1.VOB"), not_image)
    for name in (data, not_image):
        got = records(tool, "--survey", name)
        check([r["path"] for r in got] == [name] and "dvd" not in got[0] and got[0]["survey"]["counts"]["pictures"],
              f"{os.path.basename(name)}: {[(r['path'], r.get('error')) for r in got]}")


def write_changed(image, name, change):
    with open(image, "rb") as f:
        data = bytearray(f.read())
    data = change(data)
    with open(name, "wb") as f:
        f.write(data)
    return name


def check_damaged(tool, tree, image, folder_titles):
    def udf_only(data):
        for i, identifier in enumerate((b"BEA01", b"NSR02", b"TEA01")):
            data[(16 + i) * SECTOR:(17 + i) * SECTOR] = b"\0" + identifier + b"\1" + bytes(SECTOR - 7)
        return data

    def damaged_record(data):
        offset = next(r[0] for r in video_ts_records(data) if r[1].startswith(b"VTS_01_0.IFO"))
        data[offset + 32] = 250  # its identifier past its record
        return data

    def cut(data):
        vob = next(r for r in video_ts_records(data) if r[1].startswith(b"VTS_02_1.VOB"))
        return data[:vob[2] * SECTOR + vob[3] // 2]

    udf = write_changed(image, os.path.join(tree, "udf.iso"), udf_only)
    got = records(tool, "--survey", udf, status=1)
    check(got == [{"path": udf, "result": -1, "meaning": "unreadable", "error": "UDF-only image: not read"}],
          f"a UDF-only image: {got}")
    broken = write_changed(image, os.path.join(tree, "broken.iso"), damaged_record)
    got = records(tool, "--survey", broken, status=1)
    check([(r["path"], r.get("error")) for r in got] ==
          [(broken, "VIDEO_TS: a directory record of the image is damaged")], f"a damaged record: {got}")
    short = write_changed(image, os.path.join(tree, "short.iso"), cut)
    got = records(tool, "--survey", short, status=1)
    same_as_folder("cut short, title set 1", [r for r in got if "dvd" in r], short, folder_titles, (1, 2))
    check([(r["path"], r.get("title"), r.get("error")) for r in got if "dvd" not in r] ==
          [(short, n, "VTS_02_1.VOB: lies past the image's end") for n in (3, 4)],
          f"cut short: {[(r.get('title'), r.get('error')) for r in got]}")


def main():
    cache, tool = survey_ffmpeg.suite_arguments(__doc__.split("\n\n")[1],
                                                ("ffmpeg", "mpeg2enc", "mplex", "dvdauthor", "lsdvd", "genisoimage"))
    with survey_dvd.corpus(cache) as work:
        check_image(tool, work)
    sys.exit(checks.tally())


if __name__ == "__main__":
    main()
