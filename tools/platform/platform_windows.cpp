#include "platform/platform.h"

#include "bitstream.h"
#include "input/paths.h"

#include <cerrno>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

// Wildcards in the arguments are expanded by the C runtime, as Windows users
// expect of a command-line tool.
extern "C" {
int _dowildcard = -1;
}

std::string Utf8Name(const fs::path &path)
{
    return Utf8FromWide(path.native());
}

// The path separator, never a character of a name: D:\VIDEO_TS stays as it is.
const bool BACKSLASH_IN_NAMES = false;

const ErrorKind UNUSABLE_NAME = ErrorKind::NAME_NOT_UNICODE;

void SetSourcePath(BitstreamSource &source, const fs::path &path)
{
    source.widePath = path.c_str();
}

bool WriteAll(int descriptor, const std::string &text)
{
    size_t done = 0;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    while (done < text.size()) {
        DWORD written = 0;
        if (!WriteFile(handle, text.data() + done, static_cast<DWORD>(text.size() - done), &written, nullptr)) {
            // A pipe whose reader has gone fails with ERROR_NO_DATA (under
            // Wine too); the C runtime takes it and ERROR_BROKEN_PIPE for EPIPE.
            const DWORD error = GetLastError();
            errno = error == ERROR_DISK_FULL                               ? ENOSPC
                    : error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE ? EPIPE
                                                                           : EIO;
            return false;
        }
        done += written;
    }
    return true;
}

bool IsTerminal(int descriptor)
{
    return _isatty(descriptor);
}

bool SameTerminal(int, int)
{
    return true;  // one console per process
}

std::optional<size_t> ErrorTerminalWidth()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return static_cast<size_t>(info.srWindow.Right - info.srWindow.Left + 1);
    return std::nullopt;
}

// The arguments come as UTF-16 and are parsed as UTF-8, which names every
// file (one with a surrogate out of its pair is reported, not mistaken for
// another); output is UTF-8 too, with the console told so, and \n alone ends
// a line, as lists on standard input are read.
int wmain(int argc, wchar_t **wideArgv)
{
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; i++)
        arguments.push_back(Utf8FromWide(wideArgv[i]));
    DWORD mode;
    const bool console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode);
    const UINT codePage = GetConsoleOutputCP();
    if (console)
        SetConsoleOutputCP(CP_UTF8);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);  // a list read from stdin, byte for byte
    const int status = RunTool(arguments);
    if (console)
        SetConsoleOutputCP(codePage);
    return status;
}
