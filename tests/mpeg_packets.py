"""A small writer of transport stream packets around an elementary video
stream, for the streams the muxers will not make: tables split between
packets, missing or damaged, PES headers split between packets, scrambled
packets, 192- and 204-byte packets; and a program stream's units taken
apart and put together again: streams renamed, packs left out, packets
added. It follows ISO/IEC 13818-1 as plainly as
it can; ffmpeg reads what it writes (tests/survey_ffmpeg.py checks that on the
clean form)."""

PAT_PID = 0
PMT_PID = 0x1000
VIDEO_PID = 0x100
AUDIO_PID = 0x101
MPEG2_VIDEO = 0x02
MPEG1_AUDIO = 0x03
PACKET = 188


def crc32(data):
    """MPEG-2 systems' CRC-32: polynomial 0x04C11DB7, MSB first, from all ones."""
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1) & 0xFFFFFFFF
    return crc


def section(table_id, extension, body, version=0):
    """A long-form section: header, body, CRC."""
    length = 5 + len(body) + 4
    head = bytes([table_id, 0xB0 | length >> 8, length & 0xFF, extension >> 8, extension & 0xFF,
                  0xC1 | version << 1, 0, 0])
    data = head + body
    return data + crc32(data).to_bytes(4, "big")


def pat(programs):
    """programs: (program_number, pmt_pid) pairs."""
    body = b"".join(number.to_bytes(2, "big") + (0xE000 | pid).to_bytes(2, "big") for number, pid in programs)
    return section(0x00, 1, body)


def pmt(program, streams, descriptor_bytes=0):
    """streams: (stream_type, pid) pairs; each carries descriptor_bytes of a
    private descriptor, to make the section long."""
    info = bytes([0x05, descriptor_bytes - 2]) + bytes(descriptor_bytes - 2) if descriptor_bytes else b""
    body = (0xE000 | VIDEO_PID).to_bytes(2, "big") + (0xF000).to_bytes(2, "big")
    for stream_type, pid in streams:
        body += bytes([stream_type]) + (0xE000 | pid).to_bytes(2, "big") + (0xF000 | len(info)).to_bytes(2, "big")
        body += info
    return section(0x02, program, body)


class Muxer:
    """Packets, with a continuity counter for each PID."""

    def __init__(self):
        self.counters = {}
        self.packets = []

    def packet(self, pid, payload, unit_start=False, scrambled=False):
        """One packet with this payload (at most 184 bytes), stuffed with an
        adaptation field when shorter."""
        assert len(payload) <= PACKET - 4
        counter = self.counters.get(pid, 0)
        self.counters[pid] = (counter + 1) & 0x0F
        stuffing = PACKET - 4 - len(payload)
        control = 0x10
        adaptation = b""
        if stuffing:
            control = 0x30
            adaptation = bytes([stuffing - 1]) + (bytes([0x00]) + b"\xff" * (stuffing - 2) if stuffing > 1 else b"")
        header = bytes([0x47, (0x40 if unit_start else 0) | pid >> 8, pid & 0xFF,
                        (0xC0 if scrambled else 0) | control | counter])
        self.packets.append(header + adaptation + payload)

    def table(self, pid, data, padding=None):
        """A section after a pointer field, split into packets; with padding,
        the last packet's payload filled with that byte after the section
        instead of an adaptation field."""
        data = b"\x00" + data
        if padding is not None:
            data += bytes([padding]) * (-len(data) % (PACKET - 4))
        first = True
        while data:
            self.packet(pid, data[:PACKET - 4], unit_start=first)
            data = data[PACKET - 4:]
            first = False

    def pes(self, pid, payload, first_payload_bytes=None, scrambled=False, pts=None, stream_id=0xE0):
        """A PES packet (of video by default, with a PTS when pts is given)
        in packets; with first_payload_bytes, the first packet carries only
        that many of its bytes, so that its header is split between two
        packets."""
        stamp = b"" if pts is None else timestamp(0x2, pts)
        data = bytes([0, 0, 1, stream_id, 0, 0, 0x80, 0x80 if stamp else 0x00, len(stamp)]) + stamp + payload
        first = True
        while data:
            take = first_payload_bytes if first and first_payload_bytes else PACKET - 4
            self.packet(pid, data[:take], unit_start=first, scrambled=scrambled)
            data = data[take:]
            first = False


def timestamp(prefix, value):
    """A 33-bit PES time stamp in its five bytes, marker bits set."""
    return bytes([prefix << 4 | (value >> 30 & 7) << 1 | 1, value >> 22 & 0xFF, (value >> 15 & 0x7F) << 1 | 1,
                  value >> 7 & 0xFF, (value & 0x7F) << 1 | 1])


def pictures(elementary):
    """The stream cut before each picture header and group of pictures, so
    that a PES packet starts each: what a muxer does."""
    cuts = [0]
    at = elementary.find(b"\x00\x00\x01\x00", 1)
    while at > 0:
        cuts.append(at)
        at = elementary.find(b"\x00\x00\x01\x00", at + 4)
    cuts.append(len(elementary))
    return [elementary[a:b] for a, b in zip(cuts, cuts[1:]) if b > a]


def transport_stream(elementary, *, programs=((1, PMT_PID),), pmts=None, tables=True, table_period=8,
                     damage_first_pmt=False, split_pes_headers=False, scrambled=False, layout=188,
                     table_padding=None, audio=False):
    """The elementary stream as a transport stream.

    pmts: {pmt_pid: section}, by default one program with the video.
    tables: write the PAT and PMTs (a PID-filtered capture keeps none).
    table_period: PES packets between repeats of the tables.
    damage_first_pmt: flip one bit of the first PMT's stream PID.
    split_pes_headers: each PES header, with a PTS (a picture's 3003 ticks
    after the one before, from 2^32 so that the 33rd bit is read), split
    after its first 5 bytes.
    layout: 188, 192 (4-byte time code before each packet) or 204 (16 bytes
    of parity after each).
    table_padding: the byte the tables' packets are filled with after their
    sections (0xFF stuffing, or the zeros some muxers write); None: an
    adaptation field.
    audio: an MPEG audio PES packet (stream_id 0xC0, AUDIO_PID) before each
    video one."""
    if pmts is None:
        pmts = {PMT_PID: pmt(1, [(MPEG2_VIDEO, VIDEO_PID)])}
    muxer = Muxer()
    damaged = False
    for index, unit in enumerate(pictures(elementary)):
        if tables and index % table_period == 0:
            muxer.table(PAT_PID, pat(programs), table_padding)
            for pid, table in pmts.items():
                if damage_first_pmt and not damaged:
                    table = bytearray(table)
                    table[-7] ^= 0x01  # the last stream's PID, low bit (its ES_info is empty)
                    table = bytes(table)
                    damaged = True
                muxer.table(pid, table, table_padding)
        if audio:
            muxer.pes(AUDIO_PID, bytes(200), stream_id=0xC0)
        muxer.pes(VIDEO_PID, unit, first_payload_bytes=5 if split_pes_headers else None, scrambled=scrambled,
                  pts=(1 << 32) + 3003 * index if split_pes_headers else None)
    if layout == 192:
        return b"".join(bytes(4) + packet for packet in muxer.packets)
    if layout == 204:
        return b"".join(packet + bytes(16) for packet in muxer.packets)
    return b"".join(muxer.packets)



PACK_CODE = 0xBA
SYSTEM_HEADER_CODE = 0xBB
END_CODE = 0xB9


def program_stream_units(data):
    """A program stream's units in order, as (offset, code, bytes) with the
    code's last byte: pack headers (MPEG-1, or MPEG-2 with their stuffing),
    system headers and PES packets whole, the end code. Zero bytes between
    units (VCD padding) are left out."""
    units = []
    at = 0
    while at + 4 <= len(data):
        if data[at:at + 3] != b"\x00\x00\x01":
            assert data[at] == 0, f"no unit at byte {at}"
            at += 1
            continue
        code = data[at + 3]
        if code == PACK_CODE:
            size = 14 + (data[at + 13] & 7) if data[at + 4] >> 6 == 1 else 12
        elif code == END_CODE:
            size = 4
        else:
            size = 6 + int.from_bytes(data[at + 4:at + 6], "big")
        units.append((at, code, data[at:at + size]))
        at += size
    return units


def first_unit_from(data, offset):
    """Where the program stream's first unit at or after offset begins."""
    return next(at for at, _, _ in program_stream_units(data) if at >= offset)


def renamed_streams(data, ids):
    """The program stream with its streams renamed (ids: {old: new}), in
    their PES packets and in the system headers' lists."""
    out = []
    for _, code, unit in program_stream_units(data):
        unit = bytearray(unit)
        if code in ids:
            unit[3] = ids[code]
        elif code == SYSTEM_HEADER_CODE:
            for at in range(12, len(unit) - 2, 3):  # stream_id, then 2 bytes of buffer bound
                unit[at] = ids.get(unit[at], unit[at])
        out.append(bytes(unit))
    return b"".join(out)


def bare_pes_packets(data):
    """The program stream's PES packets alone: its pack and system headers
    and end code left out."""
    return b"".join(unit for _, code, unit in program_stream_units(data)
                    if code not in (PACK_CODE, SYSTEM_HEADER_CODE, END_CODE))


def pes_packet(stream_id, payload):
    """An MPEG-2 PES packet with no time stamps."""
    length = 3 + len(payload)
    return bytes([0, 0, 1, stream_id, length >> 8, length & 0xFF, 0x80, 0x00, 0x00]) + payload


def with_packets_after_first_pack(data, packets):
    """The program stream with PES packets added after its first pack header."""
    units = [unit for _, _, unit in program_stream_units(data)]
    assert units[0][3] == PACK_CODE
    return units[0] + b"".join(packets) + b"".join(units[1:])
