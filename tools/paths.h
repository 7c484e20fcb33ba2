// What ravlo-check is asked to check: the names given, the directories
// walked, the lists read. Every name becomes one record: a file to check, or
// an error that says why it cannot be checked.
#ifndef RAVLO_TOOLS_PATHS_H
#define RAVLO_TOOLS_PATHS_H

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace fs = std::filesystem;

// One path to report on.
struct Target {
    std::string name;            // for output: as the user gave it, or as the walk joined it
    fs::path path;               // what the check opens
    bool standardInput = false;  // the name -
    bool walked = false;         // found by a walk: opened only if still a regular file
    std::string error;           // set when it cannot be checked at all, and why
};

// Where the records go, one at a time and in order, as they are found: a walk
// holds only the directories it is in, never the whole tree.
struct Targets {
    std::function<void(Target &&)> add;
    size_t skipped = 0;  // FIFOs, sockets, devices and symlinks to directories a walk passed over
};

// Why an open (or what failed) of a path went wrong, in the user's words.
std::string DescribeSystemError(int error, const char *failed = "cannot be opened");

// Adds the records for a name from the command line or a list (UTF-8 on
// Windows). A directory is walked when recursive (regular files, in sorted
// order, symlinks to files followed and to directories not) and an error
// otherwise.
void AddTargets(const std::string &name, bool recursive, Targets &targets);

// Reads the entries of a list, one per line or NUL-separated, skipping empty
// ones, and hands each to take as soon as it has been read. On Windows a list
// in UTF-16 or UTF-8 with a byte-order mark is decoded, and CR LF ends a line.
// Returns false when the list cannot be read.
bool ReadList(std::FILE *list, bool nulSeparated, const std::function<void(std::string &&)> &take);

// Opens a list named by the user; null with errno set when it cannot be.
std::FILE *OpenList(const std::string &name);

#ifdef _WIN32
// The UTF-8 form of a UTF-16 name; a surrogate without its pair is kept as
// its own three bytes, which no UTF-8 decoder accepts, so that the name is
// reported as undecodable rather than confused with another.
std::string Utf8FromWide(const std::wstring &wide);
#endif

#endif
