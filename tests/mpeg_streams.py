"""Byte builders for the MPEG video headers the check reads, for the Python
tests (the C++ tests have the same in fixture.cpp)."""


def start_code(code, payload=b""):
    return bytes([0, 0, 1, code]) + payload


SEQUENCE_HEADER = start_code(0xB3, bytes.fromhex("2D01E024FFFFE070"))
SEQUENCE_EXTENSION = start_code(0xB5, bytes.fromhex("148A00010000"))
PICTURE_HEADERS = start_code(0xB8, bytes.fromhex("00080040")) + start_code(0x00, bytes.fromhex("000FFFF8"))


def picture_coding_extension(repeat_first_field, progressive_frame):
    # Byte 4 holds repeat_first_field (0x02), byte 5 progressive_frame (0x80).
    flags = 0xC0 | (0x02 if repeat_first_field else 0) | (0x01 if progressive_frame else 0)
    return start_code(0xB5, bytes([0x8F, 0xFF, 0xF3, flags, 0x80 if progressive_frame else 0x00]))


# A stream's start, and pictures with and without repeated fields.
START = SEQUENCE_HEADER + SEQUENCE_EXTENSION
PULLDOWN = PICTURE_HEADERS + picture_coding_extension(True, True)
UNDECIDED = PICTURE_HEADERS + picture_coding_extension(False, True)
