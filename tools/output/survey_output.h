// How ravlo-check --survey shows a survey.
#ifndef RAVLO_TOOLS_SURVEY_OUTPUT_H
#define RAVLO_TOOLS_SURVEY_OUTPUT_H

#include "survey.h"

#include <nlohmann/json.hpp>

#include <string>

struct DvdTitle;
struct RecordingFigures;

// The share of displayed time a kind of picture has, in per cent.
double Share(const SurveyRecord &survey, int kind);

// 43211 as "43,211"; displayed time as "1:02:03.456"; a share as "96.7".
std::string Grouped(int64_t value);
std::string Clock(int64_t ticks);
std::string Percent(double share);

// One line's worth: "film 96.7 %, interlaced 3.3 %, 3 segments, 43,211 pictures (ps)",
// with why nothing was counted unless the line has said so already.
std::string SummariseSurvey(const SurveyRecord &survey, const std::string &alreadySaid = "");

// --explain's lines: the counts, the first sequence, the segments, the damage.
std::string ExplainSurveyInText(const SurveyRecord &survey);

// The "survey" object: every field of the record.
nlohmann::ordered_json SurveyInJson(const SurveyRecord &survey);

// A DVD title's part of its line: "; title set 1, 4 chapters, 0:00:20.000";
// --explain's lines on it, and its "dvd" object.
std::string DvdTitleSummary(const DvdTitle &title);
std::string ExplainDvdTitleInText(const DvdTitle &title);
nlohmann::ordered_json DvdTitleInJson(const DvdTitle &title);

// A recording's part of its line: "; VDR recording, 3 files"; --explain's
// lines on its files, and JSON's "files".
std::string RecordingSummary(const RecordingFigures &figures);
std::string ExplainRecordingInText(const RecordingFigures &figures);
nlohmann::ordered_json RecordingFilesInJson(const RecordingFigures &figures);

#endif
