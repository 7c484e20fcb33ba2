/*
 * Opens, creates, renames and identifies files through stdio and POSIX calls. The functions share
 * no state and none calls another; a failure comes back as null, false, an errno value or an
 * identity not known.
 */
#include "platform/platform.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Every descriptor is close-on-exec: a worker started while one is open must
// not hold the file for its whole life.
std::FILE *OpenForReading(const fs::path &path)
{
    return std::fopen(path.c_str(), "rbe");
}

std::FILE *CreateNew(const fs::path &path)
{
    // O_EXCL fails with EEXIST when the name is taken, even by a dangling symlink, so nothing is
    // overwritten.
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    std::FILE *file = descriptor < 0 ? nullptr : fdopen(descriptor, "wb");
    if (!file && descriptor >= 0) {
        // close may change errno, and the caller needs the reason fdopen failed.
        const int error = errno;
        close(descriptor);
        errno = error;
    }
    return file;
}

std::FILE *CreateOrEmpty(const fs::path &path)
{
    return std::fopen(path.c_str(), "wbe");
}

std::FILE *CreateScratch(const fs::path &path)
{
    std::FILE *file = std::fopen(path.c_str(), "w+be");
    if (file)
        unlink(path.c_str());
    return file;
}

bool SeekTo(std::FILE *file, int64_t offset)
{
    return fseeko(file, offset, SEEK_SET) == 0;
}

int RenameOver(const fs::path &from, const fs::path &to)
{
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::FILE *DuplicateStandardInput()
{
    // A plain dup would leave the copy without close-on-exec. The copy shares its read position
    // with descriptor 0.
    const int copy = fcntl(0, F_DUPFD_CLOEXEC, 0);
    std::FILE *stream = copy < 0 ? nullptr : fdopen(copy, "rb");
    if (!stream && copy >= 0)
        close(copy);
    return stream;
}

int ProcessId()
{
    return static_cast<int>(getpid());
}

FileIdentity IdentityOf(const fs::path &path)
{
    FileIdentity identity;
    struct stat status;
    // stat, unlike lstat, gives a symlink the identity of its target.
    if (stat(path.c_str(), &status) == 0) {
        identity.volume = static_cast<uint64_t>(status.st_dev);
        identity.file = static_cast<uint64_t>(status.st_ino);
        identity.known = true;
    }
    return identity;
}
