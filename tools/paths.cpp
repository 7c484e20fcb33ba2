#include "paths.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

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

struct Entry {
    std::wstring name;
    DWORD attributes;
    DWORD reparseTag;  // when attributes say it is a reparse point
};

// Whether a name is a link (a reparse point) whose target cannot be found.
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

// The entries of a folder, sorted; false with the system's error if it
// cannot be listed.
bool ListFolder(const fs::path &exact, std::vector<Entry> &entries, DWORD &error)
{
    WIN32_FIND_DATAW found;
    const std::wstring &folder = exact.native();
    const std::wstring pattern = folder + (folder.back() == L'\\' ? L"*" : L"\\*");
    HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return false;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..")
            entries.push_back({name, found.dwFileAttributes, found.dwReserved0});
    } while (FindNextFileW(search, &found));
    error = GetLastError();
    FindClose(search);
    if (error != ERROR_NO_MORE_FILES)
        return false;
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
    return true;
}

}  // namespace

void ListDirectory(const Target &directory, Listing &listing)
{
    std::vector<Entry> entries;
    const fs::path exact = directory.walked ? directory.path : ExactPath(directory.path);
    DWORD error;
    if (!ListFolder(exact, entries, error)) {
        listing.entries.push_back(ErrorTarget(directory.name, DescribeWindowsError(error)));
        return;
    }
    // Reparse points (symlinks, junctions) to folders are passed over:
    // std::filesystem does not tell them apart under every Windows. Wine
    // gives its links to folders no reparse tag.
    for (const Entry &entry : entries) {
        const std::string childName = Join(directory.name, Utf8FromWide(entry.name), SEPARATOR);
        const fs::path child = exact / entry.name;
        const bool folder = entry.attributes & FILE_ATTRIBUTE_DIRECTORY;
        const bool reparsePoint = entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT;
        if (reparsePoint && folder && entry.reparseTag == IO_REPARSE_TAG_MOUNT_POINT)
            listing.skipped.junctions++;
        else if (reparsePoint && folder)
            listing.skipped.symlinksToDirectories++;
        else if (reparsePoint && entry.reparseTag == IO_REPARSE_TAG_AF_UNIX)
            listing.skipped.sockets++;
        else if (folder)
            listing.entries.push_back(DirectoryTarget(childName, child, true));
        else if (reparsePoint && IsDanglingLink(child))
            listing.entries.push_back(ErrorTarget(childName, DANGLING_SYMLINK));
        else
            listing.entries.push_back(FileTarget(childName, child, true));
    }
}

namespace {

#else

const char SEPARATOR = '/';

// Whether a name that leads to no file is a symlink.
bool IsDanglingLink(const fs::path &path)
{
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(path, error));
}

struct Named {
    std::string name;
    unsigned char type;  // as readdir gives it: DT_UNKNOWN when the file system does not say
};

// Reads a directory's entries, sorted by name, from an open descriptor,
// which it leaves open. Returns 0, or the system's error.
int ReadEntries(int descriptor, std::vector<Named> &entries)
{
    const int listing = dup(descriptor);
    DIR *directory = listing < 0 ? nullptr : fdopendir(listing);
    if (!directory) {
        const int error = errno;
        if (listing >= 0)
            close(listing);
        return error;
    }
    errno = 0;
    while (const dirent *entry = readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            entries.push_back({entry->d_name, entry->d_type});
        errno = 0;
    }
    const int error = errno;
    closedir(directory);
    std::sort(entries.begin(), entries.end(), [](const Named &a, const Named &b) { return a.name < b.name; });
    return error;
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

}  // namespace

// Looks at entries by names relative to the open directory, and opens one
// whose name is PATH_MAX or longer by parts, so that entries deeper than
// PATH_MAX are still listed (a file whose whole name is too long to open is
// reported so by its check). The type readdir gives saves a status read for
// all but symlinks.
void ListDirectory(const Target &directory, Listing &listing)
{
    const std::string &name = directory.name;
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (directory.walked ? O_NOFOLLOW : 0);
    const int descriptor = name.size() < PATH_MAX ? open(name.c_str(), flags) : OpenLongDirectory(name, flags);
    std::vector<Named> entries;
    const int error = descriptor < 0 ? errno : ReadEntries(descriptor, entries);
    if (error) {
        if (descriptor >= 0)
            close(descriptor);
        listing.entries.push_back(ErrorTarget(name, DescribeSystemError(error, "cannot be listed")));
        return;
    }
    Skipped &skipped = listing.skipped;
    for (const Named &entry : entries) {
        std::string childName = Join(name, entry.name, SEPARATOR);
        unsigned char type = entry.type;
        struct stat status;
        if (type == DT_UNKNOWN) {
            if (fstatat(descriptor, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                listing.entries.push_back(
                    ErrorTarget(std::move(childName), DescribeSystemError(errno, "status cannot be read")));
                continue;
            }
            type = TypeOfMode(status.st_mode);
        }
        if (type == DT_DIR) {
            listing.entries.push_back(DirectoryTarget(childName, childName, true));
            continue;
        }
        if (type == DT_LNK) {
            if (fstatat(descriptor, entry.name.c_str(), &status, 0) != 0) {
                listing.entries.push_back(
                    ErrorTarget(std::move(childName), errno == ENOENT || errno == ENOTDIR
                                                          ? DANGLING_SYMLINK
                                                          : DescribeSystemError(errno, "status cannot be read")));
                continue;
            }
            // A directory here is one a symlink names: the real ones are listed.
            type = S_ISDIR(status.st_mode) ? static_cast<unsigned char>(DT_LNK) : TypeOfMode(status.st_mode);
        }
        if (type == DT_REG) {
            fs::path path = childName;
            listing.entries.push_back(FileTarget(std::move(childName), std::move(path), true));
        } else if (type == DT_LNK) {
            skipped.symlinksToDirectories++;
        } else if (type == DT_FIFO) {
            skipped.fifos++;
        } else if (type == DT_SOCK) {
            skipped.sockets++;
        } else {
            skipped.devices++;
        }
    }
    close(descriptor);
}

namespace {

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

void WalkDirectory(const Target &directory, Targets &targets)
{
    std::vector<Listing> stack(1);
    std::vector<size_t> next(1, 0);
    ListDirectory(directory, stack.back());
    if (targets.adjust)
        targets.adjust(stack.back());
    AddSkipped(targets.skipped, stack.back().skipped);
    while (!stack.empty()) {
        if (next.back() == stack.back().entries.size()) {
            stack.pop_back();
            next.pop_back();
            continue;
        }
        Target entry = std::move(stack.back().entries[next.back()++]);
        if (!entry.directory) {
            targets.add(std::move(entry));
            continue;
        }
        Listing deeper;
        ListDirectory(entry, deeper);
        if (targets.adjust)
            targets.adjust(deeper);
        AddSkipped(targets.skipped, deeper.skipped);
        stack.push_back(std::move(deeper));
        next.push_back(0);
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
