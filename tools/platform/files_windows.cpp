/*
 * Does the file work through the C runtime's wide-character calls, and through Win32 where a
 * rename or an identity is wanted. The runtime reports failures in errno; Win32 does not, so
 * RenameOver maps its error to an errno value and IdentityOf returns an identity not known.
 */
#include "platform/platform.h"

#include <cerrno>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

std::FILE *OpenForReading(const fs::path &path)
{
    return _wfopen(path.c_str(), L"rb");
}

std::FILE *CreateNew(const fs::path &path)
{
    const int descriptor =
        _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    std::FILE *file = descriptor < 0 ? nullptr : _fdopen(descriptor, "wb");
    if (!file && descriptor >= 0) {
        const int error = errno;
        _close(descriptor);
        errno = error;
    }
    return file;
}

// N: not inherited.
std::FILE *CreateOrEmpty(const fs::path &path)
{
    return _wfopen(path.c_str(), L"wbN");
}

// D: deleted when closed.
std::FILE *CreateScratch(const fs::path &path)
{
    return _wfopen(path.c_str(), L"w+bND");
}

bool SeekTo(std::FILE *file, int64_t offset)
{
    // long has 32 bits on Windows, so plain fseek could not reach offsets of 2 GiB and beyond.
    return _fseeki64(file, offset, SEEK_SET) == 0;
}

int RenameOver(const fs::path &from, const fs::path &to)
{
    // Without the flag an existing target makes the move fail. Copying is not allowed for, so a
    // move to another volume fails too.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
        return 0;
    // Only a denied access keeps its own meaning; any other failure, a sharing violation for one,
    // becomes EIO.
    return GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
}

std::FILE *DuplicateStandardInput()
{
    const int copy = _dup(0);
    return copy < 0 ? nullptr : _fdopen(copy, "rb");
}

int ProcessId()
{
    return static_cast<int>(GetCurrentProcessId());
}

FileIdentity IdentityOf(const fs::path &path)
{
    FileIdentity identity;
    // Only files and folders are opened: an open of a named pipe (\\.\pipe\...)
    // or another device would connect to it. Backup semantics: a folder
    // opens too.
    if (path.native().rfind(L"\\\\.\\", 0) == 0 || GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        return identity;
    // Access 0 asks for attributes only, and sharing everything leaves other users of the file
    // undisturbed.
    HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return identity;
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileInformationByHandle(handle, &information)) {
        identity.volume = information.dwVolumeSerialNumber;
        // Widened before the shift, which would be undefined on 32 bits: high 1 and low 2 give
        // 0x100000002.
        identity.file = static_cast<uint64_t>(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
        identity.known = true;
    }
    CloseHandle(handle);
    return identity;
}
