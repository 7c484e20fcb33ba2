// The names of a survey's files in an output folder (--timecodes-dir,
// --frames, --titles-dir): one per target, after its own name, told apart
// from each other and from the files to check as Windows tells names apart.
#ifndef RAVLO_TOOLS_OUTPUT_NAMES_H
#define RAVLO_TOOLS_OUTPUT_NAMES_H

#include "input/paths.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

struct OutputName {
    fs::path path;     // the file to write
    std::string name;  // that file, as named to the user
};

class OutputNames {
public:
    // dir as the user named it, the folder it names, and the endings of a
    // target's files (".v2.timecodes.txt"; ".mpg" and ".chapters.txt", a
    // title's files that go together).
    OutputNames(std::string dir, fs::path folder, std::vector<std::string> endings)
        : dir_(std::move(dir)), folder_(std::move(folder)), endings_(std::move(endings))
    {
    }
    // The target's files, one per ending: its own file name (stdin's
    // "stdin"; a DVD title's disc's name, DvdDiscName, and ".titleN") then
    // the ending, with a number before it (NAME.2.ENDING) where an earlier
    // target of the run, or a file to check, took the name with any of the
    // endings.
    std::vector<OutputName> Names(const Target &target);
    // The file of the first ending.
    OutputName Name(const Target &target) { return Names(target).front(); }
    // A file to check that is in the folder: its name is taken.
    void Take(const fs::path &file);

private:
    std::string dir_;
    fs::path folder_;
    std::vector<std::string> endings_;
    std::set<std::string> taken_;
};

// The name a disc's files take, from its VIDEO_TS folder or its image: the
// image's file name without its extension (MYDISC of MYDISC.iso), the name
// of the folder holding VIDEO_TS (MYDISC of MYDISC/VIDEO_TS), or that of a
// folder of the disc's files named otherwise; "DVD" for a VIDEO_TS folder
// with no folder above it (at the root of a file system).
fs::path DvdDiscName(const fs::path &source);

#endif
