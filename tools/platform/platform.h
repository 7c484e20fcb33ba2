// What ravlo-check asks of the system, the same on every platform: files
// opened and named by fs::path, the console, the process's entry. Each
// platform's half is in files named for it: files_*.cpp (what the timecode
// files and the report page need) and platform_*.cpp (the rest).
#ifndef RAVLO_TOOLS_PLATFORM_H
#define RAVLO_TOOLS_PLATFORM_H

#include "error.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

struct BitstreamSource;

// Files (files_*.cpp). Null, or false, with errno set when it cannot be done.

// Opens a file for reading.
std::FILE *OpenForReading(const fs::path &path);
// Creates a file of that name that did not exist, for writing, not inherited
// by workers.
std::FILE *CreateNew(const fs::path &path);
// Creates or empties a file for writing, not inherited by workers.
std::FILE *CreateOrEmpty(const fs::path &path);
// Creates or empties a file to write and read back, not inherited by
// workers, and deleted once closed (on POSIX at once: the open file stays).
std::FILE *CreateScratch(const fs::path &path);
bool SeekTo(std::FILE *file, int64_t offset);
// Puts a finished file in place of any before it, at once: 0 or an errno.
int RenameOver(const fs::path &from, const fs::path &to);
// Standard input, duplicated for a reader that closes it; null with errno
// set when it cannot be.
std::FILE *DuplicateStandardInput();
int ProcessId();

// Which file a path is, whatever names it: the device and inode on Linux,
// the volume serial number and file index on Windows.
struct FileIdentity {
    uint64_t volume = 0, file = 0;
    bool known = false;  // the path named an existing file

    bool operator==(const FileIdentity &other) const
    {
        return known && other.known && volume == other.volume && file == other.file;
    }
};

// The identity of the file a path names, symlinks followed; not known when
// it cannot be looked at.
FileIdentity IdentityOf(const fs::path &path);

// Names and the console (platform_*.cpp).

// A path's name in UTF-8, as the user spells it (Utf8FromWide on Windows).
std::string Utf8Name(const fs::path &path);
// Whether a backslash in a name can be its own character, not a separator.
extern const bool BACKSLASH_IN_NAMES;
// Why PathFromName refuses a name: it holds a NUL, or (Windows) is not
// Unicode.
extern const ErrorKind UNUSABLE_NAME;
// Gives the check the path to open.
void SetSourcePath(BitstreamSource &source, const fs::path &path);

// Writes text to a descriptor (1: standard output) in one write call, as far
// as the system takes it at once, the rest after it. False once writing has
// failed, with errno set: EPIPE when the reader of a pipe has gone (on
// Windows too).
bool WriteAll(int descriptor, const std::string &text);

bool IsTerminal(int descriptor);
// Whether two descriptors, both on terminals, are on the same one.
bool SameTerminal(int first, int second);
// The width of standard error's terminal, when it tells.
std::optional<size_t> ErrorTerminalWidth();

// The tool, started by the process's entry with its arguments in UTF-8:
// main, or on Windows wmain, which also puts the console in UTF-8 and
// standard input and output in binary.
int RunTool(const std::vector<std::string> &arguments);

#endif
