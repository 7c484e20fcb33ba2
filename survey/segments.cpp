// The segment rule, in one place.
//
// Each coded picture, in coding order, is of one kind:
//   - interlaced: a field picture, or a frame with progressive_frame clear;
//   - soft pulldown: a progressive frame (or a picture without a picture
//     coding extension, as in MPEG-1) at or between two repeat_first_field
//     frames that are at most PULLDOWN_REPEAT_DISTANCE pictures apart with no
//     interlaced picture between them; a repeat_first_field frame is always
//     soft pulldown;
//   - progressive: any other progressive frame.
// Maximal runs of one kind are the runs. A run shorter than
// SEGMENT_MERGE_SECONDS of displayed fields joins the segment before it, or
// the first segment when there is none; a run that is long enough extends the
// segment before it when that is of its kind, gives its kind to a first
// segment made only of short runs, and otherwise starts a segment. The shares
// of displayed time count each picture by its own kind, before merging.
#include "survey.h"

// What the rule holds between pictures: fixed in size whatever the file.
struct SegmentState {
    int64_t nextPicture;
    int64_t lastRepeat;     // index of the latest repeat_first_field frame since an interlaced picture, or -1
    SurveySegment pending;  // progressive frames after lastRepeat (or after the last interlaced picture)
    SurveySegment run;      // the run being built; pictures == 0 when none
    SurveySegment tail;     // the segment being built; pictures == 0 when none
    bool tailOnlyShortRuns;
};

static SegmentState gSegments;

// Fields per second for frame_rate_code 1..8, rounded up; 60 for any other.
static int32_t FieldsPerSecond(int32_t frame_rate_code)
{
    static const int32_t FIELDS[9] = {60, 48, 48, 50, 60, 60, 100, 120, 120};
    return frame_rate_code >= 1 && frame_rate_code <= 8 ? FIELDS[frame_rate_code] : 60;
}

void BeginSegments(SurveyRecord &survey)
{
    gSegments = SegmentState{};
    gSegments.lastRepeat = -1;
    survey.segmentCount = 0;
    survey.segmentsNotListed = 0;
    survey.runsMerged = 0;
}

static void Extend(SurveySegment &segment, const SurveySegment &part)
{
    if (segment.pictures == 0) {
        segment = part;
        return;
    }
    segment.pictures += part.pictures;
    segment.fields += part.fields;
}

static void CommitTail(SurveyRecord &survey)
{
    if (gSegments.tail.pictures == 0)
        return;
    if (survey.segmentCount < MAX_SURVEY_SEGMENTS)
        survey.segments[survey.segmentCount++] = gSegments.tail;
    else
        survey.segmentsNotListed++;
    gSegments.tail = SurveySegment{};
}

// Places a finished run by the merge rule.
static void PlaceRun(SurveyRecord &survey, const SurveySegment &run)
{
    SurveySegment &tail = gSegments.tail;
    const bool shortRun = run.fields < FieldsPerSecond(survey.frame_rate_code) * SEGMENT_MERGE_SECONDS;
    if (tail.pictures != 0 && tail.kind == run.kind) {
        Extend(tail, run);
        gSegments.tailOnlyShortRuns = gSegments.tailOnlyShortRuns && shortRun;
    } else if (shortRun) {
        if (tail.pictures == 0)
            gSegments.tailOnlyShortRuns = true;
        else
            survey.runsMerged++;
        Extend(tail, run);
    } else if (tail.pictures != 0 && gSegments.tailOnlyShortRuns && survey.segmentCount == 0) {
        tail.kind = run.kind;
        Extend(tail, run);
        survey.runsMerged++;
        gSegments.tailOnlyShortRuns = false;
    } else {
        CommitTail(survey);
        tail = run;
        gSegments.tailOnlyShortRuns = false;
    }
}

// Adds classified pictures, in order, to the run being built.
static void AddToRun(SurveyRecord &survey, int32_t kind, const SurveySegment &pictures)
{
    if (pictures.pictures == 0)
        return;
    survey.kindFields[kind] += pictures.fields;
    survey.kindPictures[kind] += pictures.pictures;
    SurveySegment &run = gSegments.run;
    if (run.pictures != 0 && run.kind != kind) {
        PlaceRun(survey, run);
        run = SurveySegment{};
    }
    Extend(run, pictures);
    run.kind = kind;
}

static void ClassifyPending(SurveyRecord &survey, int32_t kind)
{
    AddToRun(survey, kind, gSegments.pending);
    gSegments.pending = SurveySegment{};
}

void AddPictureToSegments(SurveyRecord &survey, int64_t offset, bool interlaced, bool repeat, int32_t fields)
{
    const int64_t index = gSegments.nextPicture++;
    const SurveySegment picture{KIND_PROGRESSIVE, index, offset, 1, fields};
    if (interlaced) {
        ClassifyPending(survey, KIND_PROGRESSIVE);
        gSegments.lastRepeat = -1;
        AddToRun(survey, KIND_INTERLACED, picture);
    } else if (repeat) {
        const bool cadence = gSegments.lastRepeat >= 0 && index - gSegments.lastRepeat <= PULLDOWN_REPEAT_DISTANCE;
        ClassifyPending(survey, cadence ? KIND_SOFT_PULLDOWN : KIND_PROGRESSIVE);
        gSegments.lastRepeat = index;
        AddToRun(survey, KIND_SOFT_PULLDOWN, picture);
    } else {
        Extend(gSegments.pending, picture);
    }
}

void EndSegments(SurveyRecord &survey)
{
    ClassifyPending(survey, KIND_PROGRESSIVE);
    if (gSegments.run.pictures != 0)
        PlaceRun(survey, gSegments.run);
    gSegments.run = SurveySegment{};
    CommitTail(survey);
}

const char *PictureKindName(int32_t kind)
{
    switch (kind) {
    case KIND_SOFT_PULLDOWN:
        return "film";
    case KIND_PROGRESSIVE:
        return "progressive";
    default:
        return "interlaced";
    }
}
