// What the walk and the lists ask of the system, each system in a file of
// its own (paths_posix.cpp, paths_windows.cpp); the walk itself, the order
// of its names and what it passes over are shared (paths.cpp).
#ifndef RAVLO_TOOLS_PATHS_SYSTEM_H
#define RAVLO_TOOLS_PATHS_SYSTEM_H

#include <algorithm>
#include <cstdint>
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
    size_t Count(NameKind kind, size_t from) const;  // of the names from the one at from on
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

// A folder held open for a walk: a descriptor (POSIX) or a handle (Windows).
using FolderHandle = std::intptr_t;
constexpr FolderHandle NO_FOLDER = -1;

// What tells one folder from another: its device and inode (POSIX), its
// file ID (Windows).
struct FolderIdentity {
    std::uint64_t high = 0, low = 0;
};

// Folders a thread keeps open, at most: enough that a walk of ordinary depth
// never reopens a folder.
constexpr size_t MOST_FOLDERS_HELD = 256;

// The walk's folders, held for the folders in them, each system alike
// (paths.cpp). Opens a directory of a walk: in the folder it was found in,
// else by its name. Returns NO_FOLDER with error set to the system's code
// when it cannot be opened, or is no longer the folder it was.
FolderHandle OpenWalkedFolder(const Target &directory, int &error);

// Keeps a folder the walk has opened for the folders in it, and takes its
// handle (NO_FOLDER: none to keep, to be opened again when needed).
std::shared_ptr<WalkedFolder> KeepFolder(const Target &directory, const FolderIdentity &identity, FolderHandle handle,
                                         size_t folders);

// The handles of the walk's folders that the calling thread holds.
std::vector<FolderHandle> FolderHandlesHeld();

// What holding folders asks of each system. Each open returns NO_FOLDER
// with error set to the system's code when it fails; a link at the end of a
// name is not followed when walked (a folder found by a walk), and never in
// a folder. A reparse point is refused as a link loop.
FolderHandle OpenFolderByName(const fs::path &name, bool walked, int &error);
FolderHandle OpenFolderIn(FolderHandle folder, const NativeChar *name, int &error);
bool ReadIdentity(FolderHandle folder, FolderIdentity &identity);
void CloseFolder(FolderHandle folder);
// The code of a folder no longer where the walk found it.
extern const int FOLDER_GONE;
// Folders a thread may keep open: MOST_FOLDERS_HELD, or fewer where the
// system allows fewer.
size_t FolderBudget();
// The calling thread; and a handle of the calling thread's own for a folder
// another thread holds open, whose table of descriptors may be its own
// (POSIX), to be closed after use.
long ThisThread();
FolderHandle FolderFromThread(long thread, FolderHandle folder, int &error);
// Has end(context) called as the calling thread ends, by the system's own
// means: MinGW may free a thread_local object before its destructor runs.
void CallAtThreadEnd(void (*end)(void *), void *context);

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

#endif
