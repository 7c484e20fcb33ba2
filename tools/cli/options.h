// ravlo-check's command line: its options and help, what each option takes
// and goes with, and the exit statuses.
#ifndef RAVLO_TOOLS_OPTIONS_H
#define RAVLO_TOOLS_OPTIONS_H

#include "input/resume.h"
#include "output/output.h"
#include "output/own_outputs.h"
#include "output/where.h"
#include "survey.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

const int EXIT_CHECKED = 0;
const int EXIT_UNREADABLE = 1;
const int EXIT_USAGE = 2;

// What the command line asks for.
struct Options {
    std::vector<std::string> files;
    bool recursive = false;
    std::string filesFrom;
    bool listGiven = false;
    bool nulSeparated = false;
    Format format = Format::Text;
    bool explain = false;
    bool survey = false;
    SurveyOptions surveyOptions = {};  // --read-raw, --verdict-run, --verdict-share
    bool join = false;                 // --join: every name of the run is a file of one recording
    int timecodes = 0;                 // --timecodes: 1 or 2, the format's version; 0: none
    std::string timecodesDir;
    fs::path timecodesPath;  // the folder timecodesDir names
    std::string framesDir;   // --frames: the folder of the frames files; empty: none
    fs::path framesPath;     // the folder framesDir names
    std::string titlesDir;   // --titles-dir: the folder of DVD titles' streams and chapters; empty: none
    fs::path titlesPath;     // the folder titlesDir names
    bool onlyPulldown = false;
    std::optional<Where> where;  // --where: the records kept; none: all
    bool summary = false;
    bool noProgress = false;
    std::string report;  // --report's page, or empty
    OwnOutputs outputs;  // the page, the timecode, frames and title files, as named
    bool version = false;
    int jobs = 0;           // 0: DefaultJobCount()
    std::string jobsGiven;  // -j's text, checked by ParseJobCount
    bool isolate = false;   // checks in worker processes, not threads
    double timeout = 0;     // seconds; 0: none
    std::string timeoutGiven;
    std::string resume;                    // --resume: the earlier run's JSON Lines
    std::string shardGiven;                // --shard K/N
    std::shared_ptr<Selection> selection;  // what --resume and --shard keep; null: every path
    // Where the records go: the tool's own, or told a worker by its parent.
    bool terminalOut = false;
    bool terminalErr = false;
};

// What ParseArguments returns when there is something to check.
const int CONTINUE = -1;

// Parses the arguments into options. Returns CONTINUE, or the exit status
// when there is nothing to check (help, version, a usage error).
int ParseArguments(const std::vector<std::string> &arguments, Options &options);

// A message on stderr; on a terminal, the names in it are escaped as in
// the records. Returns EXIT_USAGE.
int Fail(const std::string &message);

// Output that could not be written (what: "to standard output", "the help")
// is a failure, but for a reader that went away, as head does: that ends
// the run quietly, with the status it had earned.
int WriteFailed(int error, const char *what, int earned);

#endif
