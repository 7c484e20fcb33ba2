#include "cli/check_path.h"

#include "input/dvd.h"
#include "input/recording.h"
#include "output/frames.h"
#include "output/report.h"
#include "output/timecodes.h"
#include "output/title_files.h"
#include "platform/platform.h"
#include "survey.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace {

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

// The report of a target, a DVD title's told its number and source for JSON.
Report OfTarget(const Target &target, Report report)
{
    if (target.dvdTitle) {
        report.dvdTitle = target.dvdTitle;
        report.dvdSource = DvdTitleSource(target);
    }
    return report;
}

// A DVD title's or a recording's report: its survey's (SurveyDvdTitle's,
// SurveyRecording's), or why it could not be surveyed.
template <class Survey> Report ReportOn(const std::string &name, const Survey &survey)
{
    return survey.error.empty() ? SurveyedReport(name, survey.record, survey.figures) : ErrorReport(name, survey.error);
}

// Writes the survey's pictures to the target's frames file, as
// WriteTimecodes does.
void WriteFrames(const Target &target, FramesFile &file, Report &report)
{
    const SurveyRecord &survey = report.survey;
    if (!report.error.empty() || survey.ending != SURVEY_COMPLETE || survey.counts.pictures == 0)
        return;
    const int error = file.Write(survey);
    if (!error) {
        report.frames = target.framesName;
        return;
    }
    report.error = "frames cannot be written to " + target.framesName + ": " + std::strerror(error);
    report.result = -1;
}

// The survey's files of a target (--timecodes, --frames), told of its
// pictures, then written.
struct SurveyFiles {
    std::optional<TimecodeFile> timecodes;
    std::optional<FramesFile> frames;
    ObserverPair pair;
    SurveyObserver observer;

    SurveyFiles(const Target &target, int timecodesVersion, bool framesWanted)
    {
        if (timecodesVersion)
            pair.first = timecodes.emplace(target.timecodes).Observer();
        if (framesWanted)
            pair.second = frames.emplace(target.frames).Observer();
        observer = pair.Observer();
    }
    const SurveyObserver *Observer() const { return timecodes || frames ? &observer : nullptr; }
    void Write(const Target &target, int version, Report &report)
    {
        if (timecodes)
            WriteTimecodes(target, *timecodes, version, report);
        if (frames)
            WriteFrames(target, *frames, report);
    }
};

// A DVD title's report, its stream and chapters written as it is surveyed
// (--titles-dir): the report names the stream, or becomes an error that says
// which file cannot be written and why.
Report SurveyTitle(Bitstream *reader, const Target &target, const SurveyFiles &files, const VerdictOptions &verdict)
{
    std::optional<TitleFiles> written;
    DvdStreamCopy copy;
    if (!target.titleStream.empty()) {
        written.emplace(target.titleStream, target.titleChapters);
        copy = [&written](const uint8_t *bytes, size_t size) { written->Write(bytes, size); };
    }
    const DvdTitleSurvey survey = SurveyDvdTitle(target, reader, files.Observer(), verdict, copy);
    Report report = ReportOn(target.name, survey);
    if (!written || !survey.error.empty())
        return report;
    bool chaptersFailed = false;
    const int error = written->Finish(survey.figures->figures.chain, chaptersFailed);
    if (!error) {
        report.titleStream = target.titleStreamName;
        return report;
    }
    const std::string &stream = target.titleStreamName;
    const std::string name =
        chaptersFailed ? stream.substr(0, stream.size() - std::string(".mpg").size()) + ".chapters.txt" : stream;
    report.error = "title cannot be written to " + name + ": " + std::strerror(error);
    report.result = -1;
    return report;
}

Report Check(Bitstream *reader, const Target &target, bool survey, const SurveyOptions &surveyOptions, int timecodes,
             bool frames)
{
    if (target.error)
        return TargetErrorReport(target, Describe(target.error));
    SurveyFiles files(target, timecodes, frames);
    if (target.dvdTitle || !target.recording.empty()) {
        Report report = target.dvdTitle
                            ? SurveyTitle(reader, target, files, surveyOptions.verdict)
                            : ReportOn(target.name, SurveyRecording(target, reader, files.Observer(), surveyOptions));
        files.Write(target, timecodes, report);
        return OfTarget(target, std::move(report));
    }
    BitstreamSource source{};
    if (target.standardInput) {
        source.stream = DuplicateStandardInput();  // which the check closes
        if (!source.stream)
            return ErrorReport(target.name, "cannot be read: " + std::string(std::strerror(errno)));
    } else {
        SetSourcePath(source, target.path);
    }
    source.regularFileOnly = source.endAtOpenedSize = target.walked;
    if (survey) {
        SurveyRecord record;
        SurveyMpegVideoSource(reader, source, record, files.Observer(), surveyOptions);
        Report report = SurveyedReport(target.name, record);
        files.Write(target, timecodes, report);
        return report;
    }
    CheckEvidence evidence;
    const int result = CheckMpegVideoSource(reader, source, &evidence);
    return CheckedReport(target.name, result, evidence);
}

// The line -l writes for a file with repeated fields (with --survey, for one
// --where keeps), or on stderr for one that could not be checked; empty for
// any other.
void WriteNameOnly(const Report &report, const Options &options, std::string &out, std::string &err)
{
    if (!report.error.empty()) {
        const std::string name = options.terminalErr ? EscapeForTerminal(report.name) : report.name;
        err = "ravlo-check: " + name + ": " + report.error + "\n";
    } else if (report.result == 1 || options.where) {
        out =
            (options.terminalOut ? EscapeForTerminal(report.name) : report.name) + (options.nulSeparated ? '\0' : '\n');
    }
}

}  // namespace

Record FormatRecord(Report report, const Options &options)
{
    report.timecodesWanted = options.timecodes != 0;
    report.framesWanted = !options.framesDir.empty();
    report.titleStreamWanted = !options.titlesDir.empty();
    Record record;
    record.error = !report.error.empty();
    record.result = report.result;
    // Counted, but neither written nor on the page.
    if (options.where && !Keeps(*options.where, report))
        return record;
    if (options.onlyPulldown)
        WriteNameOnly(report, options, record.out, record.err);
    else
        record.out = FormatReport(report, options.format, options.explain, options.terminalOut);
    if (!options.report.empty())
        record.page = PageEntry(report);
    return record;
}

Report TargetErrorReport(const Target &target, const std::string &error)
{
    return OfTarget(target, ErrorReport(target.name, error));
}

Record CheckHere(Bitstream *reader, const Target &target, const Options &options)
{
    return FormatRecord(
        Check(reader, target, options.survey, options.surveyOptions, options.timecodes, !options.framesDir.empty()),
        options);
}
