// What a surveyed stream is, in one word, for the encode that follows: the
// rule is stated in verdict.cpp and docs/tool.md.
#ifndef RAVLO_VERDICT_H
#define RAVLO_VERDICT_H

#include <cstdint>

struct SurveyRecord;

enum SurveyVerdict : int32_t {
    VERDICT_NONE = 0,     // no picture
    VERDICT_FILM,         // soft-pulldown film throughout: decode honouring the flags, encode at the film rate
    VERDICT_VFR,          // film and video mixed: encode with the timecode file
    VERDICT_INTERLACED,   // video, some of it interlaced
    VERDICT_PROGRESSIVE,  // progressive frames shown as coded
    VERDICT_MIXED_RATES,  // sequences of more than one frame rate
};

// Decides by the record's longest runs, shares and frame rate changes, and
// the options' limits (survey.h).
struct VerdictOptions;
int32_t DecideVerdict(const SurveyRecord &survey, const VerdictOptions &options);

// "film", "vfr", "interlaced", "progressive", "mixed rates"; null for VERDICT_NONE.
const char *VerdictName(int32_t verdict);

#endif
