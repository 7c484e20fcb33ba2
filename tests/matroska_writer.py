"""A small Matroska writer around an MPEG video elementary stream, for the
files mkvmerge will not make: video frames laced (Xiph, fixed-size, EBML
lacing), in block groups, in clusters and a segment of unknown size, with
their first bytes taken off by header removal, the stream's first sequence
header in CodecPrivate alone, the WebM DocType. It writes the EBML structure
as plainly as it can; ffmpeg and mkvextract read what it writes
(tests/survey_ffmpeg.py checks that)."""

EBML = 0x1A45DFA3
SEGMENT = 0x18538067
CLUSTER = 0x1F43B675
SIMPLE_BLOCK = 0xA3
BLOCK_GROUP = 0xA0
BLOCK = 0xA1
LACING = {"none": 0, "xiph": 1, "fixed": 2, "ebml": 3}
UNKNOWN_SIZE = b"\x01\xff\xff\xff\xff\xff\xff\xff"
FRAME_CODES = (0xB3, 0xB8, 0x00)  # sequence header, group of pictures, picture


def vint(value, length=None):
    """value as an EBML variable-length integer, of the least length unless given."""
    if length is None:
        length = 1
        while value >= (1 << 7 * length) - 1:
            length += 1
    return ((1 << 7 * length) | value).to_bytes(length, "big")


def element(element_id, payload):
    return element_id.to_bytes((element_id.bit_length() + 7) // 8, "big") + vint(len(payload)) + payload


def unsigned(element_id, value):
    return element(element_id, value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big"))


def frames(stream):
    """The stream cut into frames: each picture with its slices and the
    sequence and group headers before it."""
    cuts, seen_picture = [0], False
    at = stream.find(b"\x00\x00\x01")
    while at >= 0 and at + 3 < len(stream):
        code = stream[at + 3]
        if code in FRAME_CODES and seen_picture and at > cuts[-1]:
            cuts.append(at)
            seen_picture = False
        seen_picture = seen_picture or code == 0x00
        at = stream.find(b"\x00\x00\x01", at + 3)
    cuts.append(len(stream))
    return [stream[a:b] for a, b in zip(cuts, cuts[1:])]


def is_key(frame):
    """Whether a frame's picture is an I picture: mkvextract puts CodecPrivate
    before a key frame that has no sequence header of its own."""
    at = frame.find(b"\x00\x00\x01\x00")
    return at >= 0 and at + 5 < len(frame) and frame[at + 5] >> 3 & 7 == 1


def leading_headers(frame):
    """The sequence header and its extensions that begin a frame: the bytes
    before its first group or picture code."""
    ends = [at for at in (frame.find(b"\x00\x00\x01\xb8"), frame.find(b"\x00\x00\x01\x00")) if at >= 0]
    return frame[:min(ends)] if frame.startswith(b"\x00\x00\x01\xb3") and ends else b""


def lace(parts, lacing):
    """A lace's header and its frames' bytes; fixed-size frames are padded
    with zero bytes, which the video reads as stuffing before its next code."""
    if lacing == "fixed":
        size = max(len(p) for p in parts)
        parts = [p + bytes(size - len(p)) for p in parts]
    header = bytes([len(parts) - 1])
    if lacing == "xiph":
        for p in parts[:-1]:
            header += b"\xff" * (len(p) // 255) + bytes([len(p) % 255])
    elif lacing == "ebml":
        header += vint(len(parts[0]))
        for previous, p in zip(parts, parts[1:-1]):
            difference, length = len(p) - len(previous), 1
            while abs(difference) >= (1 << 7 * length - 1) - 1:
                length += 1
            header += vint(difference + (1 << 7 * length - 1) - 1, length)
    return header + b"".join(parts)


def matroska(stream, lacing="none", per_lace=4, block_groups=False, unknown_sizes=False, strip=b"",
             header_in_private_only=False, doc_type="matroska", per_cluster=12, codec="V_MPEG2"):
    """A Matroska file of one video track holding the stream. strip: bytes
    every frame begins with, taken off by header removal; unknown_sizes: the
    segment and clusters written with unknown sizes."""
    pieces = frames(stream)
    keys = [is_key(p) for p in pieces]
    private = leading_headers(pieces[0])
    if header_in_private_only:
        pieces[0] = pieces[0][len(private):]
    assert all(p.startswith(strip) for p in pieces), "a frame does not begin with the stripped bytes"
    pieces = [p[len(strip):] for p in pieces]
    header = element(EBML, unsigned(0x4286, 1) + unsigned(0x42F7, 1) + unsigned(0x42F2, 4) + unsigned(0x42F3, 8) +
                     element(0x4282, doc_type.encode()) + unsigned(0x4287, 4) + unsigned(0x4285, 2))
    info = element(0x1549A966, unsigned(0x2AD7B1, 1000000) + element(0x4D80, b"ravlo tests") +
                   element(0x5741, b"ravlo tests"))
    encodings = b""
    if strip:
        compression = element(0x5034, unsigned(0x4254, 3) + element(0x4255, strip))
        encodings = element(0x6D80, element(0x6240, unsigned(0x5031, 0) + unsigned(0x5032, 1) +
                                            unsigned(0x5033, 0) + compression))
    entry = (unsigned(0xD7, 1) + unsigned(0x73C5, 1) + unsigned(0x83, 1) + unsigned(0x9C, int(lacing != "none")) +
             element(0x86, codec.encode()) + unsigned(0x23E383, 33366667) + element(0x63A2, private) + encodings +
             element(0xE0, unsigned(0xB0, 352) + unsigned(0xBA, 480)))
    tracks = element(0x1654AE6B, element(0xAE, entry))
    per_block = per_lace if lacing != "none" else 1
    clusters = b""
    for first in range(0, len(pieces), per_cluster):
        body = unsigned(0xE7, first * 33)
        for at in range(first, min(first + per_cluster, len(pieces)), per_block):
            parts = pieces[at:min(at + per_block, first + per_cluster, len(pieces))]
            laced = len(parts) > 1
            # A block is a key frame's when all its frames are.
            key = all(keys[at:at + len(parts)])
            flags = LACING[lacing] << 1 if laced else 0
            timestamp = ((at - first) * 33).to_bytes(2, "big")
            data = lace(parts, lacing) if laced else parts[0]
            if block_groups:
                reference = b"" if key else element(0xFB, b"\xff")  # the frame before
                body += element(BLOCK_GROUP, element(BLOCK, vint(1) + timestamp + bytes([flags]) + data) +
                                unsigned(0x9B, 33 * len(parts)) + reference)
            else:
                body += element(SIMPLE_BLOCK, vint(1) + timestamp + bytes([flags | (0x80 if key else 0)]) + data)
        if unknown_sizes:
            clusters += CLUSTER.to_bytes(4, "big") + UNKNOWN_SIZE + body
        else:
            clusters += element(CLUSTER, body)
    content = info + tracks + clusters
    if unknown_sizes:
        return header + SEGMENT.to_bytes(4, "big") + UNKNOWN_SIZE + content
    return header + element(SEGMENT, content)
