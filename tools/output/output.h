// What ravlo-check prints: one record per path in the chosen format on
// standard output, and the progress line and summary on standard error.
#ifndef RAVLO_TOOLS_OUTPUT_H
#define RAVLO_TOOLS_OUTPUT_H

#include "check.h"
#include "platform/platform.h"
#include "survey.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

struct DvdTitle;
struct RecordingFigures;

enum class Format { Text, Json, Tsv };

// The answer for one path, from the check's evidence. error is set when the
// path could not be checked; meaning says what the result means (or, for -1,
// what the file lacks).
struct Report {
    std::string name;  // as the user gave it; a DVD title's "SOURCE: title N" (DvdTitleName)
    // A DVD title's number and SOURCE, JSON's path for it; 0: not a title.
    int dvdTitle = 0;
    std::string dvdSource;
    int result = -1;
    std::string meaning;
    std::string error;
    bool checked = false;  // evidence is the check's record for this path
    CheckEvidence evidence{};
    bool surveyed = false;  // survey is the survey's record for this path (--survey)
    SurveyRecord survey{};
    std::shared_ptr<const DvdTitle> dvd;                // a DVD title's (--survey on a VIDEO_TS folder)
    std::shared_ptr<const RecordingFigures> recording;  // a recording's files (a VDR folder, --join)
    bool timecodesWanted = false;                       // --timecodes: the record names the file, or null
    std::string timecodes;                              // the timecode file written, as named to the user; empty: none
    bool framesWanted = false;                          // --frames: the record names the file, or null
    std::string frames;                                 // the frames file written, as named to the user; empty: none
    bool titleStreamWanted = false;                     // --titles-dir: the record names the file, or null
    std::string titleStream;                            // a DVD title's stream written, as named; empty: none
};

// The report for a path that was never handed to the check.
Report ErrorReport(const std::string &name, const std::string &error);

// The report for a path the check ran on, its reason taken from the evidence.
Report CheckedReport(const std::string &name, int result, const CheckEvidence &evidence);

// The report for a path the survey ran on: the check's result, and the
// survey's summary as its meaning.
Report SurveyedReport(const std::string &name, const SurveyRecord &survey);

// The report for a DVD title or a recording the survey ran on, with its
// figures: SurveyedReport's, their summary after its meaning.
Report SurveyedReport(const std::string &name, const SurveyRecord &survey, std::shared_ptr<const DvdTitle> dvd);
Report SurveyedReport(const std::string &name, const SurveyRecord &survey,
                      std::shared_ptr<const RecordingFigures> recording);

// The record for one path, newline included:
//   text: NAME: RESULT MEANING-OR-ERROR[; NOTE][; timecodes FILE][; frames FILE][; title stream FILE]
//   json: {"path":..., ["title":..., ]"result":..., "meaning":..., "error":..., "sequence_header_valid":...,
//         "timecodes":..., "frames":..., "title_stream":...},
//         one object a line; a DVD title's path is its SOURCE and its number "title"; a name that is not
//         valid UTF-8 is spelt with U+FFFD and "path_lossy": true
//   tsv:  RESULT<TAB>MEANING-OR-ERROR[; NOTE][; timecodes FILE][; frames FILE][; title stream FILE]<TAB>NAME,
//         with \t, \n, \r and \\ escaped in NAME and FILE
// explain adds the evidence: indented lines after the text line, an
// "evidence" object in JSON. terminal: names are escaped as EscapeForTerminal
// does, once (in TSV together with its own escapes), and JSON writes DEL and
// the C1 controls as \u escapes, so that no name can drive the terminal.
std::string FormatReport(const Report &report, Format format, bool explain, bool terminal);

// A name for a terminal: each control character (C0, DEL, C1) and each byte
// not part of valid UTF-8 written \xHH, and the backslash \\.
std::string EscapeForTerminal(const std::string &name);

// Whether standard output and standard error are the same terminal.
bool OutputSharesTerminalWithErrors();

// One line on a terminal's standard error, rewritten in place: files done of
// those found so far (the total once all are found), errors so far and the
// latest path found. It shows only on a terminal
// and only once the run has lasted half a second; Clear removes it.
class Progress {
public:
    explicit Progress(bool wanted);
    void Show(size_t done, size_t found, bool allFound, size_t errors, const std::string &current);
    // Whether Show would draw the line now.
    bool Due() const;
    void Clear();

private:
    bool enabled_;
    std::chrono::steady_clock::time_point start_, shown_;
    size_t width_ = 0;
};

#endif
