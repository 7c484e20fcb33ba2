// What a survey of any input must hold, damaged or not: it ends (a survey
// that does not is reported and the process stopped); its counts add up, no
// count exceeds what the bytes can hold, and its segments are in order and
// cover the pictures; its timecode file's timestamps increase, a line per
// frame, with each segment's start among them. Checked by the fuzzer on
// every input and by the unit tests, on Linux and under Wine, on damaged
// copies of real streams.
#ifndef RAVLO_TESTS_SURVEY_INVARIANTS_H
#define RAVLO_TESTS_SURVEY_INVARIANTS_H

#include <cstdint>

// Surveys the file at path, which holds size bytes; returns the first
// invariant it breaks, or nullptr when it holds them all.
const char *BrokenSurveyInvariant(const char *path, int64_t size);

#endif
