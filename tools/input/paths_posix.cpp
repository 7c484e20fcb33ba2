// The walk and the lists on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <list>
#include <mutex>

#include "input/paths_system.h"

namespace {

const int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

}  // namespace

struct ThreadFolders;

// A folder of a walk that holds folders, and so may be opened again for
// them: where it is, what it is, and its descriptor while open. Past its
// identity, what it holds is guarded by FolderLock.
struct WalkedFolder {
    std::shared_ptr<WalkedFolder> parent;  // null: the folder the walk began at
    std::string name;                      // its name in parent; the whole name without one
    int flags = FOLDER_FLAGS;              // of the open by the whole name
    dev_t device = 0;
    ino_t inode = 0;
    size_t unopened = 0;                        // folders in it not yet opened
    int descriptor = -1;                        // while open
    ThreadFolders *owner = nullptr;             // whose table of descriptors holds it
    std::list<WalkedFolder *>::iterator place;  // in the owner's list

    ~WalkedFolder();
};

namespace {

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

// Over every folder's descriptor: never destroyed, as a folder may be let go
// of as the process ends.
std::mutex &FolderLock()
{
    static std::mutex &lock = *new std::mutex;
    return lock;
}

// Folders a thread keeps open, at most: enough that a walk of ordinary
// depth never reopens a folder; a small share of the thread's descriptors
// past the few a listing and a check take beside the standard three, and
// none under a limit that leaves no more.
size_t FolderBudget()
{
    static const size_t budget = [] {
        const size_t MOST = 256, TAKEN = 8;
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return MOST;
        return limit.rlim_cur <= TAKEN ? 0 : std::min<size_t>((limit.rlim_cur - TAKEN) / 4, MOST);
    }();
    return budget;
}

}  // namespace

// The folders a thread holds open, most recently used first. A thread of a
// run may have a table of descriptors of its own: each closes its own, and
// another reaches them through the system. Under FolderLock.
struct ThreadFolders {
    long thread = ThisThread();
    std::list<WalkedFolder *> open;
    std::vector<int> released;  // of folders other threads let go of: closed here

    ~ThreadFolders()
    {
        const std::lock_guard<std::mutex> held(FolderLock());
        for (WalkedFolder *folder : open) {
            close(folder->descriptor);
            folder->descriptor = -1;
            folder->owner = nullptr;
        }
        for (int descriptor : released)
            close(descriptor);
    }
};

namespace {

ThreadFolders &OwnFolders()
{
    thread_local ThreadFolders folders;
    return folders;
}

// A folder stays open while folders in it are still to be opened, so that
// each is opened in the one it was found in, never by a name that may lead
// elsewhere by then. Past a thread's budget of descriptors the least
// recently used are closed; one needed again is reopened in its parent, the
// parent first if it is closed too, and the folder the walk began at by its
// name, each checked to be the folder first opened. So a tree of any depth
// costs reopenings, not descriptors, and a folder moved meanwhile is then not
// found rather than followed elsewhere. All under FolderLock.
void Keep(WalkedFolder &folder, int descriptor)
{
    ThreadFolders &own = OwnFolders();
    folder.descriptor = descriptor;
    folder.owner = &own;
    own.open.push_front(&folder);
    folder.place = own.open.begin();
}

void Drop(WalkedFolder &folder)
{
    ThreadFolders &owner = *folder.owner;
    if (&owner == &OwnFolders())
        close(folder.descriptor);
    else
        owner.released.push_back(folder.descriptor);
    owner.open.erase(folder.place);
    folder.descriptor = -1;
    folder.owner = nullptr;
}

void DropIfDone(WalkedFolder &folder)
{
    if (folder.descriptor >= 0 && !folder.unopened)
        Drop(folder);
}

void Trim()
{
    ThreadFolders &own = OwnFolders();
    for (int descriptor : own.released)
        close(descriptor);
    own.released.clear();
    while (own.open.size() > FolderBudget())
        Drop(*own.open.back());
}

bool IsTheFolder(int descriptor, const WalkedFolder &folder)
{
    struct stat status;
    return fstat(descriptor, &status) == 0 && status.st_dev == folder.device && status.st_ino == folder.inode;
}

// A descriptor of folder in this thread's table: its own (borrowed false),
// or one to close after use. Returns -1 with errno set when the folder
// cannot be opened, or is no longer where it was.
int Use(WalkedFolder &folder, bool &borrowed)
{
    ThreadFolders &own = OwnFolders();
    borrowed = false;
    if (folder.descriptor >= 0 && folder.owner == &own) {
        own.open.splice(own.open.begin(), own.open, folder.place);
        return folder.descriptor;
    }
    int descriptor = folder.descriptor >= 0 ? DescriptorFromThread(folder.owner->thread, folder.descriptor) : -1;
    if (descriptor < 0 && folder.parent) {
        bool parentBorrowed;
        const int in = Use(*folder.parent, parentBorrowed);
        descriptor = in < 0 ? -1 : openat(in, folder.name.c_str(), FOLDER_FLAGS | O_NOFOLLOW);
        const int error = errno;
        if (parentBorrowed)
            close(in);
        DropIfDone(*folder.parent);
        Trim();
        errno = error;
    } else if (descriptor < 0) {
        descriptor = OpenByName(folder.name, folder.flags);
    }
    if (descriptor < 0)
        return -1;
    if (!IsTheFolder(descriptor, folder)) {
        close(descriptor);
        errno = ENOENT;
        return -1;
    }
    borrowed = folder.descriptor >= 0;
    if (!borrowed)
        Keep(folder, descriptor);
    return descriptor;
}

// Opens a directory of a walk: in the folder it was found in, or by name.
int OpenFolder(const Target &directory)
{
    if (!directory.parent)
        return OpenByName(directory.name, FOLDER_FLAGS | (directory.walked ? O_NOFOLLOW : 0));
    WalkedFolder &in = *directory.parent;
    const std::lock_guard<std::mutex> held(FolderLock());
    in.unopened -= in.unopened ? 1 : 0;
    bool borrowed;
    const int at = Use(in, borrowed);
    const int descriptor = at < 0 ? -1 : openat(at, directory.path.filename().c_str(), FOLDER_FLAGS | O_NOFOLLOW);
    const int error = errno;
    if (borrowed)
        close(at);
    DropIfDone(in);
    Trim();
    errno = error;
    return descriptor;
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

// The folder a stream reads, kept for the folders in it: open while the
// budget allows, else to be reopened.
std::shared_ptr<WalkedFolder> KeepFolder(const Target &directory, DIR *stream, size_t folders)
{
    struct stat status;
    if (fstat(dirfd(stream), &status) != 0)
        return nullptr;
    auto walked = std::make_shared<WalkedFolder>();
    walked->parent = directory.parent;
    walked->name = directory.parent ? directory.path.filename().native() : directory.name;
    walked->flags = FOLDER_FLAGS | (directory.walked ? O_NOFOLLOW : 0);
    walked->device = status.st_dev;
    walked->inode = status.st_ino;
    walked->unopened = folders;
    const int descriptor = fcntl(dirfd(stream), F_DUPFD_CLOEXEC, 0);
    if (descriptor >= 0) {
        const std::lock_guard<std::mutex> held(FolderLock());
        Keep(*walked, descriptor);
        Trim();
    }
    return walked;
}

}  // namespace

std::vector<int> FolderDescriptorsHeld()
{
    const std::lock_guard<std::mutex> held(FolderLock());
    const ThreadFolders &own = OwnFolders();
    std::vector<int> descriptors = own.released;
    for (const WalkedFolder *folder : own.open)
        descriptors.push_back(folder->descriptor);
    return descriptors;
}

WalkedFolder::~WalkedFolder()
{
    const std::lock_guard<std::mutex> held(FolderLock());
    if (descriptor >= 0)
        Drop(*this);
}

std::shared_ptr<WalkedFolder> ReadFolder(const Target &directory, NameStore &store, Skipped &skipped, Error &error)
{
    const int descriptor = OpenFolder(directory);
    DIR *stream = descriptor < 0 ? nullptr : fdopendir(descriptor);
    if (!stream) {
        error = SystemError(errno, Failed::LIST);
        if (descriptor >= 0)
            close(descriptor);
        return nullptr;
    }
    const size_t before = store.Size();
    if (const int failed = ReadNames(stream, store, skipped)) {
        error = SystemError(failed, Failed::LIST);
        closedir(stream);
        return nullptr;
    }
    size_t folders = 0;
    for (size_t i = before; i < store.Size(); i++)
        folders += store.Kind(i) == FOLDER_NAME;
    std::shared_ptr<WalkedFolder> walked = folders ? KeepFolder(directory, stream, folders) : nullptr;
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
