// What ravlo-check is asked to check: the names given, the directories
// walked, the lists read. Every name becomes one record, a file to check or
// an error that says why it cannot be checked, or one count of what was
// passed over.
#ifndef RAVLO_TOOLS_PATHS_H
#define RAVLO_TOOLS_PATHS_H

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "error.h"

namespace fs = std::filesystem;

// One file of a recording surveyed as one stream: as named, and its path.
struct RecordingFile {
    std::string name;
    fs::path path;
};

// A folder a walk has opened, kept so that the folders found in it are
// opened in it, not by their names: a folder renamed or replaced by a
// symlink meanwhile does not lead the walk elsewhere. Made by the walk.
struct WalkedFolder;

// One path to report on, or a directory to list (-r).
struct Target {
    std::string name;            // for output: as the user gave it, or as the walk joined it
    fs::path path;               // what the check opens
    bool standardInput = false;  // - on the command line
    bool walked = false;         // found by a walk: opened only if still a regular file
    bool seenNotLink = false;    // given, and its name was found to be no symlink when added
    Error error;                 // set when it cannot be checked at all, and why
    // A DVD title surveyed whole (--survey): path is its VIDEO_TS folder, or
    // the disc image holding it; name is DvdTitleName's.
    int dvdTitle = 0;  // the disc's title number; 0: not a title
    int dvdTitleSet = 0;
    int dvdTitleInSet = 0;
    // A recording surveyed as one stream, its files in order (--survey on a
    // VDR recording's folder, --join): path is its folder, or its first file.
    std::vector<RecordingFile> recording = {};
    bool vdr = false;                // the recording is a VDR recording's folder
    fs::path timecodes = {};         // --timecodes: the file to write its timestamps to
    std::string timecodesName = "";  // that file, as named to the user
    fs::path frames = {};            // --frames: the file to write its pictures to
    std::string framesName = "";     // that file, as named to the user
    // --titles-dir, for a DVD title: the files to write its stream and its
    // chapters to, and the stream's as named to the user.
    fs::path titleStream = {};
    std::string titleStreamName = "";
    fs::path titleChapters = {};
    bool directory = false;  // to be listed (DirectoryEntries), in its place among the records
    // The folder a walk found it in, and opens it in; null: opened by name.
    std::shared_ptr<WalkedFolder> parent = {};
};

// A DVD title's name, "SOURCE: title N", SOURCE its folder or image as
// named: how text, TSV, -l and --shard name it, and --resume, from a JSON
// record's path and title.
std::string DvdTitleName(const std::string &source, int title);

// A title target's SOURCE, its name without ": title N".
std::string DvdTitleSource(const Target &title);

// What a walk or a list passed over, by kind: entries a walk does not follow
// or read (symlinks to files are followed to what they name), and list
// entries that name nothing.
struct Skipped {
    size_t symlinksToDirectories = 0;
    size_t junctions = 0;
    size_t fifos = 0;
    size_t sockets = 0;
    size_t devices = 0;
    size_t emptyEntries = 0;

    size_t Total() const;
};

// The line that tells of them, "N skipped: 1 FIFO, 2 empty lines in a list"
// (with -0, "empty entries"), without the newline; empty when none were.
std::string DescribeSkipped(const Skipped &skipped, bool nulSeparated);

// A slice of what one directory of a walk holds, in sorted order: regular
// files and symlinks to them (walked Targets), errors, and directories
// (Targets with directory set) to list in turn; and, with the first slice,
// the counts of what the directory passes over.
struct Listing {
    std::vector<Target> entries;
    Skipped skipped;
};

// One directory of a walk. Its names are read and sorted at once, held end
// to end (about 10 bytes each beyond the name), and its entries made from
// them a slice at a time, so that a walk of a folder of a million files
// holds its names, not a million records. A directory that cannot be listed
// gives one error in its own name.
class DirectoryEntries {
public:
    // adjust (may be empty) is called on each slice, once it is made.
    DirectoryEntries(const Target &directory, std::function<void(Listing &)> adjust);
    ~DirectoryEntries();
    DirectoryEntries(DirectoryEntries &&) noexcept;

    // Adds the next entries, most at most, to listing.
    void Next(size_t most, Listing &listing);
    bool Done() const;
    size_t Left() const;  // names not yet made entries

private:
    struct Names;
    std::unique_ptr<Names> names_;
};

// Where the records go, one at a time and in order, as they are found. A
// directory to walk comes as one Target with directory set, which the
// receiver lists (DirectoryEntries) when it will: in place, or in parallel.
struct Targets {
    std::function<void(Target &&)> add;
    Skipped skipped;
    // Made once for each directory of a walk, in whichever thread lists it,
    // and called on each slice of its entries before they are taken; may be
    // empty, and may make nothing.
    std::function<std::function<void(Listing &)>()> adjuster;
};

// Walks a directory depth first, here, adding its records in order: the
// order every number of jobs gives. It holds the names of the directories
// it is in and a slice of each one's entries.
void WalkDirectory(const Target &directory, Targets &targets);

// Adds one count of what was passed over to another.
void AddSkipped(Skipped &to, const Skipped &from);

// The record for a name given or listed that is not empty (UTF-8 on
// Windows): the file of that name, or the directory to walk when recursive,
// or an error that tells why it cannot be checked. It reads the name's
// status, in whichever thread calls it.
Target NamedTarget(const std::string &name, bool recursive);

// Adds the records for an entry of a list (UTF-8 on Windows): the file of
// that name, - included; an empty entry names nothing and is counted as
// skipped. A directory is walked when recursive (regular files, in sorted
// order, symlinks to files followed and to directories not) and an error
// otherwise; its walk is a directory Target.
void AddListEntry(const std::string &name, bool recursive, Targets &targets);

// Adds the records for a name from the command line: - is standard input;
// any other name, an empty one too, is a file, as in a list.
void AddArgument(const std::string &name, bool recursive, Targets &targets);

// Reads the entries of a list, one per line or NUL-separated, empty ones
// too, and hands each to take as soon as it has been read, then calls taken
// (if not empty) once the entries of each read are handed on. On Windows a
// list in UTF-16 or UTF-8 with a byte-order mark is decoded, and CR LF ends
// a line. Returns false when the list cannot be read.
bool ReadList(std::FILE *list, bool nulSeparated, const std::function<void(std::string &&)> &take,
              const std::function<void()> &taken = {});

// The path a name from the user names (UTF-8 on Windows); false when it
// cannot be decoded or holds a NUL.
bool PathFromName(const std::string &name, fs::path &path);

// Opens a list named by the user; null with errno set when it cannot be.
std::FILE *OpenList(const std::string &name);

// Creates or empties a file named by the user (UTF-8 on Windows) for
// writing; null with errno set when it cannot be.
std::FILE *OpenForWriting(const std::string &name);

// The descriptors of the walk's folders that the calling thread holds open
// (none on Windows): a thread it starts with a copy of its table of
// descriptors closes its copies of them, else held to its end.
std::vector<int> FolderDescriptorsHeld();

// Windows: the UTF-8 form of a UTF-16 name; a surrogate without its pair is
// kept as its own three bytes, which no UTF-8 decoder accepts, so that the
// name is reported as undecodable rather than confused with another.
std::string Utf8FromWide(const std::wstring &wide);

#endif
