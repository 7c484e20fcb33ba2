// ravlo-check: reports for each file whether its MPEG video marks its first
// coded pictures with repeated fields, with the check's own evidence for
// each answer, from one read of the file.
#include "check.h"
#include "input/dvd.h"
#include "input/paths.h"
#include "input/recording.h"
#include "input/resume.h"
#include "output/output.h"
#include "output/own_outputs.h"
#include "output/report.h"
#include "output/timecodes.h"
#include "platform/platform.h"
#include "run/jobs.h"
#include "run/pool.h"
#include "survey.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

// The record of the page's path when it is also a path to check.
const char PAGE_TO_CHECK[] = "is this run's report page: not checked, and the page is not written";

const int EXIT_CHECKED = 0;
const int EXIT_UNREADABLE = 1;
const int EXIT_USAGE = 2;

const char DESCRIPTION[] =
    "Checks each FILE: does the MPEG video in it mark its first coded pictures with repeated fields\n"
    "(repeat_first_field, as soft 3:2 pulldown sets it)? Reads each file once and prints one line per file:\n"
    "\n"
    "  FILE: 1 repeated fields found: soft pulldown\n"
    "  FILE: 0 no repeated fields found\n"
    "  FILE: -1 REASON    (no MPEG video sequence header, empty, not found, permission denied,\n"
    "                      is a directory, not a regular file, name too long to open,\n"
    "                      dangling symlink, symlink loop, cannot be read at byte N: ...)\n"
    "\n"
    "A 1 or 0 whose sequence header cannot be MPEG video (marker bit clear, a forbidden or reserved\n"
    "code, a zero size) is the four bytes 00 00 01 B3 met by chance in other data, such as an H.264\n"
    "file: the line says so after the result. FILE - is standard input (in a list, - is a file).\n";

const char FOOTER[] =
    "\n(*) -r checks regular files and follows symlinks to files, not to directories (nor, on\n"
    "    Windows, junctions), so a tree with a loop ends; it has no depth limit. An entry that cannot\n"
    "    be looked at, a directory that cannot be listed or searched, a dangling symlink, a symlink\n"
    "    loop, a name too long to open, or a file that is no longer a regular file when its turn comes\n"
    "    is reported as an error. Symlinks to directories, junctions, FIFOs, sockets and devices get no\n"
    "    record, as with grep -r and ripgrep, and are counted: at the end of a run that skipped any,\n"
    "    one line on stderr says how many of each, in every format and with -l too:\n"
    "      ravlo-check: 3 skipped: 1 symlink to a directory, 1 FIFO, 1 empty line in a list\n"
    "    A FIFO named on the command line is read.\n"
    "    --files-from: on Linux each name is taken byte for byte, up to the newline (or NUL with -0).\n"
    "    On Windows a list may be UTF-8, UTF-8 with a byte-order mark, or UTF-16 with one; CR LF ends\n"
    "    a line. An entry that cannot be decoded, or that holds a NUL, is reported as an error. - is a\n"
    "    file named -. An empty line (with -0, an empty entry) names nothing and is counted as skipped;\n"
    "    an empty list checks nothing.\n"
    "    --format json writes one JSON object per line (JSON Lines): path, result, meaning, error when\n"
    "    the path could not be checked, and sequence_header_valid when a sequence header was found; a\n"
    "    name that is not UTF-8 is spelt with U+FFFD, with \"path_lossy\": true. --explain adds an\n"
    "    \"evidence\" object (null for a path never handed to the check, such as a directory; with\n"
    "    --survey, the check's from the same read).\n"
    "    --format tsv writes RESULT<TAB>MEANING<TAB>PATH, with tab, newline, CR and backslash in PATH\n"
    "    written \\t, \\n, \\r and \\\\.\n"
    "    --survey reads each file to its end, through the first video stream of its container (es, ps,\n"
    "    ts, mkv, avi, mxf, mov or raw: the method is named), and gives the share of displayed time\n"
    "    that is soft-pulldown film, progressive and interlaced, the number of segments and pictures,\n"
    "    in place of the meaning:\n"
    "      FILE: 1 film 96.7 %, interlaced 3.3 %, 3 segments, 43,211 pictures (ps)\n"
    "    After a -1 the check's reason comes first (\"no MPEG video sequence header; 0 pictures (raw)\"),\n"
    "    and a chance match's note follows. Standard input and a FIFO are read once, by the survey:\n"
    "    \"-1 check not run: read once; ...\". Runs shorter than a second join a neighbouring segment.\n"
    "    --explain adds the counts, the segments with their times (h:mm:ss.mmm) and a timeline of the kinds;\n"
    "    JSON adds a \"survey\" object, times in seconds.\n"
    "    --read-raw takes each file as one of no known container (\"raw\"): start codes wherever they\n"
    "    stand, a picture counted only when whole (of type I, P or B, its coding extension next), the\n"
    "    codes met in audio or tables apart. A DVD's titles are still read through their IFO files.\n"
    "    A DVD's VIDEO_TS folder (or its disc's root, its VIDEO_TS.IFO, or a VTS_nn_0.IFO for that title\n"
    "    set) gives a record per title, \"FOLDER: title N\": its cells in program-chain order across the\n"
    "    VOB files, the first angle of an angle block, with its title set, chapters and playback time;\n"
    "    --explain and JSON (\"dvd\") add each chapter's and cell's figures. With -r, a folder holding\n"
    "    VIDEO_TS.IFO (or VIDEO_TS.BUP) gives its titles in place of its IFO, BUP and VOB files.\n"
    "    A DVD-Video disc image (IMAGE.iso, its ISO 9660 root holding VIDEO_TS) gives the folder's\n"
    "    records, \"IMAGE.iso: title N\", named or with -r; an image of UDF alone is not read.\n"
    "    A VDR recording's folder (00001.ts, 00002.ts... beside info or index, or 001.vdr... beside\n"
    "    info.vdr or index.vdr) gives one record, \"FOLDER: ...; VDR recording, 3 files\": its numbered\n"
    "    files in order, read as one stream, so that a packet or picture cut between two files counts\n"
    "    once; named, listed, or met by -r (in place of its numbered files, info, index, marks, resume).\n"
    "    A numbered file missing, or one that cannot be opened or read, makes the record an error that\n"
    "    names it. Without --survey the folder is a folder: with -r its files are checked one by one.\n"
    "    --join takes the FILEs, then --files-from's names, as the files of one recording in that\n"
    "    order, in any container, read as cat A B | ravlo-check --survey - reads them, and checked too:\n"
    "    one record, named by the first file, \"; joined, 3 files\"; a directory, - or a FIFO in it makes\n"
    "    the record an error. --explain lists the files, their bytes and where each begins in the\n"
    "    stream (its segments' offsets are the stream's); JSON adds \"recording\" (\"vdr\" or \"join\")\n"
    "    and \"files\" (path, offset, bytes). A MOV split across files is read as a stream is.\n"
    "    --timecodes v1|v2 --timecodes-dir DIR also writes each file's Matroska timestamp file (mkvmerge\n"
    "    --timestamps) from the flags: a line per coded frame (a pair of field pictures is one) in display\n"
    "    order; each segment's first frame at its start, a film segment's frames evenly over its time\n"
    "    (24000/1001 a second for 3:2), any other frame when the flags show it; v1 as ranges with a rate.\n"
    "    The file, DIR/NAME.v2.timecodes.txt (NAME.2.v2... where a file of the run took the name), is\n"
    "    named after the summary (\"; timecodes FILE\") and in JSON (\"timecodes\"; null: no picture);\n"
    "    one that cannot be written makes the record an error.\n"
    "    --summary: \"13 checked: 5 with repeated fields (1), 6 without (0), 2 not MPEG video (-1); 1\n"
    "    could not be checked; 3 skipped\"; an error is not counted as checked.\n"
    "    --report PAGE writes one HTML page for the whole run that needs nothing beside it (no network,\n"
    "    no scripts, fonts or images from elsewhere): the JSON records, once, and a small script that\n"
    "    draws a row for each, with the run's summary and its errors. With --survey each row has its\n"
    "    shares, duration, segments and a bar of its segments along its displayed time, film, progressive\n"
    "    and interlaced in colour, each told on hover (kind, start and end time, first picture, byte\n"
    "    offset, PTS); without it, the check's result and meaning. A click on a column's heading sorts\n"
    "    by it (#sort=film or #sort=-film in the address, on loading). The page is written in every\n"
    "    format, with -l and -j too, to PAGE.PID.tmp, renamed to PAGE at the end; one that cannot be\n"
    "    written ends the run with 2, PAGE as it was.\n"
    "    No output (the page, timecode files) is written over a file the run checks, told by file\n"
    "    identity: a name on the command line that is the page, or a file in --timecodes-dir named\n"
    "    NAME.timecodes.txt, is a usage error; a list's entry gets an error record (for the page, the\n"
    "    run ends with 2 and the page is not written); a walk passes over them without a record.\n"
    "    -l prints names only: --format and --explain do not go with it. Paths that cannot be checked\n"
    "    are reported on stderr, as \"ravlo-check: PATH: reason\".\n"
    "    On a terminal, control characters in names (C0, DEL, C1), format characters (Unicode's Cf:\n"
    "    the bidirectional controls such as U+202E, zero-width characters, U+FEFF) and bytes not part\n"
    "    of valid UTF-8 are shown as \\xHH, a byte each, and a backslash as \\\\, once in every format\n"
    "    (TSV keeps its \\t, \\n, \\r), on the report page too; JSON writes DEL, C1 and format\n"
    "    characters as \\u escapes on a terminal, the same text to a JSON reader. The progress line shows on a\n"
    "    terminal once a run has lasted half a second: files done of those found so far (of the total\n"
    "    once every name is found), errors, and the latest path found.\n"
    "    -j N checks N files at once (N from 1 to 256), in N threads with a reader each, which share\n"
    "    out the walks a directory at a time; the records come out in the order and with the content\n"
    "    of -j 1. The default is the number of CPUs the tool may run on; where each open and read\n"
    "    waits (a network share), -j 32 pays. -, /dev/stdin, /dev/fd/N and other names of the tool's\n"
    "    own descriptors are read by the tool's own thread, in order. A walk holds the directories\n"
    "    it is in and a window of 4,096 records (256 a job past 16 jobs), not the tree.\n"
    "    --isolate checks in worker processes instead: a file whose worker dies (a crash, kill -9)\n"
    "    gets an error record saying how, and a new worker goes on. Workers that cannot be started\n"
    "    (too many open files or processes) are tried again later while the others go on; with none,\n"
    "    the tool checks the files itself. One line on stderr says so. Ctrl-C ends the workers too.\n"
    "    --timeout SECONDS (off by default, decimal): a file or directory not read in that time gets\n"
    "    the record \"-1 timed out after SECONDS s\", its thread is left to the call and replaced, and\n"
    "    the run goes on and ends (a stalled mount, a FIFO no writer opens); with --isolate its\n"
    "    worker is ended, and every path goes to a worker.\n"
    "    --resume FILE reads an earlier run's JSON Lines and checks only the paths no record of it names\n"
    "    (its \"path\", as written; an error record counts; a line that is not a whole JSON object, such\n"
    "    as one cut off by the stop, names none), so that appended to FILE the output completes the run:\n"
    "      ravlo-check -r --format json --resume out.jsonl DIR >> out.jsonl\n"
    "    A FILE ending in a cut line gets a newline first. The names done are held in memory.\n"
    "    --shard K/N (1 <= K <= N <= 1000000) checks the paths whose name, as the record writes it,\n"
    "    has FNV-1a 64 mod N equal to K - 1: the same share in every run, at any -j and with --isolate;\n"
    "    the N shares' records together are one run's. Share 1 alone tells what was skipped.\n"
    "    Records are written whole, together up to 4096 bytes per write call (a longer one alone),\n"
    "    those ready before the tool waits. Writes to a pipe stay whole only up to PIPE_BUF bytes\n"
    "    (4096 on Linux): runs sharing one pipe (xargs -P) never split each other's shorter records.\n"
    "\nExit status:\n"
    "  0  every path was checked (a file without a sequence header is a result)\n"
    "  1  at least one path could not be checked and was reported as an error\n"
    "  2  usage error, a list that cannot be opened or read, or the output (standard output, the\n"
    "     report page, or the help) cannot be written, or a list named the report page\n"
    "  A reader of the output that went away (| head) ends the run quietly with 0 or 1, as earned\n"
    "  by the records written; SIGPIPE never ends it.\n";

struct Options {
    std::vector<std::string> files;
    bool recursive = false;
    std::string filesFrom;
    bool listGiven = false;
    bool nulSeparated = false;
    Format format = Format::Text;
    bool explain = false;
    bool survey = false;
    SurveyOptions surveyOptions = {};  // --read-raw
    bool join = false;                 // --join: every name of the run is a file of one recording
    int timecodes = 0;                 // --timecodes: 1 or 2, the format's version; 0: none
    std::string timecodesDir;
    fs::path timecodesPath;  // the folder timecodesDir names
    bool onlyPulldown = false;
    bool summary = false;
    bool noProgress = false;
    std::string report;  // --report's page, or empty
    OwnOutputs outputs;  // the page and the timecode files, as named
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

const int CONTINUE = -1;

// --timeout's seconds: digits, a point and digits, or either, above 0 and at
// most a million; 0 for any other text.
double ParseSeconds(const std::string &text)
{
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point), part = point == std::string::npos ? "" : text.substr(point + 1);
    if (whole.size() + part.size() == 0 || whole.find_first_not_of("0123456789") != std::string::npos ||
        part.find_first_not_of("0123456789") != std::string::npos || whole.size() > 7)
        return 0;
    const double seconds = std::strtod(("0" + whole + "." + part + "0").c_str(), nullptr);
    return seconds <= 1e6 ? seconds : 0;
}

// A record could not be written to standard output.
struct OutputFailed {
    int error;
};

// A message on stderr; on a terminal, the names in it are escaped as in
// the records.
int Fail(const std::string &message)
{
    const std::string line = "ravlo-check: " + (IsTerminal(2) ? EscapeForTerminal(message) : message) + "\n";
    WriteAll(2, line);
    return EXIT_USAGE;
}

// Output that could not be written (what: "to standard output", "the help")
// is a failure, but for a reader that went away, as head does: that ends
// the run quietly, with the status it had earned.
int WriteFailed(int error, const char *what, int earned)
{
    if (error == EPIPE)
        return earned;
    return Fail(std::string("cannot write ") + what + ": " + std::strerror(error));
}

// Writes the survey's timestamps to the target's timecode file; the report
// names it, or becomes an error that says why it cannot be written.
void WriteTimecodes(const Target &target, TimecodeFile &file, int version, Report &report)
{
    const SurveyRecord &survey = report.survey;
    if (!report.error.empty() || survey.ending != SURVEY_COMPLETE || survey.counts.pictures == 0)
        return;
    const int error = file.Write(survey, version);
    if (!error) {
        report.timecodes = target.timecodesName;
        return;
    }
    report.error = "timecodes cannot be written to " + target.timecodesName + ": " + std::strerror(error);
    report.result = -1;
}

Report Check(Bitstream *reader, const Target &target, bool survey, const SurveyOptions &surveyOptions, int timecodes)
{
    if (!target.error.empty())
        return ErrorReport(target.name, target.error);
    std::optional<TimecodeFile> file;
    if (timecodes)
        file.emplace(target.timecodes);
    const SurveyObserver observer = file ? file->Observer() : SurveyObserver{};
    if (target.dvdTitle || !target.recording.empty()) {
        Report report = target.dvdTitle ? SurveyDvdTitle(target, reader, file ? &observer : nullptr)
                                        : SurveyRecording(target, reader, file ? &observer : nullptr, surveyOptions);
        if (file)
            WriteTimecodes(target, *file, timecodes, report);
        return report;
    }
    BitstreamSource source{};
    if (target.standardInput) {
        source.stream = DuplicateStandardInput();  // which the check closes
        if (!source.stream)
            return ErrorReport(target.name, "cannot be read: " + std::string(std::strerror(errno)));
    } else {
        SetSourcePath(source, target.path);
    }
    source.regularFileOnly = target.walked;
    if (survey) {
        SurveyRecord record;
        SurveyMpegVideoSource(reader, source, record, file ? &observer : nullptr, surveyOptions);
        Report report = SurveyedReport(target.name, record);
        if (file)
            WriteTimecodes(target, *file, timecodes, report);
        return report;
    }
    CheckEvidence evidence;
    const int result = CheckMpegVideoSource(reader, source, &evidence);
    return CheckedReport(target.name, result, evidence);
}

// The line -l writes for a file with repeated fields, or on stderr for one
// that could not be checked; empty for any other.
void WriteNameOnly(const Report &report, const Options &options, std::string &out, std::string &err)
{
    if (!report.error.empty()) {
        const std::string name = options.terminalErr ? EscapeForTerminal(report.name) : report.name;
        err = "ravlo-check: " + name + ": " + report.error + "\n";
    } else if (report.result == 1) {
        out =
            (options.terminalOut ? EscapeForTerminal(report.name) : report.name) + (options.nulSeparated ? '\0' : '\n');
    }
}

Record FormatRecord(Report report, const Options &options)
{
    report.timecodesWanted = options.timecodes != 0;
    Record record;
    record.error = !report.error.empty();
    record.result = report.result;
    if (options.onlyPulldown)
        WriteNameOnly(report, options, record.out, record.err);
    else
        record.out = FormatReport(report, options.format, options.explain, options.terminalOut);
    if (!options.report.empty())
        record.page = PageEntry(report, options.explain);
    return record;
}

// A path checked with a reader of this process.
Record CheckHere(Bitstream *reader, const Target &target, const Options &options)
{
    return FormatRecord(Check(reader, target, options.survey, options.surveyOptions, options.timecodes), options);
}

// A timecode file's name as the run tells names apart: ASCII case aside, as
// Windows compares names.
std::string TimecodesKey(std::string name)
{
    for (char &c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return name;
}

// Names the target's timecode file in the folder: its own file name (stdin's
// "stdin") then ".v1.timecodes.txt" or ".v2.timecodes.txt", and a number
// before that where an earlier target of the run, or a file to check, took
// the name.
void NameTimecodes(Target &target, const Options &options, std::set<std::string> &taken)
{
    // A DVD title's: its VIDEO_TS folder's name and the title's number; a
    // folder named "." or ".." (its IFO given from inside it) by its own name,
    // as a VDR recording's.
    fs::path path = target.path;
    if (target.dvdTitle || target.vdr) {
        std::error_code error;
        const fs::path absolute = fs::absolute(target.path, error);
        if (!error)
            path = absolute.lexically_normal();
    }
    const fs::path own = path.filename().empty() ? path.parent_path().filename() : path.filename();
    fs::path base = target.standardInput || own.empty() ? fs::path("stdin") : own;
    if (target.dvdTitle)
        base += ".title" + std::to_string(target.dvdTitle);
    const std::string shown = Utf8Name(base);
    const std::string suffix = ".v" + std::to_string(options.timecodes) + ".timecodes.txt";
    std::string tail = suffix;
    for (int number = 2; !taken.insert(TimecodesKey(shown + tail)).second; number++)
        tail = "." + std::to_string(number) + suffix;
    // The separator DIR itself uses: a Windows user may write either.
    const std::string &dir = options.timecodesDir;
    const char native = static_cast<char>(fs::path::preferred_separator);
    const char separator = dir.find('/') != std::string::npos && dir.find(native) == std::string::npos ? '/' : native;
    const bool separated = dir.back() == '/' || dir.back() == native;
    target.timecodesName = dir + (separated ? "" : std::string(1, separator)) + shown + tail;
    target.timecodes = options.timecodesPath / fs::path(base.native() + fs::path(tail).native());
}

// Records written to standard output at once, at most, unless one alone is
// longer: a write to a pipe of up to PIPE_BUF bytes stays whole.
const size_t OUTPUT_BATCH = 4096;

// Checks the names given, then those in the list, as they are found: in
// threads of this process, in worker processes (--isolate), or, for one job
// isolated, here.
int Run(const Options &options, const std::vector<std::string> &arguments, std::FILE *list)
{
    ReportPage page;
    if (!options.report.empty() && !page.Open(options.report, options.survey))
        return Fail("cannot write the report " + options.report + ": " + std::strerror(errno));
    OwnOutputs outputs = options.outputs;
    if (!options.report.empty()) {
        fs::path named;
        PathFromName(options.report, named);
        outputs.SetPage(named, page.Written());
        outputs.SetPageTemporary(page.Temporary());
    }
    bool pageIsToCheck = false;  // a list named it: the page is not written
    std::error_code unreadable;
    // A file at the page's path that no run of this tool wrote is one to
    // check when a walk meets it, in whichever thread lists it.
    const auto pageMetInWalk = std::make_shared<std::atomic<bool>>(false);
    const bool pageHoldsAnotherFile =
        !options.report.empty() && fs::is_regular_file(page.Written(), unreadable) && !IsReportPage(page.Written());
    Progress progress(!options.noProgress);
    const bool sharedTerminal = OutputSharesTerminalWithErrors();
    std::map<int, size_t> counts;
    Targets targets;
    size_t found = 0, done = 0, errors = 0;
    size_t errorsWritten = 0, errorsHeld = 0;  // in records written, and in those held
    bool allFound = false;
    std::string current;
    std::unique_ptr<Pool> pool;
    std::unique_ptr<Jobs> jobs;
    const auto show = [&] {
        if (!progress.Due())
            return;
        std::string latest = current;
        progress.Show(done, pool ? pool->Found(latest) : found, allFound, errors, latest);
    };
    // Whole records, held to be written together.
    std::string held;
    const auto write = [&] {
        if (held.empty())
            return;
        // Nothing is written over the progress line on the same terminal.
        if (sharedTerminal)
            progress.Clear();
        const bool written = WriteAll(1, held);
        held.clear();
        if (!written)
            throw OutputFailed{errno};
        // Counted once written: a run that ends here has earned its status
        // from the records written.
        errorsWritten += std::exchange(errorsHeld, 0);
    };
    const auto emit = [&](Record &&record) {
        if (!record.err.empty()) {
            write();
            progress.Clear();
            WriteAll(2, record.err);
        }
        if (!record.out.empty()) {
            if (held.size() + record.out.size() > OUTPUT_BATCH)
                write();
            held += record.out;
        }
        if (!options.report.empty())
            page.Add(record.page);
        done++;
        if (record.error) {
            errors++;
            (record.out.empty() ? errorsWritten : errorsHeld)++;
        } else {
            counts[record.result]++;
        }
        // Before that, the line is shown as each path is found.
        if (allFound && !record.out.empty())
            show();
    };
    const auto earned = [&] { return errorsWritten ? EXIT_UNREADABLE : EXIT_CHECKED; };
    const auto summary = [&] {
        return std::to_string(counts[1] + counts[0] + counts[-1]) + " checked: " + std::to_string(counts[1]) +
               " with repeated fields (1), " + std::to_string(counts[0]) + " without (0), " +
               std::to_string(counts[-1]) + " not MPEG video (-1); " + std::to_string(errors) +
               " could not be checked; " + std::to_string(targets.skipped.Total()) + " skipped";
    };
    // The page holds the records written, in a run cut short too.
    const auto finishPage = [&](int status) {
        if (pageIsToCheck || *pageMetInWalk) {
            page.Discard();
            return Fail("--report: " + options.report + " is also a path to check: the page is not written");
        }
        if (options.report.empty() || page.Finish(summary(), DescribeSkipped(targets.skipped, options.nulSeparated)))
            return status;
        return Fail("cannot write the report " + options.report + ": " + std::strerror(errno));
    };
    // A walk passes over the run's own outputs, so that what it finds is the
    // same in every run; a survey takes a DVD's titles in place of its
    // VIDEO_TS folder's files. Folder by folder, in whichever thread lists it.
    targets.adjuster = [survey = options.survey, outputs, pageHoldsAnotherFile, pageMetInWalk] {
        return [=, walk = DvdWalk(), recordingWalk = RecordingWalk()](Listing &listing) mutable {
            std::vector<Target> entries;
            const auto take = [&entries](Target &&title) { entries.push_back(std::move(title)); };
            for (Target &entry : listing.entries) {
                const OwnOutput output =
                    entry.directory || !entry.error.empty() ? OwnOutput::None : outputs.Of(entry.path, true);
                if (output == OwnOutput::Page && pageHoldsAnotherFile) {
                    *pageMetInWalk = true;
                    entry.error = PAGE_TO_CHECK;
                    entries.push_back(std::move(entry));
                } else if (output != OwnOutput::None) {
                    continue;
                } else if (!survey || entry.directory || !entry.walked ||
                           (!TakeWalkedDvdFile(entry, walk, take) &&
                            !TakeWalkedRecordingFile(entry, recordingWalk, take))) {
                    entries.push_back(std::move(entry));
                }
            }
            listing.entries = std::move(entries);
        };
    };
    const std::unique_ptr<Bitstream> reader = MakeReader();  // for the paths checked here
    const auto timedOut = [&options](const Target &stalled) {
        return FormatRecord(ErrorReport(stalled.name, "timed out after " + options.timeoutGiven + " s"), options);
    };
    // Walks listed here give their paths to targets.add, which selects them.
    if (!options.isolate)
        pool = std::make_unique<Pool>(
            options.jobs, [options](Bitstream *with, const Target &target) { return CheckHere(with, target, options); },
            emit, write, options.selection ? Selecting(targets.adjuster, options.selection) : targets.adjuster,
            options.timeout, timedOut);
    const auto check = [&](Target &&target) {
        // Standard input, and any path naming this process's descriptors,
        // is read here, in order: a worker has descriptors of its own, and
        // two threads would read one descriptor in turns.
        const bool here = !target.error.empty() || target.standardInput || NamesThisProcess(target) ||
                          std::any_of(target.recording.begin(), target.recording.end(), [](const RecordingFile &file) {
                              Target named;
                              named.path = file.path;
                              return NamesThisProcess(named);
                          });
        if (pool && here)
            pool->AddRecord(target.name, CheckHere(reader.get(), target, options));
        else if (pool)
            pool->Add(std::move(target));
        else if (!jobs) {
            emit(CheckHere(reader.get(), target, options));
            write();
        } else if (here)
            jobs->AddRecord(CheckHere(reader.get(), target, options));
        else
            jobs->Add(std::move(target));
    };
    // Isolated, the workers start with the second path: one path alone is
    // checked here, which costs less than starting a worker.
    std::optional<Target> first;
    std::set<std::string> timecodeNames;
    std::vector<std::string> joined;  // --join's files, in order
    targets.add = [&](Target &&target) {
        // Threads walk a directory themselves; for processes, and for
        // timecode files, named in the walk's order, it is walked here.
        if (target.directory && (!pool || options.timecodes))
            return WalkDirectory(target, targets);
        if (options.timecodes && !target.directory && target.error.empty())
            NameTimecodes(target, options, timecodeNames);
        if (!target.directory && options.selection && !options.selection->Wants(target.name))
            return;
        if (!target.directory) {
            found++;
            current = target.name;
        }
        show();
        // Under a time limit every path goes to a worker, which can be ended.
        const bool timed = options.timeout > 0;
        if (pool || (options.jobs == 1 && !timed))
            return check(std::move(target));
        if (!jobs && !first && !timed) {
            first = std::move(target);
            return;
        }
        if (!jobs)
            jobs = std::make_unique<Jobs>(
                options.jobs, EncodeSetup(arguments, options.terminalOut, options.terminalErr),
                [&](const Target &here) { return CheckHere(reader.get(), here, options); },
                [&](const Target &lost, const std::string &how) {
                    return FormatRecord(ErrorReport(lost.name, how), options);
                },
                emit, write, options.timeout, timedOut);
        if (first)
            check(*std::exchange(first, std::nullopt));
        check(std::move(target));
    };
    const auto addName = [&](const std::string &name, bool argument) {
        // A list's entry that is an output of the run gets a record that
        // says so (the command line's were refused).
        fs::path path;
        const OwnOutput output =
            !argument && !name.empty() && PathFromName(name, path) ? outputs.Of(path, false) : OwnOutput::None;
        if (output != OwnOutput::None) {
            Target own;
            own.name = name;
            if (output == OwnOutput::Page || output == OwnOutput::PageTemporary) {
                pageIsToCheck = true;
                own.error = PAGE_TO_CHECK;
            } else {
                timecodeNames.insert(TimecodesKey(Utf8Name(path.filename())));
                own.error = "is named as this run's timecode files in --timecodes-dir: not checked";
            }
            return targets.add(std::move(own));
        }
        if (options.join) {
            if (name.empty() && !argument)
                targets.skipped.emptyEntries++;
            else
                joined.push_back(name);
            return;
        }
        if (options.survey && !name.empty() && name != "-" &&
            (AddDvdTitles(name, targets.add) || AddVdrRecording(name, targets.add)))
            return;
        if (argument)
            AddArgument(name, options.recursive, targets);
        else
            AddListEntry(name, options.recursive, targets);
    };
    bool listRead = true;
    try {
        for (const std::string &name : options.files)
            addName(name, true);
        if (list)
            listRead = ReadList(list, options.nulSeparated, [&](std::string &&name) { addName(name, false); });
        if (!joined.empty())
            targets.add(JoinedTarget(joined));
        allFound = true;
        if (first)
            check(*std::exchange(first, std::nullopt));
        if (pool)
            pool->Finish();
        if (jobs)
            jobs->Finish();
        write();
    } catch (const OutputFailed &failed) {
        pool.reset();  // leaves the threads to end
        jobs.reset();  // ends the workers
        progress.Clear();
        return finishPage(WriteFailed(failed.error, "to standard output", earned()));
    }
    progress.Clear();
    if (jobs && !jobs->StartWarning().empty())
        WriteAll(2, "ravlo-check: " + jobs->StartWarning() + "\n");
    if (pool)
        AddSkipped(targets.skipped, pool->WalksSkipped());
    // Every shard walks the whole tree: the first tells what it passed over.
    if (options.selection && !options.selection->TellsSkipped())
        targets.skipped = {};
    // Whatever was passed over is told, once, whatever the format.
    const std::string skipped = DescribeSkipped(targets.skipped, options.nulSeparated);
    if (!skipped.empty())
        WriteAll(2, "ravlo-check: " + skipped + "\n");
    if (!listRead)
        return finishPage(Fail("cannot read " + options.filesFrom));
    if (options.summary)
        std::fputs((summary() + "\n").c_str(), stderr);
    return finishPage(earned());
}

// The help as a command-line tool's begins: the usage line, then what the
// tool does, its options and the notes on them (CLI11 puts the description
// first).
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_help(const CLI::App *app, std::string name, CLI::AppFormatMode mode) const override
    {
        return make_usage(app, name) + "\n" + app->get_description() + make_positionals(app) + make_groups(app, mode) +
               app->get_footer();
    }
};

// Parses the arguments into options. Returns CONTINUE, or the exit status
// when there is nothing to check (help, version, a usage error).
int ParseArguments(const std::vector<std::string> &arguments, Options &options)
{
    CLI::App app(DESCRIPTION, "ravlo-check");
    app.formatter(std::make_shared<HelpFormatter>());
    app.footer(FOOTER);
    // Options start with - on Windows too; /path/to/file is a file.
    app.allow_windows_style_options(false);
    app.add_option("FILE", options.files, "files to check; directories with -r; - is stdin")->type_name("");
    app.add_flag("-r,--recursive", options.recursive, "check the regular files in directories, sorted (*)");
    CLI::Option *filesFrom = app.add_option("--files-from", options.filesFrom,
                                            "also check the files named in LIST, one a line; - is stdin (*)")
                                 ->type_name("LIST");
    app.add_flag("-0,--null", options.nulSeparated,
                 "names in LIST end with NUL (find -print0); with -l, so do printed names");
    const std::map<std::string, Format> formats = {
        {"text", Format::Text}, {"json", Format::Json}, {"tsv", Format::Tsv}};
    std::string format = "text";
    CLI::Option *formatOption = app.add_option("--format", format, "output format, text by default (*)")
                                    ->check(CLI::IsMember(formats).description(""))
                                    ->type_name("text|json|tsv");
    app.add_flag("--explain", options.explain, "show the evidence for each answer (text and json)");
    app.add_flag("--survey", options.survey,
                 "read each file whole: shares of film, progressive and interlaced time, and segments; "
                 "a VIDEO_TS folder by title, a VDR recording's folder as one (*)");
    app.add_flag("--read-raw", options.surveyOptions.readRaw,
                 "with --survey, scan each file's bytes as they are, as if its container were not known (*)");
    app.add_flag("--join", options.join,
                 "with --survey, read the FILEs, then LIST's names, as one recording's files, in order (*)");
    const std::map<std::string, int> versions = {{"v1", 1}, {"v2", 2}};
    std::string version;
    CLI::Option *timecodesOption =
        app.add_option("--timecodes", version,
                       "with --survey, write each file's Matroska timestamp file (mkvmerge's v1 or v2) (*)")
            ->check(CLI::IsMember(versions).description(""))
            ->type_name("v1|v2");
    CLI::Option *timecodesDirOption =
        app.add_option("--timecodes-dir", options.timecodesDir, "the folder --timecodes writes its files to")
            ->type_name("DIR");
    app.add_flag("-l,--files-with-pulldown", options.onlyPulldown,
                 "print only the names of files whose result is 1 (*)");
    app.add_flag("--summary", options.summary,
                 "print counts on stderr at the end: checked (by result), not checked, skipped (*)");
    app.add_flag("--no-progress", options.noProgress, "no progress line on a terminal's stderr (*)");
    CLI::Option *reportOption =
        app.add_option("--report", options.report, "also write the whole run as one HTML page to PAGE (*)")
            ->type_name("PAGE");
    CLI::Option *jobsOption = app.add_option("-j,--jobs", options.jobsGiven,
                                             "check N files at once: N from 1 to " + std::to_string(MAX_JOBS) +
                                                 "; by default the number of CPUs (*)")
                                  ->type_name("N");
    app.add_flag("--isolate", options.isolate,
                 "check in worker processes, so that a crash or a file system that kills its reader ends only "
                 "one of them (*)");
    CLI::Option *timeoutOption =
        app.add_option("--timeout", options.timeoutGiven,
                       "give up on a file or directory not read in SECONDS (decimal): an error record (*)")
            ->type_name("SECONDS");
    CLI::Option *resumeOption =
        app.add_option("--resume", options.resume,
                       "check only the paths that FILE, an earlier run's --format json output, has no record of (*)")
            ->type_name("FILE");
    CLI::Option *shardOption =
        app.add_option("--shard", options.shardGiven,
                       "check only the K-th of N shares of the paths, by a hash of each name (*)")
            ->type_name("K/N");
    app.add_flag("--version", options.version, "print the versions of ravlo-check and of the check it carries");
    std::vector<const char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(argument.c_str());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp &) {
        if (!WriteAll(1, app.help()))
            return WriteFailed(errno, "the help", EXIT_CHECKED);
        return EXIT_CHECKED;
    } catch (const CLI::ParseError &e) {
        return Fail(std::string(e.what()) + " (try --help)");
    }
    options.format = formats.at(format);
    options.listGiven = filesFrom->count() > 0;
    if (jobsOption->count() > 0 && (options.jobs = ParseJobCount(options.jobsGiven)) == 0)
        return Fail("-j takes a whole number from 1 to " + std::to_string(MAX_JOBS) + ", not '" + options.jobsGiven +
                    "' (try --help)");
    if (timeoutOption->count() > 0 && (options.timeout = ParseSeconds(options.timeoutGiven)) == 0)
        return Fail("--timeout takes a number of seconds above 0, such as 2 or 0.5, not '" + options.timeoutGiven +
                    "' (try --help)");
    if (shardOption->count() > 0 && !Selection().SetShard(options.shardGiven))
        return Fail("--shard takes K/N, whole numbers with 1 <= K <= N <= " + std::to_string(MAX_SHARDS) +
                    ", such as 2/8, not '" + options.shardGiven + "' (try --help)");
    if (options.version) {
        if (!WriteAll(1, "ravlo-check " RAVLO_VERSION "\ncore: ravlo " + std::string(RAVLO_CORE_VERSION) + "\n"))
            return WriteFailed(errno, "to standard output", EXIT_CHECKED);
        return EXIT_CHECKED;
    }
    if (options.listGiven && options.filesFrom.empty())
        return Fail("--files-from: the list has no name (try --help)");
    if (reportOption->count() > 0 && options.report.empty())
        return Fail("--report: the page has no name (try --help)");
    if (options.nulSeparated && !options.listGiven && !options.onlyPulldown)
        return Fail("-0 goes with --files-from or -l (try --help)");
    if (options.onlyPulldown && (formatOption->count() > 0 || options.explain))
        return Fail("-l prints names only: it takes neither --format nor --explain (try --help)");
    if (options.survey && options.onlyPulldown)
        return Fail("-l prints names only: it does not go with --survey (try --help)");
    if (options.surveyOptions.readRaw && !options.survey)
        return Fail("--read-raw goes with --survey (try --help)");
    if (options.join && !options.survey)
        return Fail("--join goes with --survey, which reads the files as one stream (try --help)");
    if (options.join && options.recursive)
        return Fail("--join takes the files of one recording, in order: not -r (try --help)");
    if (options.join && std::find(options.files.begin(), options.files.end(), "-") != options.files.end())
        return Fail("--join: standard input is read once, and a recording is read twice: name its files "
                    "(try --help)");
    if (resumeOption->count() > 0 && options.resume.empty())
        return Fail("--resume: the earlier run's output has no name (try --help)");
    if (resumeOption->count() > 0 && options.format != Format::Json)
        return Fail("--resume reads JSON records and writes them: it goes with --format json (try --help)");
    if (options.explain && options.format == Format::Tsv)
        return Fail("--explain goes with text or json output (try --help)");
    if (timecodesOption->count() > 0 || timecodesDirOption->count() > 0) {
        if (!options.survey)
            return Fail("--timecodes goes with --survey, which reads each file whole (try --help)");
        if (timecodesOption->count() == 0 || timecodesDirOption->count() == 0)
            return Fail("--timecodes and --timecodes-dir go together (try --help)");
        std::error_code error;
        if (options.timecodesDir.empty() || !PathFromName(options.timecodesDir, options.timecodesPath) ||
            !fs::is_directory(options.timecodesPath, error))
            return Fail("--timecodes-dir: " + options.timecodesDir + " is not a folder (try --help)");
        options.timecodes = versions.at(version);
        options.outputs.SetTimecodesFolder(options.timecodesPath);
    }
    // No output is written over a path named to check, however it is named.
    fs::path page;
    if (!options.report.empty() && PathFromName(options.report, page))
        options.outputs.SetPage(page, page);
    for (const std::string &name : options.files) {
        fs::path file;
        const OwnOutput output =
            name != "-" && PathFromName(name, file) ? options.outputs.Of(file, false) : OwnOutput::None;
        if (output == OwnOutput::Page || output == OwnOutput::PageTemporary)
            return Fail("--report: " + options.report + " is also a path to check (try --help)");
        if (output == OwnOutput::Timecodes)
            return Fail("--timecodes-dir: " + name + " is named as this run's timecode files, not a file to check " +
                        "(try --help)");
    }
    return CONTINUE;
}

// A worker's checks, with the options its parent's arguments give.
std::function<Record(const Target &)> StartWorkerChecks(const std::string &setup)
{
    std::vector<std::string> arguments;
    Options options;
    if (!DecodeSetup(setup, arguments, options.terminalOut, options.terminalErr) ||
        ParseArguments(arguments, options) != CONTINUE)
        return {};
    const std::shared_ptr<Bitstream> reader = MakeReader();
    return [options, reader](const Target &target) { return CheckHere(reader.get(), target, options); };
}

}  // namespace

int RunTool(const std::vector<std::string> &arguments)
{
    // A worker started by -j; its parent speaks to it through its standard
    // input and output.
    if (arguments.size() == 2 && arguments[1] == "--worker")
        return RunWorker(StartWorkerChecks);
    Options options;
    const int status = ParseArguments(arguments, options);
    if (status != CONTINUE)
        return status;
    options.terminalOut = IsTerminal(1);
    options.terminalErr = IsTerminal(2);
    if (options.jobs == 0)
        options.jobs = DefaultJobCount();
    if (!options.resume.empty() || !options.shardGiven.empty()) {
        const auto selection = std::make_shared<Selection>();
        if (!options.shardGiven.empty())
            selection->SetShard(options.shardGiven);
        bool cutLastLine = false;
        if (!options.resume.empty() && !selection->ReadDone(options.resume, cutLastLine))
            return Fail("cannot read " + options.resume + ": " + std::strerror(errno));
        // Appended to that output, the first record starts a line of its own.
        if (cutLastLine && !WriteAll(1, "\n"))
            return WriteFailed(errno, "to standard output", EXIT_CHECKED);
        options.selection = selection;
    }
    std::FILE *list = nullptr;
    const bool standardInput = options.filesFrom == "-";
    if (options.listGiven) {
        list = standardInput ? stdin : OpenList(options.filesFrom);
        if (!list)
            return Fail("cannot open " + options.filesFrom + ": " + std::strerror(errno));
    } else if (options.files.empty()) {
        return Fail("no FILE given (try --help)");
    }
    const int result = Run(options, arguments, list);
    if (list && !standardInput)
        std::fclose(list);
    return result;
}
