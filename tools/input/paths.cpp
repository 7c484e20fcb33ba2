#include "input/paths.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

std::string DescribeSystemError(int error, const char *failed)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return "not found";
    case EACCES:
    case EPERM:
        return "permission denied";
    case EISDIR:
        return "is a directory";
    case ENAMETOOLONG:
        return "name too long to open";
    case ELOOP:
        return "symlink loop";
    default:
        return std::string(failed) + ": " + std::generic_category().message(error);
    }
}

namespace {

const char DIRECTORY_WITHOUT_RECURSIVE[] = "is a directory (use -r to check the files in it)";
const char DANGLING_SYMLINK[] = "dangling symlink";

// The display name of a walked entry: its folder's name and its own.
std::string Join(const std::string &folder, const std::string &child, char separator)
{
    if (folder.empty() || folder.back() == separator || folder.back() == '/')
        return folder + child;
    return folder + separator + child;
}

// The kinds of Target a name gives.
Target ErrorTarget(std::string name, std::string error)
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

void AddError(Targets &targets, const std::string &name, const std::string &error)
{
    targets.add(ErrorTarget(name, error));
}

// What a name held for a walk is, as its first unit.
enum NameKind : unsigned char {
    FILE_NAME = 1,
    FOLDER_NAME,
    DANGLING_NAME,
    STATUS_ERROR_NAME,  // its status cannot be read; the error is kept beside it
    REPARSE_NAME,       // a link to a file, or one that leads nowhere (Windows)
};

// Whether a NUL-ended name sorts before another, unit by unit.
template <typename Char> bool Before(const Char *a, const Char *b)
{
    for (; *a && *a == *b; a++, b++) {
    }
    return std::char_traits<Char>::lt(*a, *b);
}

// A directory's names, each held end to end after its kind and before a
// NUL, in blocks that never move: a name costs its length, two units and a
// pointer, not a Target.
template <typename Char> class NameStore {
public:
    void Add(NameKind kind, const Char *name, size_t length, int error = 0)
    {
        const size_t units = length + 2;
        if (blocks_.empty() || blockUnits_ - used_ < units) {
            // From 1 Ki units, doubling: a small directory takes little.
            blockUnits_ =
                std::max(units, std::min(BLOCK_UNITS, FIRST_BLOCK_UNITS << std::min<size_t>(blocks_.size(), 6)));
            blocks_.push_back(std::make_unique<Char[]>(blockUnits_));
            used_ = 0;
        }
        Char *record = blocks_.back().get() + used_;
        record[0] = static_cast<Char>(kind);
        std::copy(name, name + length, record + 1);
        record[length + 1] = 0;
        used_ += units;
        records_.push_back(record);
        if (error)
            errors_[record] = error;
    }
    void Sort()
    {
        std::sort(records_.begin(), records_.end(), [](const Char *a, const Char *b) { return Before(a + 1, b + 1); });
    }
    size_t Size() const { return records_.size(); }
    NameKind Kind(size_t i) const { return static_cast<NameKind>(records_[i][0]); }
    const Char *Name(size_t i) const { return records_[i] + 1; }
    int Error(size_t i) const
    {
        const auto found = errors_.find(records_[i]);
        return found == errors_.end() ? 0 : found->second;
    }

private:
    static constexpr size_t FIRST_BLOCK_UNITS = 1 << 10;
    static constexpr size_t BLOCK_UNITS = 64 << 10;
    std::vector<std::unique_ptr<Char[]>> blocks_;
    size_t blockUnits_ = 0, used_ = 0;
    std::vector<const Char *> records_;
    std::map<const Char *, int> errors_;  // of STATUS_ERROR_NAME records: few
};

#ifdef _WIN32

const char SEPARATOR = '\\';

std::string DescribeWindowsError(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return "not found";
    case ERROR_ACCESS_DENIED:
        return "permission denied";
    case ERROR_FILENAME_EXCED_RANGE:
        return "name too long to open";
    default:
        return "cannot be listed: " + std::system_category().message(static_cast<int>(error));
    }
}

// The path made absolute by hand: fs::absolute asks GetFullPathNameW, which
// strips a trailing dot or space.
fs::path Absolute(const fs::path &path)
{
    std::error_code error;
    return (path.is_absolute() ? path : fs::current_path(error) / path).lexically_normal().make_preferred();
}

// A name as Windows keeps it: absolute, in the \\?\ form, which takes any
// length and keeps a trailing dot or space.
fs::path ExactPath(const fs::path &path)
{
    const std::wstring text = Absolute(path).native();
    if (text.rfind(L"\\\\?\\", 0) == 0)
        return text;
    if (text.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + text.substr(2);
    return L"\\\\?\\" + text;
}

// Whether Windows would open another file than the one named: a part of the
// name ending in a dot or space, which the system strips, or a name beyond
// MAX_PATH.
bool NeedsExactPath(const fs::path &path)
{
    for (const fs::path &part : path) {
        const std::wstring &text = part.native();
        if (text != L"." && text != L".." && !text.empty() && (text.back() == L'.' || text.back() == L' '))
            return true;
    }
    return Absolute(path).native().size() >= MAX_PATH;
}

bool DecodeUtf8(const std::string &text, std::wstring &wide)
{
    const int length = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (size <= 0 && length > 0)
        return false;
    wide.assign(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), size);
    return true;
}

bool IsDanglingLink(const fs::path &path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    HANDLE target = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (target != INVALID_HANDLE_VALUE) {
        CloseHandle(target);
        return false;
    }
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

using NativeChar = wchar_t;

// Reads a folder's names into store, unsorted, with their kinds; reparse
// points (symlinks, junctions) to folders are counted as passed over:
// std::filesystem does not tell them apart under every Windows. Wine gives
// its links to folders no reparse tag. Returns why it cannot be listed, or
// nothing.
std::string ReadNames(const Target &, const fs::path &exact, NameStore<wchar_t> &store, Skipped &skipped)
{
    WIN32_FIND_DATAW found;
    const std::wstring &folder = exact.native();
    const std::wstring pattern = folder + (folder.back() == L'\\' ? L"*" : L"\\*");
    HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return DescribeWindowsError(GetLastError());
    do {
        const wchar_t *name = found.cFileName;
        if (std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0)
            continue;
        const bool isFolder = found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        const bool reparsePoint = found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
        const DWORD tag = found.dwReserved0;  // when it is a reparse point
        if (reparsePoint && isFolder && tag == IO_REPARSE_TAG_MOUNT_POINT)
            skipped.junctions++;
        else if (reparsePoint && isFolder)
            skipped.symlinksToDirectories++;
        else if (reparsePoint && tag == IO_REPARSE_TAG_AF_UNIX)
            skipped.sockets++;
        else
            store.Add(isFolder ? FOLDER_NAME : reparsePoint ? REPARSE_NAME : FILE_NAME, name, std::wcslen(name));
    } while (FindNextFileW(search, &found));
    const DWORD error = GetLastError();
    FindClose(search);
    return error == ERROR_NO_MORE_FILES ? "" : DescribeWindowsError(error);
}

// Where a walk reads a directory given: as Windows keeps the name.
fs::path WalkedPath(const Target &directory)
{
    return directory.walked ? directory.path : ExactPath(directory.path);
}

Target MakeEntry(const std::string &folderName, const fs::path &folder, NameKind kind, const wchar_t *name, int)
{
    std::string childName = Join(folderName, Utf8FromWide(name), SEPARATOR);
    fs::path child = folder / name;
    if (kind == FOLDER_NAME)
        return DirectoryTarget(std::move(childName), std::move(child), true);
    if (kind == REPARSE_NAME && IsDanglingLink(child))
        return ErrorTarget(std::move(childName), DANGLING_SYMLINK);
    return FileTarget(std::move(childName), std::move(child), true);
}

#else

const char SEPARATOR = '/';

// Whether a name that leads to no file is a symlink.
bool IsDanglingLink(const fs::path &path)
{
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(path, error));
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

// Opens a directory whose name is PATH_MAX bytes or longer, which no open
// takes whole: a run of its parts at a time, each run shorter, every one
// opened in the one before it. Returns -1 with errno set when it cannot be.
int OpenLongDirectory(const std::string &name, int flags)
{
    int at = AT_FDCWD;
    for (size_t start = 0; start < name.size();) {
        size_t end = name.size();
        if (end - start >= PATH_MAX) {
            end = name.rfind(SEPARATOR, start + PATH_MAX - 1);
            if (end == std::string::npos || end <= start) {
                if (at != AT_FDCWD)
                    close(at);
                errno = ENAMETOOLONG;
                return -1;
            }
        }
        const int next = openat(at, name.substr(start, end - start).c_str(),
                                end == name.size() ? flags : O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

using NativeChar = char;

// Reads a directory's names into store, unsorted, with their kinds, and
// counts what it passes over: the type readdir gives saves a status read
// for all but symlinks, and what is read is read here, while the directory
// is open, so that no descriptor is held for the slices. Names are looked
// at relative to the open directory, and one PATH_MAX or longer is opened
// by parts, so that entries deeper than PATH_MAX are still listed (a file
// whose whole name is too long to open is reported so by its check).
// Returns why it cannot be listed, or nothing.
std::string ReadNames(const Target &directory, const fs::path &, NameStore<char> &store, Skipped &skipped)
{
    const std::string &name = directory.name;
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (directory.walked ? O_NOFOLLOW : 0);
    const int descriptor = name.size() < PATH_MAX ? open(name.c_str(), flags) : OpenLongDirectory(name, flags);
    DIR *stream = descriptor < 0 ? nullptr : fdopendir(descriptor);
    if (!stream) {
        const int error = errno;
        if (descriptor >= 0)
            close(descriptor);
        return DescribeSystemError(error, "cannot be listed");
    }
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
    const int error = errno;
    closedir(stream);
    return error ? DescribeSystemError(error, "cannot be listed") : "";
}

fs::path WalkedPath(const Target &directory)
{
    return directory.path;
}

Target MakeEntry(const std::string &folderName, const fs::path &, NameKind kind, const char *name, int error)
{
    std::string childName = Join(folderName, name, SEPARATOR);
    if (kind == DANGLING_NAME)
        return ErrorTarget(std::move(childName), DANGLING_SYMLINK);
    if (kind == STATUS_ERROR_NAME)
        return ErrorTarget(std::move(childName), DescribeSystemError(error, "status cannot be read"));
    fs::path path = childName;
    if (kind == FOLDER_NAME)
        return DirectoryTarget(std::move(childName), std::move(path), true);
    return FileTarget(std::move(childName), std::move(path), true);
}

#endif

// Adds the records for the file a name names.
void AddTargets(const std::string &name, bool recursive, Targets &targets)
{
    if (name.find('\0') != std::string::npos) {
        std::string shown = name;
        for (size_t at; (at = shown.find('\0')) != std::string::npos;)
            shown.replace(at, 1, "\\0");
        AddError(targets, shown, "name holds a NUL byte");
        return;
    }
#ifdef _WIN32
    std::wstring wide;
    if (!DecodeUtf8(name, wide)) {
        AddError(targets, name, "name cannot be decoded as Unicode");
        return;
    }
    fs::path path(wide);
    if (NeedsExactPath(path))
        path = ExactPath(path);
#else
    const fs::path path(name);
#endif
    // A name whose status cannot be read is still handed to the check, whose
    // open tells why (Windows devices such as NUL have no status, but open);
    // a dangling symlink is told as a walk tells it.
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (status.type() == fs::file_type::not_found && IsDanglingLink(path))
        AddError(targets, name, DANGLING_SYMLINK);
    else if (!fs::is_directory(status))
        targets.add(FileTarget(name, path, false));
    else if (!recursive)
        AddError(targets, name, DIRECTORY_WITHOUT_RECURSIVE);
    else
        targets.add(DirectoryTarget(name, path, false));
}

}  // namespace

struct DirectoryEntries::Names {
    std::string name;    // the directory's, as the walk names it
    fs::path folder;     // where it is read
    std::string error;   // why it cannot be listed, until told
    Skipped skipped;     // told with the first slice
    bool begun = false;  // a slice was made: what it passed over was told
    NameStore<NativeChar> store;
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
    names.error = ReadNames(directory, names.folder, names.store, names.skipped);
    if (!names.error.empty()) {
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
    if (!names.error.empty()) {
        listing.entries.push_back(ErrorTarget(names.name, std::exchange(names.error, "")));
        return;
    }
    AddSkipped(listing.skipped, std::exchange(names.skipped, {}));
    for (; most > 0 && names.next < names.store.Size(); most--, names.next++)
        listing.entries.push_back(MakeEntry(names.name, names.folder, names.store.Kind(names.next),
                                            names.store.Name(names.next), names.store.Error(names.next)));
    if (names.adjust)
        names.adjust(listing);
}

bool DirectoryEntries::Done() const
{
    return names_->begun && names_->error.empty() && names_->next == names_->store.Size();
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
        AddTargets(name, recursive, targets);
}

void AddArgument(const std::string &name, bool recursive, Targets &targets)
{
    if (name == "-") {
        Target input = FileTarget(name, {}, false);
        input.standardInput = true;
        targets.add(std::move(input));
    } else
        AddTargets(name, recursive, targets);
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

bool ReadList(std::FILE *list, bool nulSeparated, const std::function<void(std::string &&)> &take)
{
    const char separator = nulSeparated ? '\0' : '\n';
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
#ifdef _WIN32
            if (!nulSeparated && !entry.empty() && entry.back() == '\r')
                entry.pop_back();
#endif
            take(std::move(entry));
        }
        text.erase(0, std::min(start, text.size()));
    };
    std::string text;
    char buffer[1 << 16];
    // A read, not fread, so that a list from a pipe is taken as it comes.
#ifdef _WIN32
    bool utf16 = false, started = false;
    int n;
    while ((n = _read(_fileno(list), buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
        if (!started && text.size() >= 3) {
            started = true;
            utf16 = text.rfind("\xFF\xFE", 0) == 0;
            if (text.rfind("\xEF\xBB\xBF", 0) == 0)
                text.erase(0, 3);
        }
        if (!utf16)
            split(text, false);
    }
    if (n < 0)
        return false;
    // A list in UTF-16 is decoded whole.
    if (utf16 || (!started && text.rfind("\xFF\xFE", 0) == 0)) {
        std::wstring wide((text.size() - 2) / 2, L'\0');
        std::memcpy(wide.data(), text.data() + 2, wide.size() * sizeof(wchar_t));
        text = Utf8FromWide(wide);
    }
#else
    ssize_t n;
    while ((n = read(fileno(list), buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        text.append(buffer, static_cast<size_t>(n));
        split(text, false);
    }
#endif
    split(text, true);
    return true;
}

#ifdef _WIN32

std::string Utf8FromWide(const std::wstring &wide)
{
    std::string text;
    for (size_t i = 0; i < wide.size(); i++) {
        uint32_t unit = wide[i];
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000)
            unit = 0x10000 + ((unit - 0xD800) << 10) + (wide[++i] - 0xDC00);
        if (unit < 0x80) {
            text += static_cast<char>(unit);
        } else if (unit < 0x800) {
            text += static_cast<char>(0xC0 | unit >> 6);
            text += static_cast<char>(0x80 | (unit & 0x3F));
        } else if (unit < 0x10000) {
            text += static_cast<char>(0xE0 | unit >> 12);
            text += static_cast<char>(0x80 | (unit >> 6 & 0x3F));
            text += static_cast<char>(0x80 | (unit & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | unit >> 18);
            text += static_cast<char>(0x80 | (unit >> 12 & 0x3F));
            text += static_cast<char>(0x80 | (unit >> 6 & 0x3F));
            text += static_cast<char>(0x80 | (unit & 0x3F));
        }
    }
    return text;
}

std::FILE *OpenList(const std::string &name)
{
    std::wstring wide;
    if (!DecodeUtf8(name, wide)) {
        errno = EILSEQ;
        return nullptr;
    }
    // Not inherited: worker processes have no use for it.
    return _wfopen(wide.c_str(), L"rbN");
}

std::FILE *OpenForWriting(const std::string &name)
{
    std::wstring wide;
    if (!DecodeUtf8(name, wide)) {
        errno = EILSEQ;
        return nullptr;
    }
    // Not inherited either.
    return _wfopen(wide.c_str(), L"wbN");
}

bool PathFromName(const std::string &name, fs::path &path)
{
    std::wstring wide;
    if (!DecodeUtf8(name, wide) || wide.find(L'\0') != std::wstring::npos)
        return false;
    path = wide;
    return true;
}

#else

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

#endif
