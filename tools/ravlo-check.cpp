// ravlo-check: loads the ravlo library at run time, as a host application
// does, and reports for each file whether its MPEG video uses repeated fields.
#include "library.h"
#include "output.h"
#include "paths.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

// Wildcards in the arguments are expanded by the C runtime, as Windows users
// expect of a command-line tool.
extern "C" {
int _dowildcard = -1;
}
#endif

namespace {

// A path that cannot be read does not stop a run: the remaining files are still checked and the
// status turns to 1 at the end. EXIT_USAGE comes through Fail, whose callers return it at once.
const int EXIT_CHECKED = 0;
const int EXIT_UNREADABLE = 1;
const int EXIT_USAGE = 2;

const char DESCRIPTION[] =
    "Checks each FILE: does the MPEG video in it mark its first coded pictures with repeated fields\n"
    "(repeat_first_field, as soft 3:2 pulldown sets it)? Loads the ravlo library (" RAVLO_LIBRARY_NAME
    ") and\nprints one line per file:\n"
    "\n"
    "  FILE: 1 repeated fields found: soft pulldown\n"
    "  FILE: 0 no repeated fields found\n"
    "  FILE: -1 REASON    (no MPEG video sequence header, empty, not found, permission denied,\n"
    "                      is a directory, not a regular file, cannot be read: ...)\n";

// The (*) here answers the (*) at the end of the option texts for -r, --format and --no-progress
// in RunTool, so the two must change together.
const char FOOTER[] =
    "\n(*) -r follows symlinks to files, not to directories, so a tree with a loop ends.\n"
    "    --format json writes one JSON object per line (JSON Lines): path, result, meaning, and error when\n"
    "    the path could not be read; a name that is not UTF-8 is spelt with U+FFFD, with \"path_lossy\": true.\n"
    "    --format tsv writes RESULT<TAB>MEANING<TAB>PATH, with tab, newline, CR and backslash in PATH\n"
    "    written \\t, \\n, \\r and \\\\.\n"
    "    The progress line shows on a terminal once a run has lasted half a second: files done of the\n"
    "    total, errors, and the current path.\n"
    "\nExit status:\n"
    "  0  every path was checked (a file without a sequence header is a result)\n"
    "  1  at least one path could not be read: not found, permission denied,\n"
    "     a directory without -r, not a regular file, a read error\n"
    "  2  usage error, the library cannot be loaded, or standard output cannot be written\n";

// CLI11 writes into these members while it parses, so a default stands for each option not given.
// The exception is format, which RunTool looks up from its name after the parse.
struct Options {
    std::vector<std::string> files;
    bool recursive = false;
    std::string filesFrom;
    bool nulSeparated = false;
    Format format = Format::Text;
    bool onlyPulldown = false;
    bool summary = false;
    bool noProgress = false;
    bool version = false;
};

int Fail(const std::string &message)
{
    std::fprintf(stderr, "ravlo-check: %s\n", message.c_str());
    return EXIT_USAGE;
}

// Writes text to standard output; false once writing has failed.
bool Write(const std::string &text)
{
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && !std::ferror(stdout);
}

int WriteFailed()
{
    return Fail(std::string("cannot write to standard output: ") + std::strerror(errno));
}

// Each step runs only while error is empty, so a target that already carries an error, such as one
// found while listing, never reaches the library. Its report keeps the initial result of -1.
Report CheckTarget(const Target &target, CheckFunction check)
{
    Report report{DisplayName(target.path), -1, "", target.error};
    std::string name;
    if (report.error.empty() && !LibraryName(target.path, name))
        report.error = "name cannot be passed in this system's code page and has no short name";
    if (report.error.empty()) {
        report.result = check(name.c_str());
        // The library answers -1 both for a file without a sequence header and for one it could
        // not read. Only an error set here makes the path count as unreadable; otherwise -1 stays
        // an ordinary result.
        if (report.result == -1)
            ExplainUnreadable(target.path, report.meaning, report.error);
        else
            report.meaning = DescribeResult(report.result);
    }
    if (!report.error.empty())
        report.meaning = "unreadable";
    return report;
}

int Run(const Options &options, const std::vector<fs::path> &named)
{
    LoadedLibrary library;
    std::string error;
    const bool loaded = LoadRavlo(library, error);
    if (options.version) {
        std::string text = "ravlo-check " RAVLO_VERSION "\n";
        // Without the library, --version still prints the tool's own line on standard output, then
        // the load error on stderr, and ends with status 2.
        if (loaded)
            text += "library: " + library.path + " (version " + library.version + ")\n";
        if (!Write(text) || std::fflush(stdout) != 0)
            return WriteFailed();
        return loaded ? EXIT_CHECKED : Fail(error);
    }
    if (!loaded)
        return Fail(error);

    // A line at a time, so that processes writing to one file or pipe (xargs
    // -P) never split each other's lines.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    Progress progress(!options.noProgress);
    std::vector<Target> targets;
    // All targets are gathered before the first check, so that the progress line can give a total;
    // until then -1 is passed in its place.
    for (const fs::path &path : named) {
        AddTargets(path, options.recursive, targets);
        progress.Show(0, -1, 0, DisplayName(path));
    }

    // Errors are counted apart although their result is also -1. For results 1, 0, 0, -1 and one
    // path not found, the summary says 5 checked: 1 with, 2 without, 1 not MPEG video, 1 error.
    std::map<int, size_t> counts;
    size_t errors = 0;
    for (size_t i = 0; i < targets.size(); i++) {
        progress.Show(i, static_cast<long>(targets.size()), errors, DisplayName(targets[i].path));
        const Report report = CheckTarget(targets[i], library.check);
        if (!report.error.empty())
            errors++;
        else
            counts[report.result]++;
        // With -l a report whose result is not 1 writes nothing, not even when it holds an error;
        // that error still counts in the summary and the exit status.
        if (options.onlyPulldown ? report.result == 1 && !Write(report.name + "\n")
                                 : !Write(FormatReport(report, options.format))) {
            progress.Clear();
            return WriteFailed();
        }
    }
    progress.Clear();
    // Text still buffered may fail to be written only now, so the flush is tested before the
    // status is chosen. It also puts the results out ahead of the summary on stderr.
    if (std::fflush(stdout) != 0)
        return WriteFailed();
    if (options.summary)
        std::fprintf(stderr,
                     "%zu checked: %zu with repeated fields (1), %zu without (0), %zu not MPEG video (-1), %zu %s\n",
                     targets.size(), counts[1], counts[0], counts[-1], errors, errors == 1 ? "error" : "errors");
    return errors ? EXIT_UNREADABLE : EXIT_CHECKED;
}

int RunTool(int argc, char **argv)
{
    Options options;
    CLI::App app(DESCRIPTION, "ravlo-check");
    app.footer(FOOTER);
    // Options start with - on Windows too; /path/to/file is a file.
    app.allow_windows_style_options(false);
    app.add_option("FILE", options.files, "files to check; directories with -r")->type_name("");
    app.add_flag("-r,--recursive", options.recursive, "check the regular files in directories, sorted (*)");
    app.add_option("--files-from", options.filesFrom, "also check the files named in LIST, one a line; - is stdin")
        ->type_name("LIST");
    app.add_flag("-0,--null", options.nulSeparated, "names in LIST end with NUL (find -print0)");
    const std::map<std::string, Format> formats = {
        {"text", Format::Text}, {"json", Format::Json}, {"tsv", Format::Tsv}};
    std::string format = "text";
    // The check accepts only the keys of formats, which is why formats.at cannot throw after a
    // successful parse. The empty description keeps the list of keys out of the help, where
    // type_name already shows them.
    app.add_option("--format", format, "output format, text by default (*)")
        ->check(CLI::IsMember(formats).description(""))
        ->type_name("text|json|tsv");
    app.add_flag("-l,--files-with-pulldown", options.onlyPulldown, "print only the names of files whose result is 1");
    app.add_flag("--summary", options.summary, "print counts of results and errors on stderr at the end");
    app.add_flag("--no-progress", options.noProgress, "no progress line on a terminal's stderr (*)");
    app.add_flag("--version", options.version, "print the versions of ravlo-check and of the library");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        // CallForHelp derives from ParseError, so it has to be caught first; otherwise --help
        // would be reported as a usage error. Other parse errors go through Fail, to end with
        // status 2 instead of CLI11's own codes.
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return Fail(std::string(e.what()) + " (try --help)");
    }

    options.format = formats.at(format);
    std::vector<fs::path> named;
    for (const std::string &file : options.files)
        named.push_back(PathFromArgument(file));
    if (!options.filesFrom.empty()) {
        // Only the exact name - means standard input; a file of that name can be given as ./-.
        const bool standardInput = options.filesFrom == "-";
        std::FILE *list = standardInput ? stdin : OpenForReading(PathFromArgument(options.filesFrom));
        if (!list)
            return Fail("cannot open " + options.filesFrom + ": " + std::strerror(errno));
        std::vector<std::string> entries;
        // The outcome is kept until the list is closed, so that a failed read does not leave the
        // file open. Standard input is not ours to close.
        const bool read = ReadList(list, options.nulSeparated, entries);
        if (!standardInput)
            std::fclose(list);
        if (!read)
            return Fail("cannot read " + options.filesFrom);
        for (const std::string &entry : entries)
            named.push_back(PathFromArgument(entry));
    }
    // A list without entries counts as no FILE too, and ends with status 2.
    if (named.empty() && !options.version)
        return Fail("no FILE given (try --help)");
    return Run(options, named);
}

}  // namespace

#ifdef _WIN32
// The arguments come as UTF-16 and are parsed as UTF-8, which names every
// file; output is UTF-8 too, with the console told so, and \n alone ends a
// line, as lists on standard input are read.
int wmain(int argc, wchar_t **wideArgv)
{
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; i++)
        arguments.push_back(fs::path(wideArgv[i]).u8string());
    // Pointers are taken only once arguments is complete: a push_back that makes the vector grow
    // moves the strings and would leave earlier pointers dangling.
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    DWORD mode;
    // GetConsoleMode fails for a file or a pipe, so its success tells that output goes to a
    // console; the mode itself is not used.
    const bool console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode);
    const UINT codePage = GetConsoleOutputCP();
    if (console)
        SetConsoleOutputCP(CP_UTF8);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);  // a list read from stdin, byte for byte
    const int status = RunTool(argc, argv.data());
    // Flushed before the code page is put back, or buffered UTF-8 text would be shown in the old
    // one. The code page belongs to the console, which outlives this process.
    std::fflush(stdout);
    if (console)
        SetConsoleOutputCP(codePage);
    return status;
}
#else
int main(int argc, char **argv)
{
    return RunTool(argc, argv);
}
#endif
