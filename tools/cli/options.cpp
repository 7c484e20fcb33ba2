/*
 * Turns the command line into an Options record, or into the exit status of a run that ends at
 * once. CLI11 writes plain values straight into Options and the texts that need a look afterwards
 * into Given, which also keeps the handles that tell whether an option was given. ParseArguments
 * then runs its steps in a fixed order, and the first one that returns something other than
 * CONTINUE ends the chain. The order carries meaning: values are converted before combinations are
 * judged, folders are made only after that, and the FILE names are held against the outputs last,
 * when the outputs are known. Refusals go through Fail, which writes one line on stderr and gives
 * the usage status.
 */
#include "cli/options.h"

#include "cli/verdict_limits.h"
#include "run/jobs.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>

namespace {

// Printed by both -h and --help. HelpFormatter puts it out as it stands, without wrapping, so the
// line breaks and the indents here are the ones the user sees.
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

// Printed by --help alone. The (*) it opens with answers the (*) at the end of option descriptions
// below, so an option that gets a note here needs the mark there. The limits are written out in
// this text, while the messages of -j and --shard take theirs from MAX_JOBS and MAX_SHARDS: a
// change of either constant has to be carried over here by hand.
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
    "      FILE: 1 film 96.7 %, interlaced 3.3 %, 3 segments, 43,211 pictures (ps); verdict vfr\n"
    "    After a -1 the check's reason comes first (\"no MPEG video sequence header; 0 pictures (raw)\"),\n"
    "    and a chance match's note follows. Standard input and a FIFO are read once, by the survey:\n"
    "    \"-1 check not run: read once; ...\". Runs shorter than a second join a neighbouring segment.\n"
    "    --explain adds the counts, the segments with their times (h:mm:ss.mmm) and a timeline of the kinds;\n"
    "    JSON adds a \"survey\" object, times in seconds.\n"
    "    The line ends with a verdict, \"; verdict vfr\": film (soft pulldown throughout: decode with\n"
    "    the flags, encode at the film rate), vfr (film and video mixed: encode with the timecode\n"
    "    file), interlaced, progressive, or mixed rates (sequences of more than one frame rate). A kind\n"
    "    of picture is negligible when none of its runs lasts longer than --verdict-run and its share\n"
    "    is at most --verdict-share: film when the rest is negligible, vfr when film is\n"
    "    not, interlaced when interlaced pictures are not. --explain adds the longest runs, each\n"
    "    sequence's size, aspect ratio, frame rate, bit rate, profile and chroma format where they\n"
    "    change, each segment's field order and each change of it (^ under the timeline).\n"
    "    --read-raw takes each file as one of no known container (\"raw\"): start codes wherever they\n"
    "    stand, a picture counted only when whole (of type I, P or B, its coding extension next), the\n"
    "    codes met in audio or tables apart. A DVD's titles are still read through their IFO files.\n"
    "    A DVD's VIDEO_TS folder (or its disc's root, its VIDEO_TS.IFO, or a VTS_nn_0.IFO for that title\n"
    "    set) gives a record per title, \"FOLDER: title N\": its cells in program-chain order across the\n"
    "    VOB files, the first angle of an angle block, with its title set, chapters and playback time;\n"
    "    --explain and JSON (\"dvd\") add each chapter's and cell's figures; in JSON its path is FOLDER\n"
    "    and \"title\" N. With -r, a folder holding VIDEO_TS.IFO (or VIDEO_TS.BUP) gives its titles in\n"
    "    place of its IFO, BUP and VOB files.\n"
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
    "    --frames DIR also writes DIR/NAME.frames.tsv, named as the timecode file: a header, then a\n"
    "    line per coded picture in coding order: picture, frame (its frame's index in display order),\n"
    "    offset, coding_type, structure, top_field_first, repeat_first_field, progressive_frame, fields,\n"
    "    start_seconds, pts_seconds (empty without a PES time stamp), kind and segment; named after the\n"
    "    timecodes (\"; frames FILE\") and in JSON (\"frames\"; null: no picture).\n"
    "    --titles-dir DIR also writes each DVD title's cells (the first angle, in playing order, the bytes\n"
    "    the survey reads) as one program stream, DIR/DISC.titleN.mpg, and its chapters for mkvmerge\n"
    "    --chapters, DIR/DISC.titleN.chapters.txt (CHAPTER01=00:00:00.000, CHAPTER01NAME=Chapter 1),\n"
    "    numbered together as the timecode files are; named after the frames (\"; title stream FILE\")\n"
    "    and in JSON (\"title_stream\"). DISC, in these and in a title's timecode and frames files, is\n"
    "    the folder holding VIDEO_TS (MYDISC of MYDISC/VIDEO_TS), or the image's name without its\n"
    "    extension; DVD for a VIDEO_TS folder at a file system's root.\n"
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
    "    No output (the page, timecode, frames and title files) is written over a file the run checks,\n"
    "    told by file identity: a name on the command line that is the page, or a file in --timecodes-dir\n"
    "    named NAME.timecodes.txt (in --frames, NAME.frames.tsv; in --titles-dir, NAME.titleN.mpg or\n"
    "    NAME.titleN.chapters.txt), is a usage error; a list's entry gets an error record (for the page,\n"
    "    the run ends with 2 and the page is not written); a walk passes over them without a record.\n"
    "    -l prints names only: --format and --explain do not go with it. Paths that cannot be checked\n"
    "    are reported on stderr, as \"ravlo-check: PATH: reason\".\n"
    "    --where CONDITIONS, with --survey, keeps the records that meet each of the conditions, joined\n"
    "    by commas, in every format, with -l and on the page: FIELD OP VALUE, OP one of = != < <= > >=;\n"
    "    the fields film, progressive, interlaced (shares in %), duration (seconds), pictures,\n"
    "    segments, result, and with = or != verdict and method: 'film >= 5', 'verdict = vfr'. A path\n"
    "    that could not be checked is always kept.\n"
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

// The values --format and --timecodes take.
const std::map<std::string, Format> FORMATS = {{"text", Format::Text}, {"json", Format::Json}, {"tsv", Format::Tsv}};
// This map and FORMATS each serve twice: CLI::IsMember accepts their keys during the parse, and
// at() later turns the accepted text into its value, "v2" into 2. A new key is thus accepted and
// converted at once, and at() cannot meet a text that the parse let through and the map lacks.
const std::map<std::string, int> TIMECODES_VERSIONS = {{"v1", 1}, {"v2", 2}};

// After -h's short help, where the rest is.
const char MORE_HELP[] = "\n--help adds the notes on each option (*); man ravlo-check is the whole reference.\n";

// The help as a command-line tool's begins: the usage line, then what the
// tool does and its options (CLI11 puts the description first); --help, in
// CLI11's mode All, then the notes on them, and -h where they are.
class HelpFormatter : public CLI::Formatter {
public:
    // CLI11 calls this for app.help(), with mode Normal for -h and All for --help. Only the parts
    // joined here are printed: there is no call to make_subcommands, so a subcommand added to the
    // app would not be listed.
    std::string make_help(const CLI::App *app, std::string name, CLI::AppFormatMode mode) const override
    {
        // The description goes in through get_description, between the usage line and the options.
        // The last part is the only one chosen here by mode: FOOTER in mode All, otherwise the
        // two-line pointer to it.
        return make_usage(app, name) + "\n" + app->get_description() + make_positionals(app) + make_groups(app, mode) +
               (mode == CLI::AppFormatMode::All ? app->get_footer() : MORE_HELP);
    }
};

// What the parse leaves to be looked at after it: which options were given,
// and the text of those whose value is looked up.
struct Given {
    // These handles belong to the CLI::App and are good only while it lives, that is, within
    // ParseArguments. The Add functions fill all of them before the parse, so the later steps call
    // count() without a null test. count() tells an option given with an empty value from one not
    // given, which the value alone cannot.
    CLI::Option *filesFrom = nullptr;
    CLI::Option *format = nullptr;
    CLI::Option *timecodes = nullptr;
    CLI::Option *timecodesDir = nullptr;
    CLI::Option *frames = nullptr;
    CLI::Option *titles = nullptr;
    CLI::Option *report = nullptr;
    CLI::Option *jobs = nullptr;
    CLI::Option *timeout = nullptr;
    CLI::Option *resume = nullptr;
    CLI::Option *shard = nullptr;
    CLI::Option *verdictRun = nullptr;
    CLI::Option *verdictShare = nullptr;
    CLI::Option *where = nullptr;
    // The default has to be a key of FORMATS, because TakeValues looks it up even when --format
    // was not given. count() stays 0 for the default, which is how -l can refuse a --format that
    // was typed and still run without one.
    std::string formatName = "text";
    // It has no default that is a key of TIMECODES_VERSIONS, so at() would throw on it when
    // --timecodes is absent. TakeTimecodes looks it up only after it has seen a count above 0.
    std::string timecodesVersion;
    // The two verdict limits stay text until TakeVerdictLimits reads them, so that a refusal is
    // worded by the tool and not by CLI11's number conversion.
    std::string verdictRunText;
    std::string verdictShareText;
    std::string whereText;
};

// The names to check, and how they are found.
void AddNameOptions(CLI::App &app, Options &options, Given &given)
{
    // FILE is not marked as required, since the names may come from --files-from alone. A command
    // line with neither still comes through ParseArguments as CONTINUE, with options.files empty.
    app.add_option("FILE", options.files, "files to check; directories with -r; - is stdin")->type_name("");
    app.add_flag("-r,--recursive", options.recursive, "check the regular files in directories, sorted (*)");
    given.filesFrom = app.add_option("--files-from", options.filesFrom,
                                     "also check the files named in LIST, one a line; - is stdin (*)")
                          ->type_name("LIST");
    // One flag with two uses, how a list is split and how -l ends its names. CheckCombinations
    // therefore accepts it with either of the two and refuses it only when both are absent.
    app.add_flag("-0,--null", options.nulSeparated,
                 "names in LIST end with NUL (find -print0); with -l, so do printed names");
}

// What is read of each file, and what is written of it.
void AddOutputOptions(CLI::App &app, Options &options, Given &given)
{
    // IsMember runs inside app.parse, so an unknown format is thrown as a ParseError and ends in
    // Fail before any later step sees it. The match is exact: "json" passes, "JSON" does not.
    given.format = app.add_option("--format", given.formatName, "output format, text by default (*)")
                       ->check(CLI::IsMember(FORMATS).description(""))
                       ->type_name("text|json|tsv");
    app.add_flag("--explain", options.explain, "show the evidence for each answer (text and json)");
    app.add_flag("--survey", options.survey,
                 "read each file whole: shares of film, progressive and interlaced time, and segments; "
                 "a VIDEO_TS folder by title, a VDR recording's folder as one (*)");
    // Written directly into surveyOptions, the part of Options that also takes the verdict limits.
    // The flag can be set without --survey here; CheckCombinations refuses that afterwards.
    app.add_flag("--read-raw", options.surveyOptions.readRaw,
                 "with --survey, scan each file's bytes as they are, as if its container were not known (*)");
    given.verdictRun = app.add_option("--verdict-run", given.verdictRunText,
                                      "with --survey, the longest run of a kind of picture that the verdict takes "
                                      "as negligible; 0.5 by default (*)")
                           ->type_name("SECONDS");
    given.verdictShare = app.add_option("--verdict-share", given.verdictShareText,
                                        "with --survey, the largest share of a kind of picture that the verdict "
                                        "takes as negligible; 1 by default (*)")
                             ->type_name("PERCENT");
    app.add_flag("--join", options.join,
                 "with --survey, read the FILEs, then LIST's names, as one recording's files, in order (*)");
    given.timecodes =
        app.add_option("--timecodes", given.timecodesVersion,
                       "with --survey, write each file's Matroska timestamp file (mkvmerge's v1 or v2) (*)")
            ->check(CLI::IsMember(TIMECODES_VERSIONS).description(""))
            ->type_name("v1|v2");
    // The folder's name goes into Options as typed. TakeTimecodes makes a path of it later, and
    // keeps the typed form for its messages.
    given.timecodesDir = app.add_option("--timecodes-dir", options.timecodesDir,
                                        "the folder --timecodes writes its files to; made if need be")
                             ->type_name("DIR");
    given.frames = app.add_option("--frames", options.framesDir,
                                  "with --survey, write each file's pictures, a line each, to a TSV file in DIR, "
                                  "made if need be (*)")
                       ->type_name("DIR");
    given.titles = app.add_option("--titles-dir", options.titlesDir,
                                  "with --survey, write each DVD title's cells as one program stream, and its "
                                  "chapters, to DIR, made if need be (*)")
                       ->type_name("DIR");
    app.add_flag("-l,--files-with-pulldown", options.onlyPulldown,
                 "print only the names of files whose result is 1; with --survey, those --where keeps (*)");
    given.where = app.add_option("--where", given.whereText,
                                 "with --survey, keep only the records whose survey meets CONDITIONS, such as "
                                 "'film >= 5' or 'verdict = vfr,duration > 60' (*)")
                      ->type_name("CONDITIONS");
    app.add_flag("--summary", options.summary,
                 "print counts on stderr at the end: checked (by result), not checked, skipped (*)");
    app.add_flag("--no-progress", options.noProgress, "no progress line on a terminal's stderr (*)");
    given.report = app.add_option("--report", options.report, "also write the whole run as one HTML page to PAGE (*)")
                       ->type_name("PAGE");
}

// How the run goes, and which of its paths it checks.
void AddRunOptions(CLI::App &app, Options &options, Given &given)
{
    // Taken as text and not as a number, so that TakeValues can quote exactly what was typed when
    // it refuses it, as for -j 0 or -j two. --timeout and --shard below are kept as text for the
    // same purpose.
    given.jobs = app.add_option("-j,--jobs", options.jobsGiven,
                                "check N files at once: N from 1 to " + std::to_string(MAX_JOBS) +
                                    "; by default the number of CPUs (*)")
                     ->type_name("N");
    app.add_flag("--isolate", options.isolate,
                 "check in worker processes, so that a crash or a file system that kills its reader ends only "
                 "one of them (*)");
    given.timeout = app.add_option("--timeout", options.timeoutGiven,
                                   "give up on a file or directory not read in SECONDS (decimal): an error record (*)")
                        ->type_name("SECONDS");
    given.resume =
        app.add_option("--resume", options.resume,
                       "check only the paths that FILE, an earlier run's --format json output, has no record of (*)")
            ->type_name("FILE");
    given.shard = app.add_option("--shard", options.shardGiven,
                                 "check only the K-th of N shares of the paths, by a hash of each name (*)")
                      ->type_name("K/N");
    // A plain flag, not an option that ends the parse as -h does: the rest of the command line is
    // still parsed, and TakeValues gives the answer.
    app.add_flag("--version", options.version, "print the versions of ravlo-check and of the check it carries");
}

// Parses the arguments; the help is written here.
int Parse(CLI::App &app, const std::vector<std::string> &arguments)
{
    // The pointers lead into the strings of arguments, which outlive the parse. CLI11 takes the
    // first entry as the program's name and skips it, so arguments has to begin with that name;
    // without it the first real argument would be lost. The array has no null at its end, and the
    // count passed along is what bounds it.
    std::vector<const char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(argument.c_str());
    // CLI11 reports the help flags by throwing. Both help exceptions derive from ParseError, so
    // their handlers must stand before the one for ParseError, or a request for help would be told
    // as a usage error.
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp &) {
        // The help text is complete before the write begins, so errno after a failure is that of
        // the write. EXIT_CHECKED is passed as the earned status: with "ravlo-check -h | head -1"
        // a closed pipe still ends the run as a success.
        if (!WriteAll(1, app.help()))
            return WriteFailed(errno, "the help", EXIT_CHECKED);
        return EXIT_CHECKED;
    } catch (const CLI::CallForAllHelp &) {
        // Mode All is what makes HelpFormatter print FOOTER. The text is long enough to be cut off
        // by a pager or by head, which WriteFailed takes quietly.
        if (!WriteAll(1, app.help("", CLI::AppFormatMode::All)))
            return WriteFailed(errno, "the help", EXIT_CHECKED);
        return EXIT_CHECKED;
    } catch (const CLI::ParseError &e) {
        // CLI11's own wording is kept, but it is sent through Fail and not through app.exit, so
        // that it gets the tool's prefix, the escaping for a terminal and the usage status instead
        // of CLI11's own codes.
        return Fail(std::string(e.what()) + " (try --help)");
    }
    return CONTINUE;
}

// --timeout's seconds: digits, a point and digits, or either, above 0 and at
// most a million; 0 for any other text.
double ParseSeconds(const std::string &text)
{
    // The text is split at its first point. A second point stays in the part after it and fails
    // the digit test: "1.2.3" gives "1" and "2.3". Without a point the whole text counts as whole
    // seconds.
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point), part = point == std::string::npos ? "" : text.substr(point + 1);
    // Only digits get through, so a sign, a space, an exponent, "inf" or a hexadecimal number
    // never reaches strtod. One side may be empty, as in ".5" or "2.", but not both, as in ".".
    // Seven digits are enough for 1000000; leading zeros count towards them, so "00000002" is
    // refused.
    if (whole.size() + part.size() == 0 || whole.find_first_not_of("0123456789") != std::string::npos ||
        part.find_first_not_of("0123456789") != std::string::npos || whole.size() > 7)
        return 0;
    // The added zeros give strtod digits on both sides of the point: ".5" becomes "0.50" and "2."
    // becomes "02.0", which is 2, since a leading zero does not mean octal here. strtod takes its
    // decimal point from the C locale in force, so this counts on one whose decimal point is '.'.
    const double seconds = std::strtod(("0" + whole + "." + part + "0").c_str(), nullptr);
    // 0 doubles as the sign of a refusal, which works because a timeout of 0 is refused as well.
    // "1000000" passes, while "1000000.5" has seven whole digits, passes the test above and is
    // turned down here.
    return seconds <= 1e6 ? seconds : 0;
}

// The values of the options that take one, and --version's answer.
int TakeValues(const Given &given, Options &options)
{
    options.format = FORMATS.at(given.formatName);
    // Copied into Options because Given ends with ParseArguments. It also lets CheckCombinations
    // tell --files-from with an empty name from no list at all.
    options.listGiven = given.filesFrom->count() > 0;
    // The assignment inside the condition runs only when -j was given, so without it options.jobs
    // keeps its default. ParseJobCount's 0 is taken as a refusal, and no run goes on with it.
    if (given.jobs->count() > 0 && (options.jobs = ParseJobCount(options.jobsGiven)) == 0)
        return Fail("-j takes a whole number from 1 to " + std::to_string(MAX_JOBS) + ", not '" + options.jobsGiven +
                    "' (try --help)");
    // The same pattern as for -j. The comparison with 0 is exact, since ParseSeconds returns a
    // plain 0 for every text it refuses. Without --timeout the value in options.timeout is left
    // alone.
    if (given.timeout->count() > 0 && (options.timeout = ParseSeconds(options.timeoutGiven)) == 0)
        return Fail("--timeout takes a number of seconds above 0, such as 2 or 0.5, not '" + options.timeoutGiven +
                    "' (try --help)");
    // The Selection is a temporary that only tries the text and is then dropped. What stays for
    // the run is options.shardGiven, which has been shown to parse by the time this function
    // returns CONTINUE.
    if (given.shard->count() > 0 && !Selection().SetShard(options.shardGiven))
        return Fail("--shard takes K/N, whole numbers with 1 <= K <= N <= " + std::to_string(MAX_SHARDS) +
                    ", such as 2/8, not '" + options.shardGiven + "' (try --help)");
    // A null pointer says that the option was not given, so an absent limit is told apart from one
    // given as an empty text. Accepted limits go into options.surveyOptions.verdict; the returned
    // string is empty on success and is the reason for the refusal otherwise.
    const std::string refused = TakeVerdictLimits(given.verdictRun->count() ? &given.verdictRunText : nullptr,
                                                  given.verdictShare->count() ? &given.verdictShareText : nullptr,
                                                  options.surveyOptions.verdict);
    if (!refused.empty())
        return Fail(refused + " (try --help)");
    if (given.where->count() > 0) {
        // The optional is filled first, and ParseWhere then writes into the object inside it. From
        // here on a set options.where means that --where was given, which CheckCombinations relies
        // on.
        options.where.emplace();
        const std::string wrong = ParseWhere(given.whereText, *options.where);
        if (!wrong.empty())
            return Fail("--where: " + wrong + " (try --help)");
    }
    // Answered after the values have been read but before combinations are judged: "--version -j
    // 0" is refused for its -j, while "--version -0" prints the versions, though -0 alone would be
    // refused.
    if (options.version) {
        // RAVLO_VERSION is joined to the literals on either side by the compiler, so it has to be
        // defined as a string literal. The std::string around RAVLO_CORE_VERSION is what makes the
        // + signs join text, as two plain character pointers cannot be added.
        if (!WriteAll(1, "ravlo-check " RAVLO_VERSION "\ncore: ravlo " + std::string(RAVLO_CORE_VERSION) + "\n"))
            return WriteFailed(errno, "to standard output", EXIT_CHECKED);
        return EXIT_CHECKED;
    }
    return CONTINUE;
}

// Options that need a name, or go only with others.
int CheckCombinations(const Given &given, const Options &options)
{
    // The first rule broken is the one told, so the order of these tests picks the message:
    // "--join -r" without --survey is told about --survey, and about -r only once that is mended.
    // Nothing here changes Options or the disk.
    if (options.listGiven && options.filesFrom.empty())
        return Fail("--files-from: the list has no name (try --help)");
    // An empty page name has to be stopped here, because RefuseOutputsToCheck takes an empty
    // options.report to mean that no page was asked for.
    if (given.report->count() > 0 && options.report.empty())
        return Fail("--report: the page has no name (try --help)");
    if (options.nulSeparated && !options.listGiven && !options.onlyPulldown)
        return Fail("-0 goes with --files-from or -l (try --help)");
    // The count is tested and not the format, so "-l --format text" is refused although text is
    // the default, while -l alone passes.
    if (options.onlyPulldown && (given.format->count() > 0 || options.explain))
        return Fail("-l prints names only: it takes neither --format nor --explain (try --help)");
    if (options.where && !options.survey)
        return Fail("--where goes with --survey, whose records it looks at (try --help)");
    if (options.surveyOptions.readRaw && !options.survey)
        return Fail("--read-raw goes with --survey (try --help)");
    if (options.join && !options.survey)
        return Fail("--join goes with --survey, which reads the files as one stream (try --help)");
    // Tested by count, because the limits in surveyOptions always hold some value and cannot tell
    // whether the user set them.
    if ((given.verdictRun->count() > 0 || given.verdictShare->count() > 0) && !options.survey)
        return Fail("--verdict-run and --verdict-share go with --survey (try --help)");
    if (options.join && options.recursive)
        return Fail("--join takes the files of one recording, in order: not -r (try --help)");
    // Only the FILE arguments are searched, and only for exactly "-": in a list, - is a file of
    // that name, and "./-" names one on the command line. --files-from - is not refused here,
    // since there standard input holds the names and not the video.
    if (options.join && std::find(options.files.begin(), options.files.end(), "-") != options.files.end())
        return Fail("--join: standard input is read once, and a recording is read twice: name its files "
                    "(try --help)");
    if (given.resume->count() > 0 && options.resume.empty())
        return Fail("--resume: the earlier run's output has no name (try --help)");
    // The default format is text, so --resume alone is refused and --format json has to be typed.
    // An unnamed FILE is told first, whatever the format.
    if (given.resume->count() > 0 && options.format != Format::Json)
        return Fail("--resume reads JSON records and writes them: it goes with --format json (try --help)");
    // -l together with --explain never gets this far, so what is left to refuse is TSV, whose
    // lines have fixed columns with no place for the evidence.
    if (options.explain && options.format == Format::Tsv)
        return Fail("--explain goes with text or json output (try --help)");
    return CONTINUE;
}

// --timecodes and --timecodes-dir: both, with --survey, and a folder, made if
// need be.
int TakeTimecodes(const Given &given, Options &options)
{
    // With neither option there is nothing to do, and this return has to precede the tests below,
    // or every run without --survey would be refused. options.timecodes then keeps its default.
    if (given.timecodes->count() == 0 && given.timecodesDir->count() == 0)
        return CONTINUE;
    if (!options.survey)
        return Fail("--timecodes goes with --survey, which reads each file whole (try --help)");
    // At least one of the two was given at this point, so this catches exactly the case of one
    // without the other. Later lines can count on both.
    if (given.timecodes->count() == 0 || given.timecodesDir->count() == 0)
        return Fail("--timecodes and --timecodes-dir go together (try --help)");
    // PathFromName writes the path into options.timecodesPath as it tests the name, so the lines
    // below use the result of this condition.
    if (options.timecodesDir.empty() || !PathFromName(options.timecodesDir, options.timecodesPath))
        return Fail("--timecodes-dir: " + options.timecodesDir + " is not a folder (try --help)");
    // The first step that may change the disk. It stands after CheckCombinations, so a combination
    // refused there leaves no new folder behind. An empty string means that the folder is ready to
    // use.
    if (const std::string problem = MakeOutputFolder(options.timecodesPath); !problem.empty())
        return Fail("--timecodes-dir: " + problem + " (try --help)");
    options.timecodes = TIMECODES_VERSIONS.at(given.timecodesVersion);
    // Told to outputs once the folder is there, and before RefuseOutputsToCheck, which asks
    // outputs about each FILE. A folder registered after that step would not protect the files
    // named on the command line.
    options.outputs.SetTimecodesFolder(options.timecodesPath);
    return CONTINUE;
}

// An option that names a folder of outputs (--frames, --titles-dir): with
// --survey, which reads what it writes (survey: "each file whole"), and a
// folder, made if need be.
int TakeOutputFolder(const std::string &option, const std::string &survey, const Options &options,
                     const std::string &dir, fs::path &path)
{
    // The option's name and the survey text serve only to word the messages, so that both options
    // share these tests: "--frames goes with --survey, which reads each file whole".
    if (!options.survey)
        return Fail(option + " goes with --survey, which reads " + survey + " (try --help)");
    // On success the path is left in the caller's variable, which the caller hands to outputs
    // next. The message quotes the name as typed.
    if (dir.empty() || !PathFromName(dir, path))
        return Fail(option + ": " + dir + " is not a folder (try --help)");
    if (const std::string problem = MakeOutputFolder(path); !problem.empty())
        return Fail(option + ": " + problem + " (try --help)");
    return CONTINUE;
}

// --frames and --titles-dir.
int TakeOutputFolders(const Given &given, Options &options)
{
    if (given.frames->count() > 0) {
        // options is passed as const and its framesPath as a reference that may be written. Both
        // lead to the same object, which is sound because the helper reads only options.survey and
        // the typed name and writes only the path. The path must be filled before SetFramesFolder
        // reads it.
        if (const int status =
                TakeOutputFolder("--frames", "each file whole", options, options.framesDir, options.framesPath);
            status != CONTINUE)
            return status;
        options.outputs.SetFramesFolder(options.framesPath);
    }
    // Looked at after --frames, so when that one is refused, no folder is made for the titles.
    if (given.titles->count() > 0) {
        if (const int status =
                TakeOutputFolder("--titles-dir", "a DVD's titles", options, options.titlesDir, options.titlesPath);
            status != CONTINUE)
            return status;
        options.outputs.SetTitlesFolder(options.titlesPath);
    }
    return CONTINUE;
}

// No output is written over a path named to check, however it is named.
int RefuseOutputsToCheck(Options &options)
{
    fs::path page;
    // The page has to be known to outputs before the loop starts, as the loop asks outputs and not
    // options.report. The folders were registered by the two steps before, which is why this step
    // runs last.
    if (!options.report.empty() && PathFromName(options.report, page))
        options.outputs.SetPage(page, page);
    // Only names typed as FILE are looked at, since these are known before the run. The entries of
    // a list and the files a walk meets are not seen here; the help's notes tell what becomes of
    // them.
    for (const std::string &name : options.files) {
        fs::path file;
        // The conversion runs first, so Of gets a filled path. "-" is standard input and cannot be
        // one of the outputs, and a name that cannot be made into a path counts as None here: it
        // is not a usage error of this step.
        const OwnOutput output =
            name != "-" && PathFromName(name, file) ? options.outputs.Of(file, false) : OwnOutput::None;
        // The temporary counts as the page itself, because the page is written under that name
        // first and renamed at the end; a FILE of either name would be overwritten.
        if (output == OwnOutput::Page || output == OwnOutput::PageTemporary)
            return Fail("--report: " + options.report + " is also a path to check (try --help)");
        // Here the name falls under the pattern of the run's own files in that folder, so the
        // message speaks of how it is named. The same holds for the frames and title files below.
        if (output == OwnOutput::Timecodes)
            return Fail("--timecodes-dir: " + name + " is named as this run's timecode files, not a file to check " +
                        "(try --help)");
        if (output == OwnOutput::Frames)
            return Fail("--frames: " + name + " is named as this run's frames files, not a file to check (try --help)");
        if (output == OwnOutput::Titles)
            return Fail("--titles-dir: " + name + " is named as this run's title files, not a file to check " +
                        "(try --help)");
    }
    return CONTINUE;
}

}  // namespace

// Fills options through references held by the CLI11 options, so it may be partly filled when a
// status other than CONTINUE comes back. Only after CONTINUE have all the rules in this chain been
// applied to it; any other value is the exit status to end with, its message already written.
int ParseArguments(const std::vector<std::string> &arguments, Options &options)
{
    // With a name given here, CLI11 shows "ravlo-check" in the usage line whatever path the
    // program was started by.
    CLI::App app(DESCRIPTION, "ravlo-check");
    app.formatter(std::make_shared<HelpFormatter>());
    app.footer(FOOTER);
    // As ripgrep's: -h the options, --help the notes on them too.
    app.set_help_flag("-h", "print the options and exit");
    // CLI11 starts every app with one help flag that answers to both -h and --help. The call above
    // replaces it by -h alone, and that must come first: --help would otherwise still be taken,
    // and adding it again would throw.
    app.set_help_all_flag("--help", "print the options and the notes on them, and exit");
    // Options start with - on Windows too; /path/to/file is a file.
    app.allow_windows_style_options(false);
    // Declared after app and alive as long as the steps below: CLI11 writes into its strings
    // during the parse, and its handles point into app.
    Given given;
    // The help lists the options in the order in which they are added, so the order of these three
    // calls, and of the lines within them, is the order the user reads. All must be added before
    // Parse, which refuses a name it does not know.
    AddNameOptions(app, options, given);
    AddOutputOptions(app, options, given);
    AddRunOptions(app, options, given);
    // CONTINUE must differ from every exit status, since each step below runs only while it still
    // stands. After -h, for instance, the status is EXIT_CHECKED, and no value is looked at and no
    // folder is made.
    int status = Parse(app, arguments);
    if (status == CONTINUE)
        status = TakeValues(given, options);
    if (status == CONTINUE)
        status = CheckCombinations(given, options);
    if (status == CONTINUE)
        status = TakeTimecodes(given, options);
    if (status == CONTINUE)
        status = TakeOutputFolders(given, options);
    // Last, as it needs the folders that the two steps above have registered.
    if (status == CONTINUE)
        status = RefuseOutputsToCheck(options);
    return status;
}

// Returns the usage status so that a caller can write "return Fail(...)" and leave in one
// statement.
int Fail(const std::string &message)
{
    // Messages often quote names from the command line, which may hold control characters that a
    // terminal would act on. They are escaped only when stderr is a terminal; a file or a pipe
    // gets the bytes as they are. The result of the write is not looked at, as the status still
    // tells of the failure when stderr cannot.
    const std::string line = "ravlo-check: " + (IsTerminal(2) ? EscapeForTerminal(message) : message) + "\n";
    WriteAll(2, line);
    return EXIT_USAGE;
}

// The error is passed in as a number, because errno may be changed by the calls made on the way to
// the message.
int WriteFailed(int error, const char *what, int earned)
{
    // EPIPE means that the reader has gone, as with "| head": no message, and the status already
    // earned. It can be seen here only if SIGPIPE does not end the process during the write. Any
    // other error, such as a full disk, is told and gives the usage status, whatever was earned.
    if (error == EPIPE)
        return earned;
    return Fail(std::string("cannot write ") + what + ": " + std::strerror(error));
}
