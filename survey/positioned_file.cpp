/*
 * Opens a path a second time and reads blocks at absolute offsets, through stdio on Windows and a
 * POSIX descriptor elsewhere. A read needs a successful open before it. The handle doubles as the
 * open flag, and closing resets it, so a second close does nothing. The size is taken once, at
 * opening.
 */
#include "positioned_file.h"

#include <sys/stat.h>

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#ifdef _WIN32
bool OpenPositionedFile(PositionedFile &file, const BitstreamSource *source, const Bitstream *reader)
{
    file.file = source && source->widePath ? _wfopen(source->widePath, L"rb") : nullptr;
    if (!file.file && source && source->path) {
        file.file = std::fopen(source->path, "rb");
        // The reader opened it by its UTF-16 form.
        if (!file.file && reader->utf16Path[0])
            file.file = _wfopen(reader->utf16Path, L"rb");
    }
    if (!file.file)
        return false;
    struct _stat64 status;
    // Asks the open handle, not the path, so the answer is about the very file that will be read.
    if (_fstat64(_fileno(file.file), &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) {
        ClosePositionedFile(file);
        return false;
    }
    // Must come before the first read on the stream. Unbuffered, stdio holds no read-ahead that
    // the next seek would discard.
    std::setvbuf(file.file, nullptr, _IONBF, 0);
    file.size = status.st_size;
    return true;
}

bool PositionedFileIsOpen(const PositionedFile &file)
{
    return file.file != nullptr;
}

int32_t ReadPositioned(PositionedFile &file, int64_t offset, uint8_t *bytes, int32_t size)
{
    if (_fseeki64(file.file, offset, SEEK_SET) != 0)
        return -1;
    const size_t count = std::fread(bytes, 1, static_cast<size_t>(size), file.file);
    // A short count alone means the end: 100 bytes asked with 40 left returns 40. Only ferror
    // makes it -1.
    return count < static_cast<size_t>(size) && std::ferror(file.file) ? -1 : static_cast<int32_t>(count);
}

void ClosePositionedFile(PositionedFile &file)
{
    if (file.file)
        std::fclose(file.file);
    file.file = nullptr;
}
#else
bool OpenPositionedFile(PositionedFile &file, const BitstreamSource *source, const Bitstream *)
{
    // Set before the first return, so a failed open leaves the file closed.
    file.descriptor = -1;
    if (!source || !source->path)
        return false;
    // Without waiting: the path may have become a FIFO since it was read.
    int descriptor;
    do
        descriptor = open(source->path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        return false;
    struct stat status;
    const bool seekable = fstat(descriptor, &status) == 0 && (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode));
    // Seeking to the end also sizes a block device, whose st_size need not tell it. The moved
    // position doesn't matter, as pread takes its own offset.
    const off_t size = seekable ? lseek(descriptor, 0, SEEK_END) : -1;
    if (size < 0) {
        close(descriptor);
        return false;
    }
    file.descriptor = descriptor;
    file.size = size;
    return true;
}

bool PositionedFileIsOpen(const PositionedFile &file)
{
    return file.descriptor >= 0;
}

int32_t ReadPositioned(PositionedFile &file, int64_t offset, uint8_t *bytes, int32_t size)
{
    // A signal may interrupt a read before it gets data; the retries are bounded, and running out
    // of them counts as failure.
    for (int interrupted = 0; interrupted < MAX_INTERRUPTED_READS; interrupted++) {
        const ssize_t count = pread(file.descriptor, bytes, static_cast<size_t>(size), offset);
        if (count >= 0)
            return static_cast<int32_t>(count);
        if (errno != EINTR)
            return -1;
    }
    return -1;
}

void ClosePositionedFile(PositionedFile &file)
{
    if (file.descriptor >= 0)
        close(file.descriptor);
    file.descriptor = -1;
}
#endif
