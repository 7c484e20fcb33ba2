// What the walk and the lists ask of the system, each system in a file of
// its own (paths_posix.cpp, paths_windows.cpp); the walk itself, the order
// of its names and what it passes over are shared (paths.cpp).
#ifndef RAVLO_TOOLS_PATHS_SYSTEM_H
#define RAVLO_TOOLS_PATHS_SYSTEM_H

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "input/paths.h"

using NativeChar = fs::path::value_type;

// What a name held for a walk is, as its first unit.
enum NameKind : unsigned char {
    FILE_NAME = 1,
    FOLDER_NAME,
    DANGLING_NAME,
    STATUS_ERROR_NAME,  // its status cannot be read; the error is kept beside it
    REPARSE_NAME,       // a link to a file, or one that leads nowhere (Windows)
};

// A directory's names, each held end to end after its kind and before a
// NUL, in blocks that never move: a name costs its length, two units and a
// pointer, not a Target.
class NameStore {
public:
    void Add(NameKind kind, const NativeChar *name, size_t length, int error = 0);
    void Sort();
    size_t Size() const { return records_.size(); }
    NameKind Kind(size_t i) const { return static_cast<NameKind>(records_[i][0]); }
    const NativeChar *Name(size_t i) const { return records_[i] + 1; }
    int Error(size_t i) const;

private:
    static constexpr size_t FIRST_BLOCK_UNITS = 1 << 10;
    static constexpr size_t BLOCK_UNITS = 64 << 10;
    std::vector<std::unique_ptr<NativeChar[]>> blocks_;
    size_t blockUnits_ = 0, used_ = 0;
    std::vector<const NativeChar *> records_;
    std::map<const NativeChar *, int> errors_;  // of STATUS_ERROR_NAME records: few
};

// Opens the directory a Target names, in the folder the walk found it in or
// else by its name, and reads its names into store, unsorted, with their
// kinds, counting what it passes over. Returns the folder, kept for the
// directories in it (null when none, or when they are opened by name), or
// sets error to why it cannot be listed.
std::shared_ptr<WalkedFolder> ReadFolder(const Target &directory, NameStore &store, Skipped &skipped, Error &error);

// Where a walk reads a directory given, and so the files in it.
fs::path WalkedPath(const Target &directory);

// Whether a name that leads to no file is a symlink.
bool IsDanglingLink(const fs::path &path);

// A name from a directory, in UTF-8.
std::string NameInUtf8(const NativeChar *name);

// The path that opens the file a name from the user names; false when the
// name cannot be decoded.
bool PathToOpen(const std::string &name, fs::path &path);

// Reads a list as it comes, appending its text (UTF-8) to text and handing
// that to take whenever the entries in it can be taken; at the end text
// holds the rest. Returns false when the list cannot be read.
bool ReadListText(std::FILE *list, std::string &text, const std::function<void(std::string &)> &take);

// Whether a line of a list may end in CR LF.
extern const bool LIST_LINES_END_IN_CR_LF;

// POSIX: the calling thread; and a descriptor of the calling thread's own
// for a folder another thread holds open, whose table of descriptors may be
// its own (-1 with errno set when it cannot be had).
long ThisThread();
int DescriptorFromThread(long thread, int descriptor);

#endif
