#include "bitstream.h"

#include <sys/stat.h>

#include <cerrno>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#endif

Bitstream gBitstream;

// BitMask[n] selects the next unread bit of a byte that has n bits left.
static const uint8_t BitMask[9] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};

// A character device (a terminal, a serial line, /dev/zero, CON, NUL) holds
// no video file, and reading one may never end. On Windows fstat reports
// GetFileType's FILE_TYPE_CHAR as such.
static bool IsCharacterDevice(mode_t mode)
{
    return S_ISCHR(mode);
}

static bool IsRegularFileOrBlockDevice(mode_t mode)
{
#ifdef S_ISBLK
    return S_ISREG(mode) || S_ISBLK(mode);
#else
    return S_ISREG(mode);
#endif
}

static int RefuseOpen(int32_t failure, int systemError)
{
    gBitstream.openFailure = failure;
    gBitstream.systemError = systemError;
    return -1;
}

#ifndef _WIN32
static int OpenRetryingInterrupted(const char *path, int flags)
{
    int fd;
    int interrupted = 0;
    do
        fd = open(path, flags | O_CLOEXEC);
    while (fd < 0 && errno == EINTR && ++interrupted <= MAX_INTERRUPTED_READS);
    return fd;
}

static void CloseDescriptor(void *fd)
{
    close(*static_cast<int *>(fd));
}

// A FIFO opened without waiting may have no writer yet, and its open has let
// a writer waiting in its own open go on, so it is never closed and opened
// again (that writer could then find no reader and lose its data to EPIPE).
// The wait for a writer is made on it instead: poll reports it readable once
// a writer has written, or hung up once a writer has come and gone, and
// neither before a first writer. Returns 0 once waited, -1 on error. The
// descriptor is closed if the thread is cancelled while it waits.
static int PollRetryingInterrupted(int fd)
{
    pollfd wait = {fd, POLLIN, 0};
    int ready;
    int interrupted = 0;
    do
        ready = poll(&wait, 1, -1);
    while (ready < 0 && errno == EINTR && ++interrupted <= MAX_INTERRUPTED_READS);
    return ready < 0 ? -1 : 0;
}

static int WaitForFifoWriter(int fd)
{
    int waited;
    pthread_cleanup_push(CloseDescriptor, &fd);
    waited = PollRetryingInterrupted(fd);
    pthread_cleanup_pop(0);
    return waited;
}

// Opens without waiting, as neither a serial line's carrier nor a FIFO's
// writer may hold the open, and without a path lookup before it. A character
// device is refused unread; a FIFO named by the caller waits for its writer;
// a walked path must still be a regular file or block device. The rest is
// read through the descriptor (a stream would cost a system call of its own
// to make), still O_NONBLOCK: regular files and block devices ignore it, and
// a read that would block is made blocking then (ReadUpTo). Returns the
// descriptor, or -1 when refused.
static int OpenPath(const char *path, bool regularFileOnly)
{
    int fd = OpenRetryingInterrupted(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        RefuseOpen(BITSTREAM_CANNOT_OPEN, errno);
        return -1;
    }
    struct stat status;
    if (fstat(fd, &status) != 0)
        RefuseOpen(BITSTREAM_CANNOT_OPEN, errno);
    else if (IsCharacterDevice(status.st_mode))
        RefuseOpen(BITSTREAM_CHARACTER_DEVICE, 0);
    else if (regularFileOnly && !IsRegularFileOrBlockDevice(status.st_mode))
        RefuseOpen(BITSTREAM_NOT_REGULAR_FILE, 0);
    if (gBitstream.openFailure == BITSTREAM_OPENED && S_ISFIFO(status.st_mode) && WaitForFifoWriter(fd) != 0)
        RefuseOpen(BITSTREAM_CANNOT_OPEN, errno);
    if (gBitstream.openFailure != BITSTREAM_OPENED) {
        close(fd);
        return -1;
    }
    return fd;
}
#endif

#ifdef _WIN32
// The longest path Windows takes, in UTF-16 units with its NUL.
constexpr int LONGEST_WIDE_PATH = 32768;
static wchar_t Utf16Path[LONGEST_WIDE_PATH];

// fopen reads the path in the ANSI code page, where a name outside it cannot
// be written at all; hosts that can pass UTF-8 instead (C#'s LPUTF8Str,
// Python) get it opened by its UTF-16 form. Tried only after fopen failed, so
// a path that opens in ANSI keeps its meaning.
static FILE *OpenUtf8Path(const char *path)
{
    const char *byte = path;
    while (*byte && static_cast<unsigned char>(*byte) <= 0x7F)
        ++byte;
    if (!*byte || !MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, Utf16Path, LONGEST_WIDE_PATH))
        return nullptr;
    return _wfopen(Utf16Path, L"rb");
}
#endif

// Opens the source's file into gBitstream.file or gBitstream.descriptor, or
// refuses it; false when refused.
static bool OpenSourceFile(const BitstreamSource &source)
{
    if (source.stream) {
        gBitstream.file = source.stream;
        return true;
    }
#ifdef _WIN32
    if (source.widePath)
        return (gBitstream.file = _wfopen(source.widePath, L"rb")) != nullptr;
#endif
    if (!source.path) {
        RefuseOpen(BITSTREAM_CANNOT_OPEN, EINVAL);
        return false;
    }
#ifndef _WIN32
    gBitstream.descriptor = OpenPath(source.path, source.regularFileOnly);
    gBitstream.hasDescriptor = gBitstream.descriptor >= 0;
    return gBitstream.hasDescriptor;
#else
    FILE *file;
    int interrupted = 0;
    // A FIFO's open waits for its writer, and a signal may end the wait.
    do
        file = std::fopen(source.path, "rb");
    while (!file && errno == EINTR && ++interrupted <= MAX_INTERRUPTED_READS);
    if (!file)
        file = OpenUtf8Path(source.path);
    return (gBitstream.file = file) != nullptr;
#endif
}

int OpenBitstream(const char *path)
{
    BitstreamSource source{};
    source.path = path;
    return OpenBitstreamSource(source);
}

int OpenBitstreamSource(const BitstreamSource &source)
{
    gBitstream.openFailure = BITSTREAM_OPENED;
    gBitstream.systemError = 0;
    gBitstream.readError = 0;
    gBitstream.bytesRead = 0;
    gBitstream.failedReadOffset = 0;
    gBitstream.file = nullptr;
    gBitstream.hasDescriptor = false;
    if (!OpenSourceFile(source))
        return gBitstream.openFailure == BITSTREAM_OPENED ? RefuseOpen(BITSTREAM_CANNOT_OPEN, errno) : -1;
    // A descriptor was looked at as OpenPath opened it; a stream is looked
    // at here. It is read a whole chunk at a time straight into the buffer:
    // a stdio buffer would only be allocated and copied through.
    if (gBitstream.file) {
        std::setvbuf(gBitstream.file, nullptr, _IONBF, 0);
        struct stat status;
        const bool looked = fstat(fileno(gBitstream.file), &status) == 0;
        if (looked && IsCharacterDevice(status.st_mode))
            return RefuseOpen(BITSTREAM_CHARACTER_DEVICE, 0);
        if (looked && source.regularFileOnly && !IsRegularFileOrBlockDevice(status.st_mode))
            return RefuseOpen(BITSTREAM_NOT_REGULAR_FILE, 0);
    }
    gBitstream.bytePos = 0;
    gBitstream.bitsLeft = 8;
    gBitstream.validBytes = 0;
    gBitstream.atEnd = 0;
    if (FillBitstream())
        return 0;
    return RefuseOpen(gBitstream.readError ? BITSTREAM_FIRST_READ_FAILED : BITSTREAM_EMPTY, gBitstream.systemError);
}

// Reads as fread does, until count bytes came, the file ended or a read
// failed; failed says which of the last two (errno why).
static size_t ReadUpTo(uint8_t *into, size_t count, bool &failed)
{
    failed = false;
#ifndef _WIN32
    if (gBitstream.hasDescriptor) {
        size_t got = 0;
        bool madeBlocking = false;
        while (got < count) {
            const ssize_t part = read(gBitstream.descriptor, into + got, count - got);
            // Opened O_NONBLOCK: a FIFO whose writer is slow, or a file
            // system that honours the flag, would block. O_NONBLOCK is the
            // one status flag the open set that F_SETFL changes.
            if (part < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !madeBlocking) {
                madeBlocking = true;
                if (fcntl(gBitstream.descriptor, F_SETFL, 0) == 0)
                    continue;
            }
            if (part <= 0) {
                failed = part < 0;
                break;
            }
            got += static_cast<size_t>(part);
        }
        return got;
    }
#endif
    const size_t got = std::fread(into, 1, count, gBitstream.file);
    failed = std::ferror(gBitstream.file) != 0;
    std::clearerr(gBitstream.file);
    return got;
}

int FillBitstream()
{
    size_t n = 0;
    int interrupted = 0;
    for (;;) {
        errno = 0;
        bool failed;
        const size_t got = ReadUpTo(gBitstream.buffer + n, BITSTREAM_BUFFER_SIZE - n, failed);
        n += got;
        // A short read is the end of the file unless the read failed.
        if (n == BITSTREAM_BUFFER_SIZE || !failed)
            break;
        interrupted = got ? 1 : interrupted + 1;
        if (errno != EINTR || interrupted > MAX_INTERRUPTED_READS) {
            gBitstream.readError = 1;
            gBitstream.systemError = errno;
            gBitstream.failedReadOffset = gBitstream.bytesRead + static_cast<int64_t>(n);
            break;
        }
    }
    gBitstream.bytesRead += static_cast<int64_t>(n);
    if (n == 0 || gBitstream.readError) {
        gBitstream.atEnd = 1;
        return 0;
    }
    gBitstream.validBytes = static_cast<int32_t>(n);
    return 1;
}

int64_t BitstreamOffset()
{
    if (gBitstream.atEnd)
        return gBitstream.bytesRead;
    return gBitstream.bytesRead - gBitstream.validBytes + gBitstream.bytePos;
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

int PeekBufferedBits(int32_t count, uint32_t &value)
{
    if (gBitstream.atEnd || count > (gBitstream.validBytes - gBitstream.bytePos - 1) * 8 + gBitstream.bitsLeft)
        return 0;
    int32_t bytePos = gBitstream.bytePos, left = gBitstream.bitsLeft;
    value = 0;
    for (int32_t i = 0; i < count; i++) {
        value = (value << 1) | ((gBitstream.buffer[bytePos] & BitMask[left]) >> (left - 1));
        if (--left == 0) {
            left = 8;
            bytePos++;
        }
    }
    return 1;
}

void SkipBufferedBytes(int32_t count)
{
    gBitstream.bytePos += count - 1;
    AdvanceByte();
}

BitstreamOutcome GetBitstreamOutcome()
{
    return {gBitstream.openFailure, gBitstream.readError != 0, gBitstream.systemError, gBitstream.failedReadOffset,
            gBitstream.bytesRead};
}

void CloseBitstream()
{
    if (gBitstream.file)
        std::fclose(gBitstream.file);
#ifndef _WIN32
    if (gBitstream.hasDescriptor)
        close(gBitstream.descriptor);
#endif
    gBitstream.file = nullptr;
    gBitstream.hasDescriptor = false;
}

void CloseUnopenedSource(const BitstreamSource &source)
{
    if (source.stream)
        std::fclose(source.stream);
}

bool BitstreamIsOpen()
{
    return gBitstream.file || gBitstream.hasDescriptor;
}
