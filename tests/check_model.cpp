#include "check_model.h"

#include <cstring>

namespace {

struct Data {
    const uint8_t *bytes;
    size_t size;

    // Bytes past the end read as zero.
    uint8_t At(size_t i) const { return i < size ? bytes[i] : 0; }

    // Index of the first byte of the first 00 00 01 code at or after from,
    // or size when there is none. A code must lie wholly in the data: its
    // last byte is never zero, so zeros past the end cannot complete one.
    // Each candidate is found by its 01, the third byte of a code.
    size_t Find(size_t from, uint8_t code) const
    {
        for (size_t i = from; i + 3 < size;) {
            const void *one = std::memchr(bytes + i + 2, 0x01, size - i - 3);
            if (!one)
                return size;
            const size_t start = static_cast<size_t>(static_cast<const uint8_t *>(one) - bytes) - 2;
            if (bytes[start] == 0 && bytes[start + 1] == 0 && bytes[start + 3] == code)
                return start;
            i = start + 1;
        }
        return size;
    }
};

}  // namespace

int ModelCheck(const uint8_t *bytes, size_t size)
{
    const Data data{bytes, size};
    const size_t header = data.Find(0, 0xB3);
    if (header == size)
        return -1;
    // 51 bits of the header are read: the next search starts with the
    // header's eighth byte after the code.
    size_t from = header + 4 + 7;
    int passed = 0;
    for (;;) {
        const size_t code = data.Find(from, 0xB5);
        if (code == size)
            return 0;
        const size_t first = code + 4;  // byte 1 of the extension
        if (data.At(first) >> 4 != 8) {
            from = first + 1;
            continue;
        }
        const bool repeat_first_field = data.At(first + 3) & 0x02;
        const bool progressive_frame = data.At(first + 4) & 0x80;
        if (repeat_first_field)
            return 1;
        if (!progressive_frame)
            return 0;
        if (++passed == 12)
            return 0;
        from = first + 5;
    }
}

int32_t ModelCodeEnd(const uint8_t *bytes, int32_t from, int32_t end, uint32_t code)
{
    for (int32_t k = from; k < end; k++) {
        uint32_t window = static_cast<uint32_t>(bytes[k - 3]) << 24 | static_cast<uint32_t>(bytes[k - 2]) << 16 |
                          static_cast<uint32_t>(bytes[k - 1]) << 8 | bytes[k];
        if (window == code)
            return k;
    }
    return end;
}
