// The names of a survey's files in an output folder (--timecodes-dir,
// --frames): one per target, after its own name, told apart from each other
// and from the files to check as Windows tells names apart.
#ifndef RAVLO_TOOLS_OUTPUT_NAMES_H
#define RAVLO_TOOLS_OUTPUT_NAMES_H

#include "input/paths.h"

#include <filesystem>
#include <set>
#include <string>

namespace fs = std::filesystem;

struct OutputName {
    fs::path path;     // the file to write
    std::string name;  // that file, as named to the user
};

class OutputNames {
public:
    // dir as the user named it, the folder it names, and the files' ending
    // (".v2.timecodes.txt").
    OutputNames(std::string dir, fs::path folder, std::string suffix)
        : dir_(std::move(dir)), folder_(std::move(folder)), suffix_(std::move(suffix))
    {
    }
    // The target's file: its own file name (stdin's "stdin"; a DVD title's
    // VIDEO_TS folder's name and ".titleN") then the ending, with a number
    // before it (NAME.2.ENDING) where an earlier target of the run, or a file
    // to check, took the name.
    OutputName Name(const Target &target);
    // A file to check that is in the folder: its name is taken.
    void Take(const fs::path &file);

private:
    std::string dir_;
    fs::path folder_;
    std::string suffix_;
    std::set<std::string> taken_;
};

#endif
