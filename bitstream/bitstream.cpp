#include "bitstream.h"

#include <sys/stat.h>

#include <cerrno>

Bitstream gBitstream;

// BitMask[n] selects the next unread bit of a byte that has n bits left.
static const uint8_t BitMask[9] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};

// A character device (a terminal, a serial line, /dev/zero, CON, NUL) holds
// no video file, and reading one may never end. On Windows fstat reports
// GetFileType's FILE_TYPE_CHAR as such.
static bool IsCharacterDevice(FILE *file)
{
    struct stat status;
    return fstat(fileno(file), &status) == 0 && S_ISCHR(status.st_mode);
}

int OpenBitstream(const char *path)
{
    gBitstream.file = nullptr;
    if (!path)
        return -1;
#ifndef _WIN32
    // Opening a serial line can itself block, waiting for its carrier, so the
    // path is looked at first; the open stream is looked at again below.
    struct stat status;
    if (stat(path, &status) == 0 && S_ISCHR(status.st_mode))
        return -1;
#endif
    do
        gBitstream.file = std::fopen(path, "rb");
    while (!gBitstream.file && errno == EINTR);  // a FIFO's open waits for its writer, and a signal may end the wait
    if (!gBitstream.file)
        return -1;
    // Every read is a whole chunk straight into the buffer: a stdio buffer
    // would only be allocated and copied through.
    std::setvbuf(gBitstream.file, nullptr, _IONBF, 0);
    if (IsCharacterDevice(gBitstream.file))
        return -1;
    gBitstream.bytePos = 0;
    gBitstream.bitsLeft = 8;
    gBitstream.validBytes = 0;
    gBitstream.atEnd = 0;
    gBitstream.readError = 0;
    return FillBitstream() ? 0 : -1;
}

int FillBitstream()
{
    size_t n = 0;
    for (;;) {
        errno = 0;
        n += std::fread(gBitstream.buffer + n, 1, BITSTREAM_BUFFER_SIZE - n, gBitstream.file);
        // A short read is the end of the file unless the stream says it failed.
        if (n == BITSTREAM_BUFFER_SIZE || !std::ferror(gBitstream.file))
            break;
        if (errno != EINTR) {
            gBitstream.readError = 1;
            break;
        }
        std::clearerr(gBitstream.file);
    }
    if (n == 0 || gBitstream.readError) {
        gBitstream.atEnd = 1;
        return 0;
    }
    gBitstream.validBytes = static_cast<int32_t>(n);
    return 1;
}

// Steps past the current byte; when that empties the buffer, either the next
// chunk is read or, after a short chunk, the end of data is declared.
static void AdvanceByte()
{
    gBitstream.bytePos++;
    if (gBitstream.bytePos == gBitstream.validBytes) {
        if (gBitstream.validBytes == BITSTREAM_BUFFER_SIZE)
            FillBitstream();
        else
            gBitstream.atEnd = 1;
        gBitstream.bytePos = 0;
    }
}

uint32_t GetBit()
{
    if (gBitstream.atEnd)
        return 0;
    int32_t left = gBitstream.bitsLeft;
    uint32_t bit = (gBitstream.buffer[gBitstream.bytePos] & BitMask[left]) >> (left - 1);
    if (--gBitstream.bitsLeft == 0) {
        gBitstream.bitsLeft = 8;
        AdvanceByte();
    }
    return bit;
}

uint32_t GetBits(int32_t count)
{
    uint32_t value = 0;
    if (count <= 0)
        return 0;
    if (gBitstream.bitsLeft == 8 && count % 8 == 0) {
        for (int32_t i = 0; i < count / 8; i++) {
            uint32_t byte = 0;
            if (!gBitstream.atEnd) {
                byte = gBitstream.buffer[gBitstream.bytePos];
                AdvanceByte();
            }
            value = (value << 8) | byte;
        }
        return value;
    }
    for (int32_t i = 0; i < count; i++)
        value = (value << 1) | GetBit();
    return value;
}

void SkipBufferedBytes(int32_t count)
{
    gBitstream.bytePos += count - 1;
    AdvanceByte();
}

void CloseBitstream()
{
    if (gBitstream.file)
        std::fclose(gBitstream.file);
    gBitstream.file = nullptr;
}
