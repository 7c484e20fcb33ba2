#include "bitstream.h"

// 2^width - 1 in 32 bits: width 32 compares the whole window.
static uint32_t WindowMask(int32_t width)
{
    if (width >= 32)
        return 0xFFFFFFFFu;
    if (width <= 0)
        return 0;
    return (1u << width) - 1;
}

int FindStartCode(uint32_t code, int32_t width)
{
    const uint32_t mask = WindowMask(width);
    while (gBitstream.bitsLeft != 8)
        GetBit();
    uint32_t window = GetBits(width);
    for (;;) {
        // Compare before testing the end, so a code ending on the file's
        // last byte is still found.
        if ((window & mask) == code)
            return 1;
        if (gBitstream.atEnd)
            return 0;
        window = (window << 8) | GetBits(8);
    }
}
