// What ravlo-check is asked to check: the paths named, the directories
// walked, the lists read; and its own look at a path the library could not
// read, to tell the user why.
#ifndef RAVLO_TOOLS_PATHS_H
#define RAVLO_TOOLS_PATHS_H

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// One path to report on. error, when set, is why it cannot be checked at all.
struct Target {
    fs::path path;
    std::string error;
};

// The name as the user gave it, for output: the bytes as they are on Linux,
// UTF-8 on Windows.
std::string DisplayName(const fs::path &path);

// A name from the command line or a list (UTF-8 on Windows).
fs::path PathFromArgument(const std::string &name);

// Opens a file for binary reading by its path, whatever its name.
std::FILE *OpenForReading(const fs::path &path);

// Adds the target for a path named by the user. A directory is walked when
// recursive (regular files only, in sorted order, symlinks to files followed
// and to directories not) and an error otherwise.
void AddTargets(const fs::path &path, bool recursive, std::vector<Target> &targets);

// Reads the entries of a list, one per line or NUL-separated, skipping empty
// ones. Returns false when the list cannot be read.
bool ReadList(std::FILE *list, bool nulSeparated, std::vector<std::string> &entries);

// The name to hand the library, which opens it with the C library's fopen:
// on Windows one in the process's ANSI code page, the file's short 8.3 name
// when the name itself does not fit it. Returns false when there is none.
bool LibraryName(const fs::path &path, std::string &name);

// Why the library could not read a path. Sets error for a path that could
// not be read (not found, permission denied, not a regular file, a read that
// failed); otherwise says what the readable file lacks.
void ExplainUnreadable(const fs::path &path, std::string &reason, std::string &error);

#endif
