// The walk and the lists on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "input/paths_system.h"

namespace {

const int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Opens a directory whose name is PATH_MAX bytes or longer, which no open
// takes whole: a run of its parts at a time, each run shorter, every one
// opened in the one before it. Returns -1 with errno set when it cannot be.
int OpenLongDirectory(const std::string &name, int flags)
{
    int at = AT_FDCWD;
    for (size_t start = 0; start < name.size();) {
        size_t end = name.size();
        if (end - start >= PATH_MAX) {
            end = name.rfind('/', start + PATH_MAX - 1);
            if (end == std::string::npos || end <= start) {
                if (at != AT_FDCWD)
                    close(at);
                errno = ENAMETOOLONG;
                return -1;
            }
        }
        const int next = openat(at, name.substr(start, end - start).c_str(), end == name.size() ? flags : FOLDER_FLAGS);
        const int error = errno;
        if (at != AT_FDCWD)
            close(at);
        if (next < 0) {
            errno = error;
            return -1;
        }
        at = next;
        start = end + 1;
    }
    return at;
}

int OpenByName(const std::string &name, int flags)
{
    return name.size() < PATH_MAX ? open(name.c_str(), flags) : OpenLongDirectory(name, flags);
}

// The file type of a stat's mode as readdir spells it.
unsigned char TypeOfMode(mode_t mode)
{
    return S_ISREG(mode)    ? DT_REG
           : S_ISDIR(mode)  ? DT_DIR
           : S_ISLNK(mode)  ? DT_LNK
           : S_ISFIFO(mode) ? DT_FIFO
           : S_ISSOCK(mode) ? DT_SOCK
                            : DT_CHR;
}

// Reads an open directory's names: the type readdir gives saves a status
// read for all but symlinks, and what is read is read here, while the
// directory is open, so that no descriptor is held for the slices. Names are
// looked at relative to the open directory. Returns 0, or errno.
int ReadNames(DIR *stream, NameStore &store, Skipped &skipped)
{
    const dirent *entry;
    for (errno = 0; (entry = readdir(stream)); errno = 0) {
        const char *child = entry->d_name;
        unsigned char type = entry->d_type;
        struct stat status;
        int error = 0;
        if (std::strcmp(child, ".") == 0 || std::strcmp(child, "..") == 0)
            continue;
        if (type == DT_UNKNOWN && fstatat(dirfd(stream), child, &status, AT_SYMLINK_NOFOLLOW) != 0)
            error = errno;
        else if (type == DT_UNKNOWN)
            type = TypeOfMode(status.st_mode);
        // A directory a symlink names is passed over: the real ones are listed.
        if (!error && type == DT_LNK && fstatat(dirfd(stream), child, &status, 0) != 0)
            error = errno == ENOENT || errno == ENOTDIR ? -1 : errno;
        else if (!error && type == DT_LNK)
            type = S_ISDIR(status.st_mode) ? static_cast<unsigned char>(DT_LNK) : TypeOfMode(status.st_mode);
        const size_t length = std::strlen(child);
        if (error < 0)
            store.Add(DANGLING_NAME, child, length);
        else if (error)
            store.Add(STATUS_ERROR_NAME, child, length, error);
        else if (type == DT_DIR)
            store.Add(FOLDER_NAME, child, length);
        else if (type == DT_REG)
            store.Add(FILE_NAME, child, length);
        else if (type == DT_LNK)
            skipped.symlinksToDirectories++;
        else if (type == DT_FIFO)
            skipped.fifos++;
        else if (type == DT_SOCK)
            skipped.sockets++;
        else
            skipped.devices++;
    }
    return errno;
}

}  // namespace

// A small share of the thread's descriptors past the few a listing and a
// check take beside the standard three, and none under a limit that leaves
// no more.
size_t FolderBudget()
{
    static const size_t budget = [] {
        const size_t TAKEN = 8;
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return MOST_FOLDERS_HELD;
        return limit.rlim_cur <= TAKEN ? 0 : std::min<size_t>((limit.rlim_cur - TAKEN) / 4, MOST_FOLDERS_HELD);
    }();
    return budget;
}

FolderHandle OpenFolderByName(const fs::path &name, bool walked, int &error)
{
    const int descriptor = OpenByName(name.native(), FOLDER_FLAGS | (walked ? O_NOFOLLOW : 0));
    error = errno;
    return descriptor;
}

FolderHandle OpenFolderIn(FolderHandle folder, const char *name, int &error)
{
    const int descriptor = openat(static_cast<int>(folder), name, FOLDER_FLAGS | O_NOFOLLOW);
    error = errno;
    return descriptor;
}

bool ReadIdentity(FolderHandle folder, FolderIdentity &identity)
{
    struct stat status;
    if (fstat(static_cast<int>(folder), &status) != 0)
        return false;
    identity = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
    return true;
}

void CloseFolder(FolderHandle folder)
{
    close(static_cast<int>(folder));
}

const int FOLDER_GONE = ENOENT;

std::vector<int> FolderDescriptorsHeld()
{
    const std::vector<FolderHandle> handles = FolderHandlesHeld();
    return {handles.begin(), handles.end()};
}

std::shared_ptr<WalkedFolder> ReadFolder(const Target &directory, NameStore &store, Skipped &skipped, Error &error)
{
    int failed = 0;
    const int descriptor = static_cast<int>(OpenWalkedFolder(directory, failed));
    DIR *stream = descriptor < 0 ? nullptr : fdopendir(descriptor);
    if (!stream) {
        error = SystemError(descriptor < 0 ? failed : errno, Failed::LIST);
        if (descriptor >= 0)
            close(descriptor);
        return nullptr;
    }
    const size_t before = store.Size();
    if ((failed = ReadNames(stream, store, skipped))) {
        error = SystemError(failed, Failed::LIST);
        closedir(stream);
        return nullptr;
    }
    const size_t folders = store.Count(FOLDER_NAME, before);
    // The stream's descriptor goes with it: the folder keeps a copy.
    FolderIdentity identity;
    std::shared_ptr<WalkedFolder> walked =
        folders && ReadIdentity(dirfd(stream), identity)
            ? KeepFolder(directory, identity, fcntl(dirfd(stream), F_DUPFD_CLOEXEC, 0), folders)
            : nullptr;
    closedir(stream);
    return walked;
}

fs::path WalkedPath(const Target &directory)
{
    return directory.path;
}

bool IsDanglingLink(const fs::path &path)
{
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(path, error));
}

std::string NameInUtf8(const char *name)
{
    return name;
}

bool PathToOpen(const std::string &name, fs::path &path)
{
    path = name;
    return true;
}

const bool LIST_LINES_END_IN_CR_LF = false;

bool ReadListText(std::FILE *list, std::string &text, const std::function<void(std::string &)> &take)
{
    // A read, not fread, so that a list from a pipe is taken as it comes.
    char buffer[1 << 16];
    ssize_t n;
    while ((n = read(fileno(list), buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        text.append(buffer, static_cast<size_t>(n));
        take(text);
    }
    return true;
}

bool PathFromName(const std::string &name, fs::path &path)
{
    if (name.find('\0') != std::string::npos)
        return false;
    path = name;
    return true;
}

std::FILE *OpenList(const std::string &name)
{
    // Close-on-exec: worker processes have no use for it.
    return std::fopen(name.c_str(), "rbe");
}

std::FILE *OpenForWriting(const std::string &name)
{
    // Close-on-exec too.
    return std::fopen(name.c_str(), "wbe");
}

namespace {

struct AtThreadEnd {
    void (*end)(void *);
    void *context;
};

pthread_key_t AtThreadEndKey()
{
    static const pthread_key_t key = [] {
        pthread_key_t made;
        pthread_key_create(&made, [](void *call) {
            const AtThreadEnd at = *static_cast<AtThreadEnd *>(call);
            delete static_cast<AtThreadEnd *>(call);
            at.end(at.context);
        });
        return made;
    }();
    return key;
}

}  // namespace

void CallAtThreadEnd(void (*end)(void *), void *context)
{
    pthread_setspecific(AtThreadEndKey(), new AtThreadEnd{end, context});
}
