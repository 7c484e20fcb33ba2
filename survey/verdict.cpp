// The verdict, in one place.
//
// A kind of picture (survey/segments.cpp) is negligible when none of its
// runs lasts longer than the run limit (0.5 s by default) and its share of
// the displayed time is at most the share limit (1 % by default). Runs are
// measured on the pictures' displayed time before short runs are joined to
// their neighbours; video is the progressive and interlaced pictures
// together, a run of it any stretch without a film picture. Then, the first
// that holds:
//   1. no picture: no verdict;
//   2. "mixed rates": a sequence's frame rate (frame_rate_code with its
//      extension) differs from the one before it, as where 25 and 29.97
//      frame a second streams are joined;
//   3. "film": video is negligible (so a 96 % film stream with a 3 s
//      interlaced scene is not film, however small its share);
//   4. "vfr": film is not negligible: film and video mixed;
//   5. "interlaced": interlaced pictures are not negligible;
//   6. "progressive": the rest.
// The share limit is below 50 %, so the film of rule 3 is never negligible
// and the progressive pictures of rule 6 are more than half.
#include "verdict.h"

#include "survey.h"

namespace {

bool Negligible(const SurveyRecord &survey, const VerdictOptions &options, int64_t longestRun, int64_t ticks)
{
    return longestRun <= options.runLimitTicks &&
           static_cast<double>(ticks) * 100.0 <= options.shareLimit * static_cast<double>(survey.counts.displayedTicks);
}

}  // namespace

int32_t DecideVerdict(const SurveyRecord &survey, const VerdictOptions &options)
{
    if (survey.counts.pictures == 0)
        return VERDICT_NONE;
    if (survey.basics.rateChanges)
        return VERDICT_MIXED_RATES;
    const int64_t *ticks = survey.kindTicks;
    if (Negligible(survey, options, survey.longestVideoRun.ticks, ticks[KIND_PROGRESSIVE] + ticks[KIND_INTERLACED]))
        return VERDICT_FILM;
    if (!Negligible(survey, options, survey.longestRuns[KIND_SOFT_PULLDOWN].ticks, ticks[KIND_SOFT_PULLDOWN]))
        return VERDICT_VFR;
    if (!Negligible(survey, options, survey.longestRuns[KIND_INTERLACED].ticks, ticks[KIND_INTERLACED]))
        return VERDICT_INTERLACED;
    return VERDICT_PROGRESSIVE;
}

const char *VerdictName(int32_t verdict)
{
    static const char *const NAMES[] = {"film", "vfr", "interlaced", "progressive", "mixed rates"};
    return verdict >= VERDICT_FILM && verdict <= VERDICT_MIXED_RATES ? NAMES[verdict - VERDICT_FILM] : nullptr;
}
