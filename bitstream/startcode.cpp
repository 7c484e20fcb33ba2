#include "bitstream.h"
#include "codescan.h"

// 2^width - 1 in 32 bits: width 32 compares the whole window.
static uint32_t WindowMask(int32_t width)
{
    if (width >= 32)
        return 0xFFFFFFFFu;
    if (width <= 0)
        return 0;
    return (1u << width) - 1;
}

static void AlignToByte(Bitstream *reader)
{
    while (reader->bitsLeft != 8)
        GetBit(reader);
}

int FindStartCodeByteByByte(Bitstream *reader, uint32_t code, int32_t width)
{
    const uint32_t mask = WindowMask(width);
    AlignToByte(reader);
    uint32_t window = GetBits(reader, width);
    for (;;) {
        // Compare before testing the end, so a code ending on the file's
        // last byte is still found.
        if ((window & mask) == code)
            return 1;
        if (reader->atEnd)
            return 0;
        window = (window << 8) | GetBits(reader, 8);
    }
}

int FindStartCode(Bitstream *reader, uint32_t code, int32_t width)
{
    if (width != 32)
        return FindStartCodeByteByByte(reader, code, width);
    AlignToByte(reader);
    uint32_t window = GetBits(reader, 32);
    const CodeScanner scan = SelectCodeScanner();
    // Each round takes the rest of the buffer at once. The window carries the
    // last bytes read into the first three code ends of the round; from then
    // on a code lies wholly in the buffer and the scanner looks for it.
    for (;;) {
        if (window == code)
            return 1;
        if (reader->atEnd)
            return 0;
        const uint8_t *bytes = reader->buffer;
        const int32_t from = reader->bytePos;
        const int32_t end = reader->validBytes;
        int32_t k = from;
        for (; k < end && k < from + 3; k++) {
            window = (window << 8) | bytes[k];
            if (window == code) {
                SkipBufferedBytes(reader, k + 1 - from);
                return 1;
            }
        }
        if (k < end) {
            k = scan(bytes, k, end, code);
            if (k < end) {
                SkipBufferedBytes(reader, k + 1 - from);
                return 1;
            }
            window = static_cast<uint32_t>(bytes[end - 4]) << 24 | static_cast<uint32_t>(bytes[end - 3]) << 16 |
                     static_cast<uint32_t>(bytes[end - 2]) << 8 | bytes[end - 1];
        }
        SkipBufferedBytes(reader, end - from);
    }
}
