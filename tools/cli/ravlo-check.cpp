// ravlo-check: reports for each file whether its MPEG video marks its first
// coded pictures with repeated fields, with the check's own evidence for
// each answer, from one read of the file.
#include "check.h"
#include "cli/check_path.h"
#include "cli/options.h"
#include "input/dvd.h"
#include "input/paths.h"
#include "input/recording.h"
#include "input/resume.h"
#include "output/output.h"
#include "output/output_names.h"
#include "output/own_outputs.h"
#include "output/partial_file.h"
#include "output/report.h"
#include "platform/platform.h"
#include "run/engine.h"
#include "run/jobs.h"
#include "run/locking.h"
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

// Records written to standard output at once, at most, unless one alone is
// longer: a write to a pipe of up to PIPE_BUF bytes stays whole.
const size_t OUTPUT_BATCH = 4096;

// A walk passes over the run's own outputs, so that what it finds is the
// same in every run; a survey takes a DVD's titles in place of its
// VIDEO_TS folder's files. Folder by folder, in whichever thread lists it.
std::function<std::function<void(Listing &)>()> WalkAdjuster(bool survey, const OwnOutputs &outputs,
                                                             bool pageHoldsAnotherFile,
                                                             const std::shared_ptr<std::atomic<bool>> &pageMetInWalk)
{
    return [survey, outputs, pageHoldsAnotherFile, pageMetInWalk] {
        return [=, walk = DvdWalk(), recordingWalk = RecordingWalk()](Listing &listing) mutable {
            std::vector<Target> entries;
            const auto take = [&entries](Target &&title) { entries.push_back(std::move(title)); };
            for (Target &entry : listing.entries) {
                const OwnOutput output =
                    entry.directory || entry.error ? OwnOutput::None : outputs.Of(entry.path, true);
                if (output == OwnOutput::Page && pageHoldsAnotherFile) {
                    *pageMetInWalk = true;
                    entry.error = ToldError(PAGE_TO_CHECK);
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
}

// The record of a list's entry that is one of the run's outputs (the
// command line's were refused), and which output; None for any other name.
// path: what the name names.
OwnOutput OwnOutputEntry(const std::string &name, const OwnOutputs &outputs, fs::path &path, Target &own)
{
    const OwnOutput output = !name.empty() && PathFromName(name, path) ? outputs.Of(path, false) : OwnOutput::None;
    if (output != OwnOutput::None)
        own.name = name;
    if (output == OwnOutput::Page || output == OwnOutput::PageTemporary)
        own.error = ToldError(PAGE_TO_CHECK);
    else if (output == OwnOutput::Timecodes)
        own.error = ToldError("is named as this run's timecode files in --timecodes-dir: not checked");
    else if (output == OwnOutput::Frames)
        own.error = ToldError("is named as this run's frames files in --frames: not checked");
    else if (output == OwnOutput::Titles)
        own.error = ToldError("is named as this run's title files in --titles-dir: not checked");
    return output;
}

// Whether a list's entries may be looked at in the threads that check them,
// in any order: each one gives one record of its own, and nothing the run
// keeps depends on their order (the names taken in the folders of timecode
// or frames files, the turns of --resume, the files of --join, a survey's
// DVD titles and recordings).
bool EntriesLookedAtInThreads(const Options &options)
{
    return !options.timecodes && options.framesDir.empty() && !options.join && !options.survey && !options.selection;
}

// A list's entry as the threads that check it look at it: the page, when
// it is this run's (no timecode, frames or title files are written), else the
// file or directory it names.
std::function<Target(const std::string &)> ListEntryLook(const OwnOutputs &outputs, bool recursive,
                                                         const std::shared_ptr<std::atomic<bool>> &pageIsToCheck)
{
    return [outputs, recursive, pageIsToCheck](const std::string &name) {
        fs::path path;
        Target own;
        if (OwnOutputEntry(name, outputs, path, own) == OwnOutput::None)
            return NamedTarget(name, recursive);
        *pageIsToCheck = true;
        return own;
    };
}

// The title files of checks cut short (their time limit, their worker
// lost), half written: removed as each record is made, and again as the run
// ends, for a thread left behind may have begun one since. A thread left
// behind cannot put its file in place once it is removed.
class CutShortTitles {
public:
    CutShortTitles() = default;
    CutShortTitles(const CutShortTitles &) = delete;
    CutShortTitles &operator=(const CutShortTitles &) = delete;
    ~CutShortTitles()
    {
        MutexLock held(lock_);
        for (const fs::path &file : files_)
            RemovePartialFile(file);
    }

    void Remove(const Target &target) EXCLUDES(lock_)
    {
        if (target.titleStream.empty())
            return;
        RemovePartialFile(target.titleStream);
        RemovePartialFile(target.titleChapters);
        MutexLock held(lock_);
        files_.push_back(target.titleStream);
        files_.push_back(target.titleChapters);
    }

private:
    Mutex lock_;
    std::vector<fs::path> files_ GUARDED_BY(lock_);
};

// One run: the names given, then those in the list, as they are found,
// checked by one engine, their records written as they come.
class RunOfChecks {
public:
    RunOfChecks(const Options &options, const std::vector<std::string> &arguments, ReportPage &page, OwnOutputs outputs)
        : options_(options), arguments_(arguments), page_(page), outputs_(std::move(outputs)),
          pageHoldsAnotherFile_(!options.report.empty() && fs::is_regular_file(page.Written(), unreadable_) &&
                                !IsReportPage(page.Written())),
          progress_(!options.noProgress), sharedTerminal_(OutputSharesTerminalWithErrors())
    {
    }

    // The run's exit status.
    int Checked(std::FILE *list)
    {
        targets_.adjuster = WalkAdjuster(options_.survey, outputs_, pageHoldsAnotherFile_, pageMetInWalk_);
        targets_.add = [this](Target &&target) { Add(std::move(target)); };
        engine_ = StartEngine();
        bool listRead = true;
        try {
            for (const std::string &name : options_.files)
                AddName(name, true);
            if (list)
                listRead = ReadList(
                    list, options_.nulSeparated, [&](std::string &&name) { AddListEntryName(std::move(name)); },
                    [&] { HandOutListed(); });
            if (!joined_.empty())
                targets_.add(JoinedTarget(joined_));
            allFound_ = true;
            engine_->Finish();
            Write();
        } catch (const OutputFailed &failed) {
            engine_.reset();  // ends the workers, leaves the threads to end
            progress_.Clear();
            return FinishPage(WriteFailed(failed.error, "to standard output", Earned()));
        }
        return Finished(listRead);
    }

private:
    // In threads of this process, in worker processes (--isolate), or, for
    // one job isolated, here.
    std::unique_ptr<Engine> StartEngine()
    {
        const Options &options = options_;
        const RecordSink sink{[this](Record &&record) { Emit(std::move(record)); }, [this] { Write(); }};
        const CheckPath timedOut = [&options, cutShort = cutShort_](const Target &stalled) {
            cutShort->Remove(stalled);
            return FormatRecord(TargetErrorReport(stalled, "timed out after " + options.timeoutGiven + " s"), options);
        };
        const CheckPath here = [this](const Target &target) { return CheckHere(reader_.get(), target, options_); };
        // Walks listed here give their paths to targets.add, which selects them.
        if (!options.isolate) {
            PoolOptions pool;
            pool.count = options.jobs;
            pool.check = [options](Bitstream *with, const Target &target) { return CheckHere(with, target, options); };
            pool.adjuster = options.selection ? Selecting(targets_.adjuster, options.selection) : targets_.adjuster;
            if (EntriesLookedAtInThreads(options))
                pool.look = ListEntryLook(outputs_, options.recursive, pageIsToCheck_);
            pool.timeout = options.timeout;
            pool.timedOut = timedOut;
            return std::make_unique<Pool>(std::move(pool), sink);
        }
        // Under a time limit every path goes to a worker, which can be ended.
        const bool timed = options.timeout > 0;
        if (options.jobs == 1 && !timed)
            return CheckingHere(here, sink);
        JobsOptions jobs;
        jobs.count = options.jobs;
        jobs.setup = EncodeSetup(arguments_, options.terminalOut, options.terminalErr);
        jobs.here = here;
        jobs.died = [&options, cutShort = cutShort_](const Target &lost, const std::string &how) {
            cutShort->Remove(lost);
            return FormatRecord(TargetErrorReport(lost, how), options);
        };
        jobs.timeout = options.timeout;
        jobs.timedOut = timedOut;
        // The workers start with the second path: one path alone is checked
        // here, which costs less than starting a worker.
        return StartedByPaths([jobs, sink] { return std::make_unique<Jobs>(jobs, sink); }, timed ? CheckPath() : here,
                              sink);
    }

    void Show()
    {
        if (!progress_.Due())
            return;
        std::string latest = current_;
        const size_t found = engine_->Walks() ? engine_->Found(latest) : found_;
        progress_.Show(done_, found, allFound_, errors_, latest);
    }

    // Writes the whole records held, to be written together.
    void Write()
    {
        if (held_.empty())
            return;
        // Nothing is written over the progress line on the same terminal.
        if (sharedTerminal_)
            progress_.Clear();
        const bool written = WriteAll(1, held_);
        held_.clear();
        if (!written)
            throw OutputFailed{errno};
        // Counted once written: a run that ends here has earned its status
        // from the records written.
        errorsWritten_ += std::exchange(errorsHeld_, 0);
    }

    void Emit(Record &&record)
    {
        if (!record.err.empty()) {
            Write();
            progress_.Clear();
            WriteAll(2, record.err);
        }
        if (!record.out.empty()) {
            if (held_.size() + record.out.size() > OUTPUT_BATCH)
                Write();
            held_ += record.out;
        }
        if (!options_.report.empty())
            page_.Add(record.page);
        done_++;
        if (record.error) {
            errors_++;
            (record.out.empty() ? errorsWritten_ : errorsHeld_)++;
        } else {
            counts_[record.result]++;
        }
        // Before that, the line is shown as each path is found.
        if (allFound_ && !record.out.empty())
            Show();
    }

    int Earned() const { return errorsWritten_ ? EXIT_UNREADABLE : EXIT_CHECKED; }

    std::string Summary()
    {
        return std::to_string(counts_[1] + counts_[0] + counts_[-1]) + " checked: " + std::to_string(counts_[1]) +
               " with repeated fields (1), " + std::to_string(counts_[0]) + " without (0), " +
               std::to_string(counts_[-1]) + " not MPEG video (-1); " + std::to_string(errors_) +
               " could not be checked; " + std::to_string(targets_.skipped.Total()) + " skipped";
    }

    // The page holds the records written, in a run cut short too.
    int FinishPage(int status)
    {
        if (*pageIsToCheck_ || *pageMetInWalk_) {
            page_.Discard();
            return Fail("--report: " + options_.report + " is also a path to check: the page is not written");
        }
        if (options_.report.empty() ||
            page_.Finish({Summary(), DescribeSkipped(targets_.skipped, options_.nulSeparated), arguments_,
                          options_.files, options_.listGiven ? options_.filesFrom : std::string()}))
            return status;
        return Fail("cannot write the report " + options_.report + ": " + std::strerror(errno));
    }

    // After every record is written: the warnings, what was passed over, the
    // summary, and the page.
    int Finished(bool listRead)
    {
        progress_.Clear();
        const std::string warning = engine_->StartWarning();
        if (!warning.empty())
            WriteAll(2, "ravlo-check: " + warning + "\n");
        AddSkipped(targets_.skipped, engine_->WalksSkipped());
        // Every shard walks the whole tree: the first tells what it passed over.
        if (options_.selection && !options_.selection->TellsSkipped())
            targets_.skipped = {};
        // Whatever was passed over is told, once, whatever the format.
        const std::string skipped = DescribeSkipped(targets_.skipped, options_.nulSeparated);
        if (!skipped.empty())
            WriteAll(2, "ravlo-check: " + skipped + "\n");
        if (!listRead)
            return FinishPage(Fail("cannot read " + options_.filesFrom));
        if (options_.summary)
            std::fputs((Summary() + "\n").c_str(), stderr);
        return FinishPage(Earned());
    }

    void Add(Target &&target)
    {
        // Threads walk a directory themselves; for processes, and for
        // timecode files, named in the walk's order, it is walked here.
        const bool named = options_.timecodes || !options_.framesDir.empty() || !options_.titlesDir.empty();
        if (target.directory && (!engine_->Walks() || named))
            return WalkDirectory(target, targets_);
        if (options_.timecodes && !target.directory && !target.error) {
            OutputName name = timecodeNames_.Name(target);
            target.timecodes = std::move(name.path);
            target.timecodesName = std::move(name.name);
        }
        if (!options_.framesDir.empty() && !target.directory && !target.error) {
            OutputName name = framesNames_.Name(target);
            target.frames = std::move(name.path);
            target.framesName = std::move(name.name);
        }
        if (!options_.titlesDir.empty() && target.dvdTitle && !target.error) {
            std::vector<OutputName> names = titleNames_.Names(target);
            target.titleStream = std::move(names[0].path);
            target.titleStreamName = std::move(names[0].name);
            target.titleChapters = std::move(names[1].path);
        }
        if (!target.directory && options_.selection && !options_.selection->Wants(target.name))
            return;
        if (!target.directory) {
            found_++;
            current_ = target.name;
        }
        Show();
        engine_->Add(std::move(target));
    }

    // An entry of the list: handed out with the others of its read where
    // the engine looks at them, else made a record here. A name spelt into
    // this process's own files (/dev/stdin, /proc/self/fd/0) is made a
    // record here in its turn, as the list is read: standard input named in
    // a list read from it holds the rest of the list, which the reading
    // must not take first.
    void AddListEntryName(std::string &&name)
    {
        const bool ownFiles = name.find("dev/") != std::string::npos || name.find("proc/") != std::string::npos;
        if (ownFiles)
            HandOutListed();
        if (!engine_->TakesNames() || ownFiles)
            AddName(name, false);
        else if (name.empty())
            targets_.skipped.emptyEntries++;
        else
            listed_.push_back(std::move(name));
    }

    void HandOutListed()
    {
        if (listed_.empty())
            return;
        engine_->AddNames(std::exchange(listed_, {}));
        Show();
    }

    void AddName(const std::string &name, bool argument)
    {
        fs::path path;
        Target own;
        const OwnOutput output = argument ? OwnOutput::None : OwnOutputEntry(name, outputs_, path, own);
        if (output == OwnOutput::Page || output == OwnOutput::PageTemporary)
            *pageIsToCheck_ = true;
        else if (output == OwnOutput::Timecodes)
            timecodeNames_.Take(path);
        else if (output == OwnOutput::Frames)
            framesNames_.Take(path);
        else if (output == OwnOutput::Titles)
            titleNames_.Take(path);
        if (output != OwnOutput::None)
            return targets_.add(std::move(own));
        if (options_.join) {
            if (name.empty() && !argument)
                targets_.skipped.emptyEntries++;
            else
                joined_.push_back(name);
            return;
        }
        if (options_.survey && !name.empty() && name != "-" &&
            (AddDvdTitles(name, targets_.add) || AddVdrRecording(name, targets_.add)))
            return;
        if (argument)
            AddArgument(name, options_.recursive, targets_);
        else
            AddListEntry(name, options_.recursive, targets_);
    }

    const Options &options_;
    const std::vector<std::string> &arguments_;
    ReportPage &page_;
    const OwnOutputs outputs_;
    // A list named the page, which is then not written; the threads that
    // look at the list's entries may tell it.
    const std::shared_ptr<std::atomic<bool>> pageIsToCheck_ = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<CutShortTitles> cutShort_ = std::make_shared<CutShortTitles>();
    std::error_code unreadable_;
    // A file at the page's path that no run of this tool wrote is one to
    // check when a walk meets it, in whichever thread lists it.
    const std::shared_ptr<std::atomic<bool>> pageMetInWalk_ = std::make_shared<std::atomic<bool>>(false);
    const bool pageHoldsAnotherFile_;
    Progress progress_;
    const bool sharedTerminal_;
    std::map<int, size_t> counts_;
    Targets targets_;
    size_t found_ = 0, done_ = 0, errors_ = 0;
    size_t errorsWritten_ = 0, errorsHeld_ = 0;  // in records written, and in those held
    bool allFound_ = false;
    std::string current_;
    std::string held_;                                        // whole records, to be written together
    const std::unique_ptr<Bitstream> reader_ = MakeReader();  // for the paths checked here
    std::unique_ptr<Engine> engine_;
    OutputNames timecodeNames_{
        options_.timecodesDir, options_.timecodesPath, {".v" + std::to_string(options_.timecodes) + ".timecodes.txt"}};
    OutputNames framesNames_{options_.framesDir, options_.framesPath, {".frames.tsv"}};
    OutputNames titleNames_{options_.titlesDir, options_.titlesPath, {".mpg", ".chapters.txt"}};
    std::vector<std::string> joined_;  // --join's files, in order
    std::vector<std::string> listed_;  // the list's entries read, to hand out together
};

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
    return RunOfChecks(options, arguments, page, std::move(outputs)).Checked(list);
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
