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

static int RefuseOpen(Bitstream *reader, int32_t failure, int systemError)
{
    reader->openFailure = failure;
    reader->systemError = systemError;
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
static int OpenPath(Bitstream *reader, const BitstreamSource &source)
{
    const char *path = source.path;
    const bool regularFileOnly = source.regularFileOnly;
    int fd = OpenRetryingInterrupted(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        RefuseOpen(reader, BITSTREAM_CANNOT_OPEN, errno);
        return -1;
    }
    struct stat status;
    if (fstat(fd, &status) != 0)
        RefuseOpen(reader, BITSTREAM_CANNOT_OPEN, errno);
    else if (IsCharacterDevice(status.st_mode))
        RefuseOpen(reader, BITSTREAM_CHARACTER_DEVICE, 0);
    else if (regularFileOnly && !IsRegularFileOrBlockDevice(status.st_mode))
        RefuseOpen(reader, BITSTREAM_NOT_REGULAR_FILE, 0);
    if (reader->openFailure == BITSTREAM_OPENED && S_ISFIFO(status.st_mode) && WaitForFifoWriter(fd) != 0)
        RefuseOpen(reader, BITSTREAM_CANNOT_OPEN, errno);
    if (reader->openFailure != BITSTREAM_OPENED) {
        close(fd);
        return -1;
    }
    if (source.endAtOpenedSize && S_ISREG(status.st_mode))
        reader->openedSize = status.st_size;
    return fd;
}
#endif

#ifdef _WIN32
// fopen reads the path in the ANSI code page, where a name outside it cannot
// be written at all; hosts that can pass UTF-8 instead (C#'s LPUTF8Str,
// Python) get it opened by its UTF-16 form. Tried only after fopen failed, so
// a path that opens in ANSI keeps its meaning.
static FILE *OpenUtf8Path(Bitstream *reader, const char *path)
{
    const char *byte = path;
    while (*byte && static_cast<unsigned char>(*byte) <= 0x7F)
        ++byte;
    if (!*byte || !MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, reader->utf16Path, LONGEST_WIDE_PATH))
        return nullptr;
    return _wfopen(reader->utf16Path, L"rb");
}
#endif

// Opens the source's file into reader->file or reader->descriptor, or
// refuses it; false when refused.
static bool OpenSourceFile(Bitstream *reader, const BitstreamSource &source)
{
    if (source.stream) {
        reader->file = source.stream;
        return true;
    }
    if (source.read) {
        reader->read = source.read;
        reader->readContext = source.readContext;
        return true;
    }
#ifdef _WIN32
    if (source.widePath)
        return (reader->file = _wfopen(source.widePath, L"rb")) != nullptr;
#endif
    if (!source.path) {
        RefuseOpen(reader, BITSTREAM_CANNOT_OPEN, EINVAL);
        return false;
    }
#ifndef _WIN32
    reader->descriptor = OpenPath(reader, source);
    reader->hasDescriptor = reader->descriptor >= 0;
    return reader->hasDescriptor;
#else
    FILE *file;
    int interrupted = 0;
    // A FIFO's open waits for its writer, and a signal may end the wait.
    do
        file = std::fopen(source.path, "rb");
    while (!file && errno == EINTR && ++interrupted <= MAX_INTERRUPTED_READS);
    if (!file)
        file = OpenUtf8Path(reader, source.path);
    return (reader->file = file) != nullptr;
#endif
}

int OpenBitstream(Bitstream *reader, const char *path)
{
    BitstreamSource source{};
    source.path = path;
    return OpenBitstreamSource(reader, source);
}

int OpenBitstreamSource(Bitstream *reader, const BitstreamSource &source)
{
    reader->openFailure = BITSTREAM_OPENED;
    reader->systemError = 0;
    reader->readError = 0;
    reader->bytesRead = 0;
    reader->failedReadOffset = 0;
    reader->openedSize = -1;
    reader->file = nullptr;
    reader->hasDescriptor = false;
    reader->read = nullptr;
    if (!OpenSourceFile(reader, source))
        return reader->openFailure == BITSTREAM_OPENED ? RefuseOpen(reader, BITSTREAM_CANNOT_OPEN, errno) : -1;
    // A descriptor was looked at as OpenPath opened it; a stream is looked
    // at here. It is read a whole chunk at a time straight into the buffer:
    // a stdio buffer would only be allocated and copied through.
    if (reader->file) {
        std::setvbuf(reader->file, nullptr, _IONBF, 0);
        struct stat status;
        const bool looked = fstat(fileno(reader->file), &status) == 0;
        if (looked && IsCharacterDevice(status.st_mode))
            return RefuseOpen(reader, BITSTREAM_CHARACTER_DEVICE, 0);
        if (looked && source.regularFileOnly && !IsRegularFileOrBlockDevice(status.st_mode))
            return RefuseOpen(reader, BITSTREAM_NOT_REGULAR_FILE, 0);
    }
    reader->bytePos = 0;
    reader->bitsLeft = 8;
    reader->validBytes = 0;
    reader->atEnd = 0;
    if (FillBitstream(reader))
        return 0;
    return RefuseOpen(reader, reader->readError ? BITSTREAM_FIRST_READ_FAILED : BITSTREAM_EMPTY, reader->systemError);
}

// Reads as fread does, until count bytes came, the file ended or a read
// failed; failed says which of the last two (errno why).
static size_t ReadUpTo(Bitstream *reader, uint8_t *into, size_t count, bool &failed)
{
    failed = false;
    if (reader->read) {
        size_t got = 0;
        while (got < count) {
            const int32_t part = reader->read(reader->readContext, into + got, static_cast<int32_t>(count - got));
            if (part <= 0) {
                failed = part < 0;
                break;
            }
            got += static_cast<size_t>(part);
        }
        return got;
    }
#ifndef _WIN32
    if (reader->hasDescriptor) {
        size_t got = 0;
        bool madeBlocking = false;
        while (got < count) {
            const ssize_t part = read(reader->descriptor, into + got, count - got);
            // Opened O_NONBLOCK: a FIFO whose writer is slow, or a file
            // system that honours the flag, would block. O_NONBLOCK is the
            // one status flag the open set that F_SETFL changes.
            if (part < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !madeBlocking) {
                madeBlocking = true;
                if (fcntl(reader->descriptor, F_SETFL, 0) == 0)
                    continue;
            }
            if (part <= 0) {
                failed = part < 0;
                break;
            }
            got += static_cast<size_t>(part);
            // The file's last byte is in: a read after it would bring nothing.
            const int64_t end = reader->bytesRead + (into - reader->buffer) + static_cast<int64_t>(got);
            if (reader->openedSize >= 0 && end >= reader->openedSize)
                break;
        }
        return got;
    }
#endif
    const size_t got = std::fread(into, 1, count, reader->file);
    failed = std::ferror(reader->file) != 0;
    std::clearerr(reader->file);
    return got;
}

int FillBitstream(Bitstream *reader)
{
    size_t n = 0;
    int interrupted = 0;
    for (;;) {
        errno = 0;
        bool failed;
        const size_t got = ReadUpTo(reader, reader->buffer + n, BITSTREAM_BUFFER_SIZE - n, failed);
        n += got;
        // A short read is the end of the file unless the read failed.
        if (n == BITSTREAM_BUFFER_SIZE || !failed)
            break;
        interrupted = got ? 1 : interrupted + 1;
        if (errno != EINTR || interrupted > MAX_INTERRUPTED_READS) {
            reader->readError = 1;
            reader->systemError = errno;
            reader->failedReadOffset = reader->bytesRead + static_cast<int64_t>(n);
            break;
        }
    }
    reader->bytesRead += static_cast<int64_t>(n);
    if (n == 0 || reader->readError) {
        reader->atEnd = 1;
        return 0;
    }
    reader->validBytes = static_cast<int32_t>(n);
    return 1;
}

int64_t BitstreamOffset(const Bitstream *reader)
{
    if (reader->atEnd)
        return reader->bytesRead;
    return reader->bytesRead - reader->validBytes + reader->bytePos;
}

// Steps past the current byte; when that empties the buffer, either the next
// chunk is read or, after a short chunk, the end of data is declared.
static void AdvanceByte(Bitstream *reader)
{
    reader->bytePos++;
    if (reader->bytePos == reader->validBytes) {
        if (reader->validBytes == BITSTREAM_BUFFER_SIZE)
            FillBitstream(reader);
        else
            reader->atEnd = 1;
        reader->bytePos = 0;
    }
}

uint32_t GetBit(Bitstream *reader)
{
    if (reader->atEnd)
        return 0;
    int32_t left = reader->bitsLeft;
    uint32_t bit = (reader->buffer[reader->bytePos] & BitMask[left]) >> (left - 1);
    if (--reader->bitsLeft == 0) {
        reader->bitsLeft = 8;
        AdvanceByte(reader);
    }
    return bit;
}

uint32_t GetBits(Bitstream *reader, int32_t count)
{
    uint32_t value = 0;
    if (count <= 0)
        return 0;
    if (reader->bitsLeft == 8 && count % 8 == 0) {
        for (int32_t i = 0; i < count / 8; i++) {
            uint32_t byte = 0;
            if (!reader->atEnd) {
                byte = reader->buffer[reader->bytePos];
                AdvanceByte(reader);
            }
            value = (value << 8) | byte;
        }
        return value;
    }
    for (int32_t i = 0; i < count; i++)
        value = (value << 1) | GetBit(reader);
    return value;
}

int PeekBufferedBits(const Bitstream *reader, int32_t count, uint32_t &value)
{
    if (reader->atEnd || count > (reader->validBytes - reader->bytePos - 1) * 8 + reader->bitsLeft)
        return 0;
    int32_t bytePos = reader->bytePos, left = reader->bitsLeft;
    value = 0;
    for (int32_t i = 0; i < count; i++) {
        value = (value << 1) | ((reader->buffer[bytePos] & BitMask[left]) >> (left - 1));
        if (--left == 0) {
            left = 8;
            bytePos++;
        }
    }
    return 1;
}

void SkipBufferedBytes(Bitstream *reader, int32_t count)
{
    reader->bytePos += count - 1;
    AdvanceByte(reader);
}

BitstreamOutcome GetBitstreamOutcome(const Bitstream *reader)
{
    return {reader->openFailure, reader->readError != 0, reader->systemError, reader->failedReadOffset,
            reader->bytesRead};
}

void CloseBitstream(Bitstream *reader)
{
    if (reader->file)
        std::fclose(reader->file);
#ifndef _WIN32
    if (reader->hasDescriptor)
        close(reader->descriptor);
#endif
    reader->file = nullptr;
    reader->hasDescriptor = false;
    reader->read = nullptr;
}

void CloseUnopenedSource(const BitstreamSource &source)
{
    if (source.stream)
        std::fclose(source.stream);
}

bool BitstreamIsOpen(const Bitstream *reader)
{
    return reader->file || reader->hasDescriptor || reader->read;
}
