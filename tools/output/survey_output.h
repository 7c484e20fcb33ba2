// How ravlo-check --survey shows a survey.
#ifndef RAVLO_TOOLS_SURVEY_OUTPUT_H
#define RAVLO_TOOLS_SURVEY_OUTPUT_H

#include "survey.h"

#include <nlohmann/json.hpp>

#include <string>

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

#endif
