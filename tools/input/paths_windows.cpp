// The walk and the lists on Windows. A folder found by a walk is opened in
// the folder it was found in, by the system's native call (Win32 opens by
// whole names only), and listed from its handle.
#include <io.h>
#include <windows.h>
#include <winternl.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <string_view>

#include "input/paths_system.h"

namespace {

// ERROR_STOPPED_ON_SYMLINK, which MinGW-w64 does not name.
constexpr DWORD STOPPED_ON_SYMLINK = 681;

Error ListingError(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:  // no longer a folder
        return KindError(ErrorKind::NOT_FOUND);
    case STOPPED_ON_SYMLINK:  // a reparse point where a folder was listed
        return KindError(ErrorKind::SYMLINK_LOOP);
    case ERROR_ACCESS_DENIED:
        return KindError(ErrorKind::PERMISSION_DENIED);
    case ERROR_FILENAME_EXCED_RANGE:
        return KindError(ErrorKind::NAME_TOO_LONG);
    default:
        Error made = KindError(ErrorKind::SYSTEM);
        made.failed = Failed::LIST;
        made.code = std::error_code(static_cast<int>(error), std::system_category());
        return made;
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

HANDLE AsHandle(FolderHandle folder)
{
    return reinterpret_cast<HANDLE>(folder);
}

// A folder opened for a walk, or NO_FOLDER with error set when it is no
// folder, or is a reparse point not to be followed.
FolderHandle Opened(HANDLE folder, bool notFollowed, int &error)
{
    FILE_ATTRIBUTE_TAG_INFO attributes;
    if (!GetFileInformationByHandleEx(folder, FileAttributeTagInfo, &attributes, sizeof attributes))
        error = static_cast<int>(GetLastError());
    else if (!(attributes.FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        error = ERROR_DIRECTORY;
    else if (notFollowed && (attributes.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        error = STOPPED_ON_SYMLINK;
    else
        return reinterpret_cast<FolderHandle>(folder);
    CloseHandle(folder);
    return NO_FOLDER;
}

const DWORD ALL_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Takes a name a folder lists. Reparse points (symlinks, junctions) to
// folders are counted as passed over: std::filesystem does not tell them
// apart under every Windows. Wine gives its links to folders no reparse tag.
void TakeName(const FILE_FULL_DIR_INFO &found, NameStore &store, Skipped &skipped)
{
    const std::wstring_view name(found.FileName, found.FileNameLength / sizeof(wchar_t));
    const bool isFolder = found.FileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    const bool reparsePoint = found.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    const DWORD tag = found.EaSize;  // when it is a reparse point
    if (name == L"." || name == L"..")
        return;
    if (reparsePoint && isFolder && tag == IO_REPARSE_TAG_MOUNT_POINT)
        skipped.junctions++;
    else if (reparsePoint && isFolder)
        skipped.symlinksToDirectories++;
    else if (reparsePoint && tag == IO_REPARSE_TAG_AF_UNIX)
        skipped.sockets++;
    else
        store.Add(isFolder ? FOLDER_NAME : reparsePoint ? REPARSE_NAME : FILE_NAME, name.data(), name.size());
}

// Reads the names an open folder lists; returns 0, or why it cannot.
DWORD ReadNames(HANDLE folder, NameStore &store, Skipped &skipped)
{
    alignas(FILE_FULL_DIR_INFO) unsigned char buffer[1 << 16];
    while (GetFileInformationByHandleEx(folder, FileFullDirectoryInfo, buffer, sizeof buffer)) {
        for (size_t at = 0;;) {
            const auto &found = *reinterpret_cast<const FILE_FULL_DIR_INFO *>(buffer + at);
            TakeName(found, store, skipped);
            if (!found.NextEntryOffset)
                break;
            at += found.NextEntryOffset;
        }
    }
    const DWORD failed = GetLastError();
    return failed == ERROR_NO_MORE_FILES ? 0 : failed;
}

}  // namespace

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

FolderHandle OpenFolderByName(const fs::path &name, bool walked, int &error)
{
    const HANDLE folder =
        CreateFileW(name.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE, ALL_SHARING, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | (walked ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        error = static_cast<int>(GetLastError());
        return NO_FOLDER;
    }
    return Opened(folder, walked, error);
}

FolderHandle OpenFolderIn(FolderHandle folder, const wchar_t *name, int &error)
{
    UNICODE_STRING text;
    text.Buffer = const_cast<wchar_t *>(name);
    text.Length = text.MaximumLength = static_cast<USHORT>(std::wcslen(name) * sizeof(wchar_t));
    OBJECT_ATTRIBUTES attributes;
    // Case as Win32 opens take it: the name is the one listed.
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, AsHandle(folder), nullptr);
    IO_STATUS_BLOCK done;
    HANDLE opened;
    const NTSTATUS status =
        NtCreateFile(&opened, FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes, &done, nullptr, 0, ALL_SHARING, FILE_OPEN,
                     FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(status)) {
        error = static_cast<int>(RtlNtStatusToDosError(status));
        return NO_FOLDER;
    }
    return Opened(opened, true, error);
}

// The file ID alone: Wine tells a folder's volume only while the folder's
// name still leads to it, and a folder is opened again in its parent, on
// its parent's volume (all but the one the walk began at).
bool ReadIdentity(FolderHandle folder, FolderIdentity &identity)
{
    FILE_ID_INFO id;
    if (!GetFileInformationByHandleEx(AsHandle(folder), FileIdInfo, &id, sizeof id))
        return false;
    std::memcpy(&identity.high, id.FileId.Identifier + 8, 8);
    std::memcpy(&identity.low, id.FileId.Identifier, 8);
    return true;
}

void CloseFolder(FolderHandle folder)
{
    CloseHandle(AsHandle(folder));
}

const int FOLDER_GONE = ERROR_FILE_NOT_FOUND;

// A process's handles are many.
size_t FolderBudget()
{
    return MOST_FOLDERS_HELD;
}

// A process has one table of handles, which its threads share: a copy only
// lets each thread close its own.
long ThisThread()
{
    return static_cast<long>(GetCurrentThreadId());
}

FolderHandle FolderFromThread(long, FolderHandle folder, int &error)
{
    HANDLE copy;
    if (!DuplicateHandle(GetCurrentProcess(), AsHandle(folder), GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        error = static_cast<int>(GetLastError());
        return NO_FOLDER;
    }
    return reinterpret_cast<FolderHandle>(copy);
}

namespace {

struct AtThreadEnd {
    void (*end)(void *);
    void *context;
};

void NTAPI CallEnd(void *call)
{
    if (!call)
        return;
    const AtThreadEnd at = *static_cast<AtThreadEnd *>(call);
    delete static_cast<AtThreadEnd *>(call);
    at.end(at.context);
}

}  // namespace

// A fiber-local slot's callback runs as its thread ends, with the slot's
// value, whatever the C++ runtime has freed by then.
void CallAtThreadEnd(void (*end)(void *), void *context)
{
    static const DWORD slot = FlsAlloc(CallEnd);
    FlsSetValue(slot, new AtThreadEnd{end, context});
}

// The folder is listed from its handle, which is then kept for the folders
// in it.
std::shared_ptr<WalkedFolder> ReadFolder(const Target &directory, NameStore &store, Skipped &skipped, Error &error)
{
    int failed = 0;
    const FolderHandle folder = OpenWalkedFolder(directory, failed);
    if (folder == NO_FOLDER) {
        error = ListingError(static_cast<DWORD>(failed));
        return nullptr;
    }
    const size_t before = store.Size();
    if (const DWORD unread = ReadNames(AsHandle(folder), store, skipped)) {
        error = ListingError(unread);
        CloseFolder(folder);
        return nullptr;
    }
    const size_t folders = store.Count(FOLDER_NAME, before);
    FolderIdentity identity;
    if (!folders || !ReadIdentity(folder, identity)) {
        CloseFolder(folder);
        return nullptr;
    }
    return KeepFolder(directory, identity, folder, folders);
}

// As Windows keeps the name of a directory given.
fs::path WalkedPath(const Target &directory)
{
    return directory.walked ? directory.path : ExactPath(directory.path);
}

std::string NameInUtf8(const wchar_t *name)
{
    return Utf8FromWide(name);
}

bool PathToOpen(const std::string &name, fs::path &path)
{
    std::wstring wide;
    if (!DecodeUtf8(name, wide))
        return false;
    path = wide;
    if (NeedsExactPath(path))
        path = ExactPath(path);
    return true;
}

const bool LIST_LINES_END_IN_CR_LF = true;

// A list in UTF-8 with a byte-order mark loses it; one in UTF-16 is decoded
// whole, at the end.
bool ReadListText(std::FILE *list, std::string &text, const std::function<void(std::string &)> &take)
{
    // A read, not fread, so that a list from a pipe is taken as it comes.
    char buffer[1 << 16];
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
            take(text);
    }
    if (n < 0)
        return false;
    if (utf16 || (!started && text.rfind("\xFF\xFE", 0) == 0)) {
        std::wstring wide((text.size() - 2) / 2, L'\0');
        std::memcpy(wide.data(), text.data() + 2, wide.size() * sizeof(wchar_t));
        text = Utf8FromWide(wide);
    }
    return true;
}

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

std::vector<int> FolderDescriptorsHeld()
{
    return {};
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
