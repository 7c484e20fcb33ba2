#include "input/paths.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <utility>

#include "input/paths_system.h"

namespace {

// The display name of a walked entry: its folder's name and its own.
std::string Join(const std::string &folder, const std::string &child, char separator)
{
    if (folder.empty() || folder.back() == separator || folder.back() == '/')
        return folder + child;
    return folder + separator + child;
}

// The kinds of Target a name gives.
Target ErrorTarget(std::string name, Error error)
{
    Target target;
    target.name = std::move(name);
    target.error = std::move(error);
    return target;
}

Target FileTarget(std::string name, fs::path path, bool walked)
{
    Target target;
    target.name = std::move(name);
    target.path = std::move(path);
    target.walked = walked;
    return target;
}

Target DirectoryTarget(std::string name, fs::path path, bool walked)
{
    Target target = FileTarget(std::move(name), std::move(path), walked);
    target.directory = true;
    return target;
}

// Whether a NUL-ended name sorts before another, unit by unit.
bool Before(const NativeChar *a, const NativeChar *b)
{
    for (; *a && *a == *b; a++, b++) {
    }
    return std::char_traits<NativeChar>::lt(*a, *b);
}

}  // namespace

void NameStore::Add(NameKind kind, const NativeChar *name, size_t length, int error)
{
    const size_t units = length + 2;
    if (blocks_.empty() || blockUnits_ - used_ < units) {
        // From 1 Ki units, doubling: a small directory takes little.
        blockUnits_ = std::max(units, std::min(BLOCK_UNITS, FIRST_BLOCK_UNITS << std::min<size_t>(blocks_.size(), 6)));
        blocks_.push_back(std::make_unique<NativeChar[]>(blockUnits_));
        used_ = 0;
    }
    NativeChar *record = blocks_.back().get() + used_;
    record[0] = static_cast<NativeChar>(kind);
    std::copy(name, name + length, record + 1);
    record[length + 1] = 0;
    used_ += units;
    records_.push_back(record);
    if (error)
        errors_[record] = error;
}

void NameStore::Sort()
{
    std::sort(records_.begin(), records_.end(),
              [](const NativeChar *a, const NativeChar *b) { return Before(a + 1, b + 1); });
}

size_t NameStore::Count(NameKind kind, size_t from) const
{
    size_t count = 0;
    for (size_t i = from; i < records_.size(); i++)
        count += Kind(i) == kind;
    return count;
}

int NameStore::Error(size_t i) const
{
    const auto found = errors_.find(records_[i]);
    return found == errors_.end() ? 0 : found->second;
}

struct ThreadFolders;

// A folder of a walk that holds folders, and so may be opened again for
// them: where it is, what it is, and its handle while open. Past its
// identity, what it holds is guarded by FolderLock.
struct WalkedFolder {
    std::shared_ptr<WalkedFolder> parent;  // null: the folder the walk began at
    fs::path name;                         // its name in parent; the whole name without one
    bool walked = false;                   // of the open by the whole name
    FolderIdentity identity;
    size_t unopened = 0;                        // folders in it not yet opened
    FolderHandle handle = NO_FOLDER;            // while open
    ThreadFolders *owner = nullptr;             // whose table of handles holds it
    std::list<WalkedFolder *>::iterator place;  // in the owner's list

    ~WalkedFolder();
};

namespace {

// Over every folder's handle: never destroyed, as a folder may be let go of
// as the process ends.
std::mutex &FolderLock()
{
    static std::mutex &lock = *new std::mutex;
    return lock;
}

}  // namespace

// The folders a thread holds open, most recently used first. A thread of a
// run may have a table of descriptors of its own (Linux): each closes its
// own, and another reaches them through the system. Under FolderLock.
struct ThreadFolders {
    long thread = ThisThread();
    std::list<WalkedFolder *> open;
    std::vector<FolderHandle> released;  // of folders other threads let go of: closed here

    ~ThreadFolders()
    {
        const std::lock_guard<std::mutex> held(FolderLock());
        for (WalkedFolder *folder : open) {
            CloseFolder(folder->handle);
            folder->handle = NO_FOLDER;
            folder->owner = nullptr;
        }
        for (FolderHandle handle : released)
            CloseFolder(handle);
    }
};

namespace {

void EndThreadFolders(void *folders)
{
    delete static_cast<ThreadFolders *>(folders);
}

ThreadFolders &OwnFolders()
{
    thread_local ThreadFolders *folders = nullptr;
    if (!folders) {
        folders = new ThreadFolders;
        CallAtThreadEnd(EndThreadFolders, folders);
    }
    return *folders;
}

// A folder stays open while folders in it are still to be opened, so that
// each is opened in the one it was found in, never by a name that may lead
// elsewhere by then. Past a thread's budget of handles the least recently
// used are closed; one needed again is reopened in its parent, the parent
// first if it is closed too, and the folder the walk began at by its name,
// each checked to be the folder first opened. So a tree of any depth costs
// reopenings, not handles, and a folder moved meanwhile is then not found
// rather than followed elsewhere. All under FolderLock.
void Keep(WalkedFolder &folder, FolderHandle handle)
{
    ThreadFolders &own = OwnFolders();
    folder.handle = handle;
    folder.owner = &own;
    own.open.push_front(&folder);
    folder.place = own.open.begin();
}

void Drop(WalkedFolder &folder)
{
    ThreadFolders &owner = *folder.owner;
    if (&owner == &OwnFolders())
        CloseFolder(folder.handle);
    else
        owner.released.push_back(folder.handle);
    owner.open.erase(folder.place);
    folder.handle = NO_FOLDER;
    folder.owner = nullptr;
}

void DropIfDone(WalkedFolder &folder)
{
    if (folder.handle != NO_FOLDER && !folder.unopened)
        Drop(folder);
}

void Trim()
{
    ThreadFolders &own = OwnFolders();
    for (FolderHandle handle : own.released)
        CloseFolder(handle);
    own.released.clear();
    while (own.open.size() > FolderBudget())
        Drop(*own.open.back());
}

bool IsTheFolder(FolderHandle handle, const WalkedFolder &folder)
{
    FolderIdentity identity;
    return ReadIdentity(handle, identity) && identity.high == folder.identity.high &&
           identity.low == folder.identity.low;
}

// A handle of folder in this thread's table: its own (borrowed false), or
// one to close after use. Returns NO_FOLDER with error set when the folder
// cannot be opened, or is no longer where it was.
FolderHandle Use(WalkedFolder &folder, bool &borrowed, int &error)
{
    ThreadFolders &own = OwnFolders();
    borrowed = false;
    if (folder.handle != NO_FOLDER && folder.owner == &own) {
        own.open.splice(own.open.begin(), own.open, folder.place);
        return folder.handle;
    }
    FolderHandle handle =
        folder.handle != NO_FOLDER ? FolderFromThread(folder.owner->thread, folder.handle, error) : NO_FOLDER;
    if (handle == NO_FOLDER && folder.parent) {
        bool parentBorrowed;
        const FolderHandle in = Use(*folder.parent, parentBorrowed, error);
        handle = in == NO_FOLDER ? NO_FOLDER : OpenFolderIn(in, folder.name.c_str(), error);
        if (parentBorrowed)
            CloseFolder(in);
        DropIfDone(*folder.parent);
        Trim();
    } else if (handle == NO_FOLDER) {
        handle = OpenFolderByName(folder.name, folder.walked, error);
    }
    if (handle == NO_FOLDER)
        return NO_FOLDER;
    if (!IsTheFolder(handle, folder)) {
        CloseFolder(handle);
        error = FOLDER_GONE;
        return NO_FOLDER;
    }
    borrowed = folder.handle != NO_FOLDER;
    if (!borrowed)
        Keep(folder, handle);
    return handle;
}

}  // namespace

WalkedFolder::~WalkedFolder()
{
    const std::lock_guard<std::mutex> held(FolderLock());
    if (handle != NO_FOLDER)
        Drop(*this);
}

FolderHandle OpenWalkedFolder(const Target &directory, int &error)
{
    if (!directory.parent)
        return OpenFolderByName(WalkedPath(directory), directory.walked, error);
    WalkedFolder &in = *directory.parent;
    const std::lock_guard<std::mutex> held(FolderLock());
    in.unopened -= in.unopened ? 1 : 0;
    bool borrowed;
    const FolderHandle at = Use(in, borrowed, error);
    const FolderHandle handle =
        at == NO_FOLDER ? NO_FOLDER : OpenFolderIn(at, directory.path.filename().c_str(), error);
    if (borrowed)
        CloseFolder(at);
    DropIfDone(in);
    Trim();
    return handle;
}

std::shared_ptr<WalkedFolder> KeepFolder(const Target &directory, const FolderIdentity &identity, FolderHandle handle,
                                         size_t folders)
{
    auto walked = std::make_shared<WalkedFolder>();
    walked->parent = directory.parent;
    walked->name = directory.parent ? directory.path.filename() : WalkedPath(directory);
    walked->walked = directory.walked;
    walked->identity = identity;
    walked->unopened = folders;
    if (handle != NO_FOLDER) {
        const std::lock_guard<std::mutex> held(FolderLock());
        Keep(*walked, handle);
        Trim();
    }
    return walked;
}

std::vector<FolderHandle> FolderHandlesHeld()
{
    const std::lock_guard<std::mutex> held(FolderLock());
    const ThreadFolders &own = OwnFolders();
    std::vector<FolderHandle> handles = own.released;
    for (const WalkedFolder *folder : own.open)
        handles.push_back(folder->handle);
    return handles;
}

namespace {

// The record of a name a directory holds.
Target MakeEntry(const std::string &folderName, const fs::path &folder, const NameStore &store, size_t i)
{
    const NativeChar *name = store.Name(i);
    std::string childName = Join(folderName, NameInUtf8(name), fs::path::preferred_separator);
    const NameKind kind = store.Kind(i);
    if (kind == DANGLING_NAME)
        return ErrorTarget(std::move(childName), KindError(ErrorKind::DANGLING_SYMLINK));
    if (kind == STATUS_ERROR_NAME)
        return ErrorTarget(std::move(childName), SystemError(store.Error(i), Failed::STATUS));
    fs::path child = folder / name;
    if (kind == FOLDER_NAME)
        return DirectoryTarget(std::move(childName), std::move(child), true);
    if (kind == REPARSE_NAME && IsDanglingLink(child))
        return ErrorTarget(std::move(childName), KindError(ErrorKind::DANGLING_SYMLINK));
    return FileTarget(std::move(childName), std::move(child), true);
}

}  // namespace

Target NamedTarget(const std::string &name, bool recursive)
{
    if (name.find('\0') != std::string::npos) {
        std::string shown = name;
        for (size_t at; (at = shown.find('\0')) != std::string::npos;)
            shown.replace(at, 1, "\\0");
        return ErrorTarget(shown, KindError(ErrorKind::NAME_HOLDS_NUL));
    }
    fs::path path;
    if (!PathToOpen(name, path))
        return ErrorTarget(name, KindError(ErrorKind::NAME_NOT_UNICODE));
    // A name whose status cannot be read is still handed to the check, whose
    // open tells why (Windows devices such as NUL have no status, but open);
    // a dangling symlink is told as a walk tells it. The name's own status
    // first: for a file that is no symlink one call tells both, and the
    // check need not read it as a link (NamesThisProcess).
    std::error_code error;
    const fs::file_status own = fs::symlink_status(path, error);
    const bool link = fs::is_symlink(own);
    const fs::file_status status = link ? fs::status(path, error) : own;
    if (status.type() == fs::file_type::not_found && IsDanglingLink(path))
        return ErrorTarget(name, KindError(ErrorKind::DANGLING_SYMLINK));
    if (!fs::is_directory(status)) {
        Target target = FileTarget(name, path, false);
        target.seenNotLink = !link;
        return target;
    }
    if (!recursive)
        return ErrorTarget(name, KindError(ErrorKind::DIRECTORY_WITHOUT_RECURSIVE));
    return DirectoryTarget(name, path, false);
}

struct DirectoryEntries::Names {
    std::string name;    // the directory's, as the walk names it
    fs::path folder;     // where it is read
    Error error;         // why it cannot be listed, until told
    Skipped skipped;     // told with the first slice
    bool begun = false;  // a slice was made: what it passed over was told
    NameStore store;
    std::shared_ptr<WalkedFolder> open;  // what its directories are opened in
    size_t next = 0;
    std::function<void(Listing &)> adjust;
};

DirectoryEntries::DirectoryEntries(const Target &directory, std::function<void(Listing &)> adjust)
    : names_(std::make_unique<Names>())
{
    Names &names = *names_;
    names.name = directory.name;
    names.folder = WalkedPath(directory);
    names.adjust = std::move(adjust);
    names.open = ReadFolder(directory, names.store, names.skipped, names.error);
    if (names.error) {
        names.store = {};
        names.skipped = {};
    }
    names.store.Sort();
}

DirectoryEntries::~DirectoryEntries() = default;
DirectoryEntries::DirectoryEntries(DirectoryEntries &&) noexcept = default;

void DirectoryEntries::Next(size_t most, Listing &listing)
{
    Names &names = *names_;
    names.begun = true;
    if (names.error) {
        listing.entries.push_back(ErrorTarget(names.name, std::exchange(names.error, {})));
        return;
    }
    AddSkipped(listing.skipped, std::exchange(names.skipped, {}));
    for (; most > 0 && names.next < names.store.Size(); most--, names.next++) {
        listing.entries.push_back(MakeEntry(names.name, names.folder, names.store, names.next));
        if (listing.entries.back().directory)
            listing.entries.back().parent = names.open;
    }
    if (names.adjust)
        names.adjust(listing);
}

bool DirectoryEntries::Done() const
{
    return names_->begun && !names_->error && names_->next == names_->store.Size();
}

size_t DirectoryEntries::Left() const
{
    return names_->store.Size() - names_->next;
}

void WalkDirectory(const Target &directory, Targets &targets)
{
    // Entries the walk holds of each directory it is in, at most.
    const size_t SLICE = 64;
    struct Level {
        DirectoryEntries entries;
        Listing slice;
        size_t next = 0;
    };
    std::vector<Level> stack;
    const auto enter = [&](const Target &folder) {
        stack.push_back({DirectoryEntries(folder, targets.adjuster ? targets.adjuster() : nullptr), {}, 0});
    };
    enter(directory);
    while (!stack.empty()) {
        Level &level = stack.back();
        if (level.next < level.slice.entries.size()) {
            Target entry = std::move(level.slice.entries[level.next++]);
            if (entry.directory)
                enter(entry);
            else
                targets.add(std::move(entry));
        } else if (level.entries.Done()) {
            stack.pop_back();
        } else {
            level.slice = {};
            level.next = 0;
            level.entries.Next(SLICE, level.slice);
            AddSkipped(targets.skipped, level.slice.skipped);
        }
    }
}

void AddSkipped(Skipped &to, const Skipped &from)
{
    to.symlinksToDirectories += from.symlinksToDirectories;
    to.junctions += from.junctions;
    to.fifos += from.fifos;
    to.sockets += from.sockets;
    to.devices += from.devices;
    to.emptyEntries += from.emptyEntries;
}

void AddListEntry(const std::string &name, bool recursive, Targets &targets)
{
    if (name.empty())
        targets.skipped.emptyEntries++;
    else
        targets.add(NamedTarget(name, recursive));
}

void AddArgument(const std::string &name, bool recursive, Targets &targets)
{
    if (name == "-") {
        Target input = FileTarget(name, {}, false);
        input.standardInput = true;
        targets.add(std::move(input));
    } else
        targets.add(NamedTarget(name, recursive));
}

std::string DvdTitleName(const std::string &source, int title)
{
    return source + ": title " + std::to_string(title);
}

std::string DvdTitleSource(const Target &title)
{
    return title.name.substr(0, title.name.size() - DvdTitleName("", title.dvdTitle).size());
}

size_t Skipped::Total() const
{
    return symlinksToDirectories + junctions + fifos + sockets + devices + emptyEntries;
}

std::string DescribeSkipped(const Skipped &skipped, bool nulSeparated)
{
    const struct {
        size_t count;
        const char *one, *many;
    } kinds[] = {{skipped.symlinksToDirectories, "symlink to a directory", "symlinks to directories"},
                 {skipped.junctions, "junction", "junctions"},
                 {skipped.fifos, "FIFO", "FIFOs"},
                 {skipped.sockets, "socket", "sockets"},
                 {skipped.devices, "device", "devices"},
                 {skipped.emptyEntries, nulSeparated ? "empty entry in a list" : "empty line in a list",
                  nulSeparated ? "empty entries in a list" : "empty lines in a list"}};
    if (!skipped.Total())
        return "";
    std::string line = std::to_string(skipped.Total()) + " skipped:";
    const char *separator = " ";
    for (const auto &kind : kinds)
        if (kind.count) {
            line += separator + std::to_string(kind.count) + " " + (kind.count == 1 ? kind.one : kind.many);
            separator = ", ";
        }
    return line;
}

bool ReadList(std::FILE *list, bool nulSeparated, const std::function<void(std::string &&)> &take,
              const std::function<void()> &taken)
{
    const char separator = nulSeparated ? '\0' : '\n';
    const bool crLf = LIST_LINES_END_IN_CR_LF && !nulSeparated;
    // Hands on every whole entry in text, and the rest too at the end.
    const auto split = [&](std::string &text, bool atEnd) {
        size_t start = 0;
        for (size_t end; start < text.size(); start = end + 1) {
            end = text.find(separator, start);
            if (end == std::string::npos && !atEnd)
                break;
            if (end == std::string::npos)
                end = text.size();
            std::string entry = text.substr(start, end - start);
            if (crLf && !entry.empty() && entry.back() == '\r')
                entry.pop_back();
            take(std::move(entry));
        }
        text.erase(0, std::min(start, text.size()));
        if (taken)
            taken();
    };
    std::string text;
    if (!ReadListText(list, text, [&](std::string &read) { split(read, false); }))
        return false;
    split(text, true);
    return true;
}
