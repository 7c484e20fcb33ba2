// Bit reader and start-code search over one file.
//
// The reader reads the file in chunks of BITSTREAM_BUFFER_SIZE bytes into the
// buffer of its record and hands out bits most significant first. Every call
// takes the record it works on: the export keeps one in static storage, and a
// program that checks on several threads gives each thread its own. Calls on
// one record must not overlap; a record allocates nothing.
//
// Invariants of a Bitstream:
//   - while atEnd is clear: 0 <= bytePos < validBytes <= BITSTREAM_BUFFER_SIZE
//     and 1 <= bitsLeft <= 8 (8: the reader stands on a byte boundary);
//   - once atEnd is set: bytePos == 0 and bitsLeft == 8, until the next open.
//     The end is declared by the read that consumes the file's last byte, not
//     by a later read past it; every bit after that reads as 0.
//   - a chunk of exactly BITSTREAM_BUFFER_SIZE bytes may be followed by more
//     data; a shorter chunk is the last one.
//   - a read that fails sets readError and atEnd at once: the data cannot be
//     trusted, and the call that owns the reader gives up on the file. A read
//     interrupted by a signal is retried, up to MAX_INTERRUPTED_READS times in
//     a row without a byte coming; past that it has failed.
//   - bytesRead counts every byte the reads brought, so the file offset of
//     the byte now being read is BitstreamOffset(), at any size.
#ifndef RAVLO_BITSTREAM_H
#define RAVLO_BITSTREAM_H

#include <cstdint>
#include <cstdio>

constexpr int32_t BITSTREAM_BUFFER_SIZE = 0x100000;

// Interruptions of one open or one read by signals, in a row and with no
// byte coming, after which it counts as failed: a file system that answers
// every read with EINTR must not hold a call for ever.
constexpr int MAX_INTERRUPTED_READS = 100;

// Why the latest open gave -1, for callers that tell the causes apart.
enum BitstreamOpenFailure : int32_t {
    BITSTREAM_OPENED = 0,
    BITSTREAM_CANNOT_OPEN,        // no path, or the system refused it: systemError says why
    BITSTREAM_CHARACTER_DEVICE,   // a terminal, a serial line, /dev/zero, CON: never read
    BITSTREAM_NOT_REGULAR_FILE,   // asked for a regular file only, and it was not one when opened
    BITSTREAM_EMPTY,              // opened, and the first read brought nothing
    BITSTREAM_FIRST_READ_FAILED,  // opened, and the first read failed: see readError
};

// A stream that the caller assembles, such as a DVD title's cells across its
// files: gives the bytes it placed in buffer (at most size), 0 at the end of
// the data, or -1 with errno set when the read failed. The caller closes what
// it opened, once the reader is closed.
using BitstreamReadFunction = int32_t (*)(void *context, uint8_t *buffer, int32_t size);

// What to open. Exactly one of path, widePath (Windows), stream and read is set.
struct BitstreamSource {
    const char *path;  // handed to fopen unchanged
#ifdef _WIN32
    const wchar_t *widePath;  // handed to _wfopen: any name, \\?\ forms included
#endif
    FILE *stream;  // already open (standard input): read from where it stands, and closed at the end
    BitstreamReadFunction read;
    void *readContext;
    // Refuse, unread, a path that is not a regular file or block device once
    // opened, and never wait for a FIFO's writer: for files found by a walk,
    // which may have been replaced since they were listed.
    bool regularFileOnly;
    // Take a regular file's size when opened as its end: the read that would
    // find nothing after its last byte is not made. For files found by a
    // walk, read once each and not expected to grow; a file that has grown
    // past that size by then is read on as any other.
    bool endAtOpenedSize;
};

#ifdef _WIN32
// The longest path Windows takes, in UTF-16 units with its NUL.
constexpr int LONGEST_WIDE_PATH = 32768;
#endif

struct Bitstream {
    FILE *file;          // a stream source, or any file on Windows; else null
    bool hasDescriptor;  // a path on POSIX systems: read through descriptor
    int descriptor;
    BitstreamReadFunction read;  // a caller's stream; else null
    void *readContext;
    alignas(64) uint8_t buffer[BITSTREAM_BUFFER_SIZE];  // cache-line aligned: the file system copies into it faster
    int32_t validBytes;                                 // bytes the latest successful read placed in buffer
    int32_t bytePos;                                    // index of the byte now being read
    int32_t bitsLeft;                                   // unread bits of that byte, 1..8
    int atEnd;                                          // set once the data is used up; sticky until reopened
    int readError;                                      // set when a read failed; sticky until reopened
    int64_t bytesRead;                                  // bytes all reads since the open brought
    int32_t openFailure;                                // BitstreamOpenFailure of the latest open
    int systemError;                                    // errno of the failed open or read, else 0
    int64_t failedReadOffset;                           // file offset where the failed read began
    int64_t openedSize;                                 // endAtOpenedSize: the regular file's size; else -1
#ifdef _WIN32
    wchar_t utf16Path[LONGEST_WIDE_PATH];  // a UTF-8 path's UTF-16 form, made while opening
#endif
};

// Opens path for binary reading, unbuffered, and reads the first chunk.
// Returns 0 on success, -1 when the file cannot be opened, is a character
// device (a terminal, a serial line, /dev/zero, CON: none ends or holds a
// video file), is empty or cannot be read; a file that was opened stays open
// until CloseBitstream. openFailure says which.
int OpenBitstream(Bitstream *reader, const char *path);

// OpenBitstream for any source: a path as fopen takes it, a UTF-16 path on
// Windows, or a stream already open; optionally regular files only.
int OpenBitstreamSource(Bitstream *reader, const BitstreamSource &source);

// The file offset of the byte now being read; the file's size once atEnd is
// set without a read error.
int64_t BitstreamOffset(const Bitstream *reader);

// Reads the next chunk into the buffer, retrying reads interrupted by a
// signal. Returns 1 when at least one byte came; 0 when nothing did, or when
// the read failed (readError), and atEnd is then set.
int FillBitstream(Bitstream *reader);

// Returns the next bit, 0 or 1; 0 at end of data.
uint32_t GetBit(Bitstream *reader);

// Returns the next count bits, the first read in the highest position. Only
// the last 32 bits read are kept; count <= 0 reads nothing and gives 0.
uint32_t GetBits(Bitstream *reader, int32_t count);

// Gives the next count bits (1..32) in value without consuming them, when
// they are all in the buffer already. Returns 1 then; 0, with nothing read
// from the file, when they are not (at the end of the buffer or the data).
int PeekBufferedBits(const Bitstream *reader, int32_t count, uint32_t &value);

// The bytes from the reader's position to the end of its buffer, in place.
struct BitstreamSpan {
    const uint8_t *bytes;
    int32_t size;    // 0 at end of data
    int64_t offset;  // file offset of bytes[0]
};

// Hands out the buffered bytes not yet read, without consuming them: they
// stay valid until the reader moves past them or refills, and
// SkipBufferedBytes consumes them. Requires a byte boundary. Inline: the
// survey asks for it once a container packet.
inline BitstreamSpan PeekBitstreamSpan(const Bitstream *reader)
{
    if (reader->atEnd)
        return {reader->buffer, 0, reader->bytesRead};
    return {reader->buffer + reader->bytePos, reader->validBytes - reader->bytePos,
            reader->bytesRead - reader->validBytes + reader->bytePos};
}

// How the latest open and reads went, as a caller records it.
struct BitstreamOutcome {
    int32_t openFailure;  // BitstreamOpenFailure
    bool readError;
    int systemError;
    int64_t failedReadOffset;
    int64_t bytesRead;
};
BitstreamOutcome GetBitstreamOutcome(const Bitstream *reader);

// Consumes count bytes of the buffer at once, exactly as count whole-byte
// reads would, refilling or declaring the end when the buffer is used up.
// Requires a byte boundary, atEnd clear and 0 < count <= validBytes - bytePos.
void SkipBufferedBytes(Bitstream *reader, int32_t count);

// Closes the file if one is open. Harmless when none is.
void CloseBitstream(Bitstream *reader);

// Closes the stream of a source that a call refused before opening it (the
// reader was held): a stream handed over is closed at the end, whatever
// happens. Nothing to do for a path.
void CloseUnopenedSource(const BitstreamSource &source);

// Whether a file is open.
bool BitstreamIsOpen(const Bitstream *reader);

// Moves the reader to just after the next byte-aligned occurrence of code in
// the low width bits of a window of the bytes read (width 1..32). Returns 1
// when found, 0 when the data ended first. Bits up to the next byte boundary
// are dropped first; the window is filled with GetBits(width) and then slides
// one byte at a time, compared before the end is tested, so a code ending on
// the file's last byte is found.
int FindStartCode(Bitstream *reader, uint32_t code, int32_t width);

// The same search done literally, one GetBits(8) per step: the rule that
// FindStartCode's fast path for width 32 must match in result and reader state.
int FindStartCodeByteByByte(Bitstream *reader, uint32_t code, int32_t width);

#endif
