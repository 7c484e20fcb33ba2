#!/usr/bin/python3
"""ravlo-check --explain against ffmpeg, on the MPEG samples in data/samples/
(every file data/expected.txt does not list as -1).

usage: explain_ffmpeg.py RAVLO_CHECK [EMULATOR...]

ffmpeg's view of each sample comes from its trace_headers bitstream filter:

    ffmpeg -hide_banner -nostats -c:v mpeg2video -i FILE -map 0:v:0 -c copy
           -bsf:v trace_headers -f null -

(-c:v mpeg2video before -i makes ffmpeg trace MPEG-1 video too, which it
otherwise refuses; its MPEG-2 header parser reads MPEG-1 headers as they are.)
The log names every unit of every packet, in order, with its syntax elements;
the units of the extradata block are left out. Packet positions and sizes come
from ffprobe -show_packets, the container from ffprobe -show_format.

Checked for each sample, from `RAVLO_CHECK --explain --format json FILE`:

- sequence header: horizontal_size_value, vertical_size_value,
  aspect_ratio_information, frame_rate_code, bit_rate_value and marker_bit
  equal those of ffmpeg's first sequence header, and it is reported valid
  (ffmpeg read it as a real one: marker bit set, codes in range, sizes
  non-zero);
- pictures: the rule applied to ffmpeg's picture coding extensions after that
  sequence header (decide on repeat_first_field set, then on
  progressive_frame clear, give up after the twelfth) gives the pictures we
  must have examined; their picture_structure, top_field_first,
  repeat_first_field and progressive_frame equal ours, in order, and the
  count, the ending, the deciding picture and the result follow from them. An
  MPEG-1 sample has no extensions, so ffmpeg lists none and we report none;
- offsets, without our own code: the video's bytes are taken from the file
  (an elementary stream is the file itself; in a program stream the test walks
  the packs and PES packets of the video stream ffprobe names, keeping each
  payload byte's file offset). Their lengths add up to the packets ffprobe
  lists, each packet starts where ffprobe's position says (the byte itself in
  an elementary stream, in the PES packet that starts there in a program
  stream), and the start codes 00 00 01 xx found in each packet's bytes are,
  one for one and in order, the units ffmpeg traces in that packet, with the
  same start code values. That places every unit ffmpeg lists at a file
  offset: our sequence header's offset is that of ffmpeg's first sequence
  header unit, and our n-th picture's is that of ffmpeg's n-th picture coding
  extension, so none is skipped or invented. The file's own bytes there are
  00 00 01 B3, and 00 00 01 B5 with identifier 8, as the rule reads them;
- bytes_read covers the last header examined and does not pass the file's
  end.

Prints one line per failed check and `N passed, M failed`; exits 1 on a
failure, 77 (skipped) when ffmpeg or ffprobe is missing, unless CI is `true`.
"""
import json
import os
import re
import shutil
import subprocess
import sys

import checks
from checks import check

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
SEQUENCE_FIELDS = ("horizontal_size_value", "vertical_size_value", "aspect_ratio_information", "frame_rate_code",
                   "bit_rate_value", "marker_bit")
PICTURE_FIELDS = ("picture_structure", "top_field_first", "repeat_first_field", "progressive_frame")
LIMIT = 12  # pictures the rule examines at most
# progressive_frame, the last flag read, is in byte 8 of a picture coding
# extension, counted from its first 00.
PICTURE_FLAGS_END = 9
TRACE_LINE = re.compile(r"^\[trace_headers @ [^\]]+\] (.*)$")
ELEMENT = re.compile(r"^(\d+)\s+(\S+)\s+[01]+ = (-?\d+)$")

def trace(path):
    """ffmpeg's units: one list per packet, each unit a dict of its syntax
    elements (later repeats of a name, such as marker_bit, keep the first)."""
    log = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-c:v", "mpeg2video", "-i", path, "-map", "0:v:0",
                          "-c", "copy", "-bsf:v", "trace_headers", "-f", "null", "-"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True).stderr.decode()
    packets = None  # None while in the extradata block, before the first packet
    for line in log.splitlines():
        match = TRACE_LINE.match(line)
        if not match:
            continue
        text = match.group(1)
        if text.startswith("Packet: "):
            packets = [] if packets is None else packets
            packets.append([])
            continue
        element = ELEMENT.match(text)
        if packets is None or not element:
            continue
        bit, name, value = int(element.group(1)), element.group(2), int(element.group(3))
        if bit == 0:  # each unit's first element is its start code value
            packets[-1].append({"start_code": value})
        packets[-1][-1].setdefault(name, value)
    return packets or []


def probe(path, *entries):
    return json.loads(subprocess.run(["ffprobe", "-v", "error", "-of", "json", *entries, path],
                                     stdout=subprocess.PIPE, check=True).stdout)


def program_stream_video(data, stream_id):
    """The payload bytes of the PES packets of stream_id (ffprobe's, 0x1E0
    for 00 00 01 E0), with each one's file offset, and the file offsets where
    those PES packets start."""
    payload, offsets, pes_starts = bytearray(), [], []
    i = 0
    while i + 4 <= len(data):
        if data[i:i + 3] != b"\x00\x00\x01":
            raise ValueError(f"no start code at byte {i} of the program stream")
        code = data[i + 3]
        if code == 0xB9:  # program end
            break
        if code == 0xBA:  # pack header: MPEG-2 (with stuffing) or MPEG-1
            i += 14 + (data[i + 13] & 7) if data[i + 4] >> 6 == 1 else 12
            continue
        if code < 0xBB:
            raise ValueError(f"start code {code:02X} at byte {i} outside a PES packet")
        end = i + 6 + int.from_bytes(data[i + 4:i + 6], "big")
        if 0x100 | code == stream_id:
            j = i + 6
            if data[j] >> 6 == 2:  # MPEG-2 PES header
                j += 3 + data[j + 2]
            else:  # MPEG-1: stuffing, STD buffer, then PTS / PTS and DTS / none
                while data[j] == 0xFF:
                    j += 1
                if data[j] >> 6 == 1:
                    j += 2
                j += {2: 5, 3: 10}.get(data[j] >> 4, 1)
            pes_starts.append(i)
            payload += data[j:end]
            offsets.extend(range(j, end))
        i = end
    return bytes(payload), offsets, pes_starts


def start_codes(data, begin, end):
    """Positions of the start code prefixes 00 00 01 in data[begin:end]."""
    found, i = [], data.find(b"\x00\x00\x01", begin)
    while 0 <= i and i + 3 < end:
        found.append(i)
        i = data.find(b"\x00\x00\x01", i + 3)
    return found


def unit_offsets(name, path, data, packets):
    """The file offset of each unit ffmpeg traced, packet by packet, or None
    when the file's bytes do not line up with ffmpeg's packets."""
    container = probe(path, "-show_entries", "format=format_name")["format"]["format_name"]
    positions = probe(path, "-select_streams", "v:0", "-show_entries", "packet=pos,size")["packets"]
    if container == "mpegvideo":
        video, offsets, pes_starts = data, range(len(data)), None
    elif container == "mpeg":
        stream_id = probe(path, "-select_streams", "v:0", "-show_entries", "stream=id")["streams"][0]["id"]
        video, offsets, pes_starts = program_stream_video(data, int(stream_id, 16))
    else:
        check(False, f"{name}: container {container} is neither an elementary nor a program stream")
        return None
    if not (check(len(positions) == len(packets), f"{name}: ffprobe lists {len(positions)} packets, "
                  f"trace_headers {len(packets)}") and
            check(sum(int(p["size"]) for p in positions) == len(video),
                  f"{name}: ffprobe's packets hold {sum(int(p['size']) for p in positions)} bytes, "
                  f"the file's video {len(video)}")):
        return None
    result, begin = [], 0
    for index, (position, units) in enumerate(zip(positions, packets)):
        end = begin + int(position["size"])
        where = f"{name}: packet {index}"
        if position.get("pos", "N/A") != "N/A":
            pos = int(position["pos"])
            if pes_starts is None:
                check(offsets[begin] == pos, f"{where} starts at byte {offsets[begin]}, ffprobe says {pos}")
            else:
                # The PES packet holding the packet's first byte starts at pos.
                holder = max((s for s in pes_starts if s <= offsets[begin]), default=None)
                check(holder == pos, f"{where} starts in the PES packet at byte {holder}, ffprobe says {pos}")
        found = start_codes(video, begin, end)
        codes = [video[i + 3] for i in found]
        traced = [unit["start_code"] for unit in units]
        if not check(codes == traced, f"{where}: start codes {codes} in the file, ffmpeg traces {traced}"):
            return None
        result.append([offsets[i] for i in found])
        begin = end
    return result


def at(data, offset, length):
    """data's bytes at a reported offset, or none where it is not one."""
    return data[offset:offset + length] if isinstance(offset, int) and offset >= 0 else b""


def expected_decision(pictures):
    """The rule applied to ffmpeg's picture coding extensions: the pictures
    examined, the ending, the deciding picture's index and the result."""
    examined = []
    for picture in pictures:
        examined.append(picture)
        if picture["repeat_first_field"]:
            return examined, "repeat_first_field", len(examined) - 1, 1
        if not picture["progressive_frame"]:
            return examined, "interlaced_picture", len(examined) - 1, 0
        if len(examined) == LIMIT:
            return examined, "twelfth_picture", None, 0
    return examined, "data_ended", None, 0


def explain(tool, path):
    run = subprocess.run([*tool, "--explain", "--format", "json", path], stdout=subprocess.PIPE, check=False)
    records = [json.loads(line) for line in run.stdout.decode().splitlines() if line.strip()]
    if len(records) != 1:
        raise ValueError(f"{len(records)} records (exit {run.returncode})")
    return records[0]


def check_sample(tool, name):
    path = os.path.join(DATA, "samples", name)
    with open(path, "rb") as f:
        data = f.read()
    packets = trace(path)
    offsets = unit_offsets(name, path, data, packets)
    if offsets is None:
        return
    units = [(unit, offset) for packet, packet_offsets in zip(packets, offsets)
             for unit, offset in zip(packet, packet_offsets)]
    sequence = next((i for i, (unit, _) in enumerate(units) if unit["start_code"] == 0xB3), None)
    if not check(sequence is not None, f"{name}: ffmpeg traces no sequence header"):
        return
    header, header_offset = units[sequence]
    extensions = [(unit, offset) for unit, offset in units[sequence + 1:]
                  if unit["start_code"] == 0xB5 and unit.get("extension_start_code_identifier") == 8]
    if probe(path, "-select_streams", "v:0", "-show_entries", "stream=codec_name")["streams"][0]["codec_name"] == \
            "mpeg1video":
        check(all(unit["start_code"] != 0xB5 for unit, _ in units), f"{name}: MPEG-1 video with extensions")
    examined, ending, deciding, result = expected_decision([unit for unit, _ in extensions])

    try:
        record = explain(tool, path)
    except ValueError as error:  # JSONDecodeError among them
        check(False, f"{name}: ravlo-check --explain: {error}")
        return
    evidence = record.get("evidence") or {}
    ours = evidence.get("sequence_header") or {}
    pictures = evidence.get("pictures") or []

    check(record.get("result") == result, f"{name}: result {record.get('result')}, ffmpeg's pictures give {result}")
    check(evidence.get("ending") == ending, f"{name}: ending {evidence.get('ending')}, ffmpeg's pictures give {ending}")
    check(evidence.get("deciding_picture") == deciding,
          f"{name}: deciding picture {evidence.get('deciding_picture')}, ffmpeg's pictures give {deciding}")

    check(ours.get("offset") == header_offset,
          f"{name}: sequence header at byte {ours.get('offset')}, ffmpeg's first is at {header_offset}")
    check(at(data, ours.get("offset"), 4) == b"\x00\x00\x01\xb3",
          f"{name}: bytes at our sequence header's offset {ours.get('offset')} are not 00 00 01 B3")
    for field in SEQUENCE_FIELDS:
        check(ours.get(field) == header[field],
              f"{name}: sequence header {field} {ours.get(field)}, ffmpeg {header[field]}")
    valid = (header["marker_bit"] == 1 and 1 <= header["frame_rate_code"] <= 8 and
             1 <= header["aspect_ratio_information"] <= 4 and header["horizontal_size_value"] > 0 and
             header["vertical_size_value"] > 0)
    check(ours.get("valid") == valid,
          f"{name}: sequence header valid {ours.get('valid')}, ffmpeg's fields give {valid}")

    check(len(pictures) == len(examined), f"{name}: {len(pictures)} pictures examined, ffmpeg's give {len(examined)}")
    for index, (picture, (unit, offset)) in enumerate(zip(pictures, extensions)):
        where = f"{name}: picture {index}"
        check(picture.get("offset") == offset, f"{where} at byte {picture.get('offset')}, ffmpeg's is at {offset}")
        code = at(data, picture.get("offset"), 5)
        check(len(code) == 5 and code[:4] == b"\x00\x00\x01\xb5" and code[4] >> 4 == 8,
              f"{where}: bytes at our offset {picture.get('offset')} are not 00 00 01 B5 8x")
        for field in PICTURE_FIELDS:
            check(picture.get(field) == unit[field], f"{where} {field} {picture.get(field)}, ffmpeg {unit[field]}")

    last = max([header_offset] + [offset for _, offset in extensions[:len(examined)]])
    bytes_read = evidence.get("bytes_read", -1)
    check(last + PICTURE_FLAGS_END <= bytes_read <= len(data),
          f"{name}: bytes_read {bytes_read}, the headers examined end past byte {last}, the file has {len(data)}")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__.split("\n\n")[1])
    tool = sys.argv[2:] + sys.argv[1:2]
    missing = [program for program in ("ffmpeg", "ffprobe") if shutil.which(program) is None]
    if missing:
        print(f"{' and '.join(missing)} not found")
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
    with open(os.path.join(DATA, "expected.txt")) as f:
        rows = [line.split() for line in f if line.strip() and not line.startswith("#")]
    samples = [name for name, result in rows if result != "-1"]
    check(samples, "no MPEG samples listed in expected.txt")
    for name in samples:
        try:
            check_sample(tool, name)
        except (subprocess.CalledProcessError, ValueError) as error:
            check(False, f"{name}: {error}")
    sys.exit(checks.tally())


if __name__ == "__main__":
    main()
