#include "paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

std::string DisplayName(const fs::path &path)
{
#ifdef _WIN32
    return path.u8string();
#else
    return path.native();
#endif
}

fs::path PathFromArgument(const std::string &entry)
{
#ifdef _WIN32
    return fs::u8path(entry);
#else
    return fs::path(entry);
#endif
}

// How the system's error reads to a user.
static std::string Describe(const std::error_code &error)
{
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
        return "not found";
    if (error == std::errc::permission_denied)
        return "permission denied";
    return "cannot be read: " + error.message();
}

static void Walk(const fs::path &directory, std::vector<Target> &targets)
{
    std::error_code error;
    std::vector<fs::directory_entry> children;
    fs::directory_iterator it(directory, error);
    for (fs::directory_iterator end; !error && it != end; it.increment(error))
        children.push_back(*it);
    if (error) {
        targets.push_back({directory, Describe(error)});
        return;
    }
    std::sort(children.begin(), children.end(),
              [](const fs::directory_entry &a, const fs::directory_entry &b) { return a.path() < b.path(); });
    for (const fs::directory_entry &child : children) {
        std::error_code ignored;
        const fs::file_status status = child.status(ignored);  // behind a symlink
        if (fs::is_directory(status)) {
            if (!child.is_symlink(ignored))
                Walk(child.path(), targets);
        } else if (fs::is_regular_file(status)) {
            targets.push_back({child.path(), ""});
        }
    }
}

void AddTargets(const fs::path &path, bool recursive, std::vector<Target> &targets)
{
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error) {
        // Windows devices (NUL, COM1) have no status, but open; the library
        // tells them apart.
        std::FILE *file = OpenForReading(path);
        targets.push_back({path, file ? "" : Describe(error)});
        if (file)
            std::fclose(file);
    } else if (!fs::is_directory(status))
        targets.push_back({path, ""});
    else if (recursive)
        Walk(path, targets);
    else
        targets.push_back({path, "is a directory (use -r to check the files in it)"});
}

bool ReadList(std::FILE *list, bool nulSeparated, std::vector<std::string> &entries)
{
    const char separator = nulSeparated ? '\0' : '\n';
    std::string entry;
    for (int c; (c = std::getc(list)) != EOF;) {
        if (c != separator) {
            entry += static_cast<char>(c);
            continue;
        }
#ifdef _WIN32
        if (!nulSeparated && !entry.empty() && entry.back() == '\r')
            entry.pop_back();
#endif
        if (!entry.empty())
            entries.push_back(entry);
        entry.clear();
    }
    if (!entry.empty())
        entries.push_back(entry);
    return !std::ferror(list);
}

#ifdef _WIN32

// The wide name in the ANSI code page, if every character has its own there.
static bool AnsiName(const std::wstring &wide, std::string &name)
{
    const int length = static_cast<int>(wide.size());
    // UTF-8 takes every character but refuses a lone surrogate; another code
    // page says when it had to substitute one.
    const bool utf8 = GetACP() == CP_UTF8;
    BOOL lossy = FALSE;
    const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL *lossyFlag = utf8 ? nullptr : &lossy;
    int size = WideCharToMultiByte(CP_ACP, flags, wide.data(), length, nullptr, 0, nullptr, lossyFlag);
    if (size <= 0 && length > 0)
        return false;
    name.assign(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, flags, wide.data(), length, name.data(), size, nullptr, lossyFlag);
    return !lossy;
}

bool LibraryName(const fs::path &path, std::string &name)
{
    if (AnsiName(path.native(), name))
        return true;
    std::wstring shortName(MAX_PATH, L'\0');
    DWORD length = GetShortPathNameW(path.c_str(), shortName.data(), static_cast<DWORD>(shortName.size()));
    if (length > shortName.size()) {
        shortName.resize(length);
        length = GetShortPathNameW(path.c_str(), shortName.data(), length);
    }
    if (length == 0)
        return false;
    shortName.resize(length);
    return AnsiName(shortName, name);
}

std::FILE *OpenForReading(const fs::path &path)
{
    return _wfopen(path.c_str(), L"rb");
}

#else

bool LibraryName(const fs::path &path, std::string &name)
{
    name = path.native();
    return true;
}

std::FILE *OpenForReading(const fs::path &path)
{
    return std::fopen(path.c_str(), "rb");
}

#endif

void ExplainUnreadable(const fs::path &path, std::string &reason, std::string &error)
{
    std::error_code ignored;
    const fs::file_status status = fs::status(path, ignored);
    if (fs::is_directory(status)) {
        error = "is a directory";
        return;
    }
    // A FIFO was read by the library and cannot be read again; what came
    // through it held no sequence header.
    if (fs::is_fifo(status)) {
        reason = "no MPEG video sequence header";
        return;
    }
    std::FILE *file = OpenForReading(path);
    if (!file) {
        error = Describe(std::error_code(errno, std::generic_category()));
        return;
    }
    struct stat opened;
    if (fstat(fileno(file), &opened) != 0 || !(S_ISREG(opened.st_mode) || S_ISBLK(opened.st_mode))) {
        std::fclose(file);
        error = "not a regular file";
        return;
    }
    static char buffer[1 << 16];
    size_t total = 0, n;
    errno = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        total += n;
    const int readError = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (readError)
        error = "cannot be read: " + std::error_code(readError, std::generic_category()).message();
    else
        reason = total == 0 ? "empty" : "no MPEG video sequence header";
}
