// ravlo-check: reports for each file whether its MPEG video marks its first
// coded pictures with repeated fields, with the check's own evidence for
// each answer, from one read of the file.
#include "check.h"
#include "cli/options.h"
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

// A record could not be written to standard output.
struct OutputFailed {
    int error;
};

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

// A DVD title's or a recording's report: its survey's (SurveyDvdTitle's,
// SurveyRecording's), or why it could not be surveyed.
template <class Survey> Report ReportOn(const std::string &name, const Survey &survey)
{
    return survey.error.empty() ? SurveyedReport(name, survey.record, survey.figures) : ErrorReport(name, survey.error);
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
        const SurveyObserver *watching = file ? &observer : nullptr;
        Report report = target.dvdTitle
                            ? ReportOn(target.name, SurveyDvdTitle(target, reader, watching))
                            : ReportOn(target.name, SurveyRecording(target, reader, watching, surveyOptions));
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
