// The segment rule, in one place.
//
// Each coded picture, in coding order, is of one kind:
//   - interlaced: a field picture, or a frame with progressive_frame clear;
//   - soft pulldown: a repeat_first_field frame; and a progressive frame (or
//     a picture without a picture coding extension, as in MPEG-1) after one,
//     when what closes the run comes at most PULLDOWN_REPEAT_DISTANCE pictures
//     after that repeat. A run is closed by the next repeat_first_field
//     frame, the next interlaced picture or the end of the stream (counted as
//     the picture after the last), whichever comes first: so a cadence's last
//     frames, which carry no repeat, are film up to its end;
//   - progressive: any other progressive frame, as in a long progressive
//     stretch after film.
// Maximal runs of one kind are the runs. A run shorter than
// SEGMENT_MERGE_SECONDS of displayed time joins the segment before it, or
// the first segment when there is none; a run that is long enough extends the
// segment before it when that is of its kind, gives its kind to a first
// segment made only of short runs, and otherwise starts a segment. The shares
// of displayed time count each picture by its own kind, before merging, for
// the time its own sequence's frame rate gives it (survey.h).
//
// A segment starts at the displayed time of every picture coded before its
// first: time as the decoder reaches that picture. Each segment then starts
// where the one before ends, exactly. Where B pictures are coded after the I
// or P picture they are shown before, a segment whose first picture is that
// I or P picture is shown from up to their displayed time later.
//
// Each segment also counts its interlaced frames by field order
// (stream_basics.h), and the changes of it between them.
//
// The longest run of each kind, and the longest stretch of runs without
// film, are kept as they are before merging, for the verdict (verdict.cpp).
#include "survey.h"

void BeginSegments(SegmentState &segments, SurveyRecord &survey)
{
    segments = SegmentState{};
    segments.lastRepeat = -1;
    survey.segmentCount = 0;
    survey.segmentsNotListed = 0;
    survey.runsMerged = 0;
    for (SurveySegment &longest : survey.longestRuns)
        longest = SurveySegment{};
    survey.longestVideoRun = SurveySegment{};
}

static void Extend(SurveySegment &segment, const SurveySegment &part)
{
    if (segment.pictures == 0) {
        segment = part;
        return;
    }
    segment.pictures += part.pictures;
    segment.fields += part.fields;
    segment.ticks += part.ticks;
    segment.topFirst += part.topFirst;
    segment.bottomFirst += part.bottomFirst;
    segment.fieldOrderChanges += part.fieldOrderChanges;
    if (part.firstFieldOrder == FIELD_ORDER_NONE)
        return;
    if (segment.lastFieldOrder != FIELD_ORDER_NONE && segment.lastFieldOrder != part.firstFieldOrder)
        segment.fieldOrderChanges++;
    if (segment.firstFieldOrder == FIELD_ORDER_NONE)
        segment.firstFieldOrder = part.firstFieldOrder;
    segment.lastFieldOrder = part.lastFieldOrder;
}

static void KeepLonger(SurveySegment &longest, const SurveySegment &run)
{
    if (run.ticks > longest.ticks)
        longest = run;
}

// A run, before the merge rule places it: the longest of its kind, and of video.
static void MeasureRun(SegmentState &segments, SurveyRecord &survey, const SurveySegment &run)
{
    KeepLonger(survey.longestRuns[run.kind], run);
    if (run.kind == KIND_SOFT_PULLDOWN) {
        segments.videoRun = SurveySegment{};
        return;
    }
    Extend(segments.videoRun, run);
    KeepLonger(survey.longestVideoRun, segments.videoRun);
}

static void CommitTail(SegmentState &segments, SurveyRecord &survey)
{
    if (segments.tail.pictures == 0)
        return;
    if (survey.segmentCount < MAX_SURVEY_SEGMENTS)
        survey.segments[survey.segmentCount++] = segments.tail;
    else
        survey.segmentsNotListed++;
    segments.tail = SurveySegment{};
}

// Places a finished run by the merge rule.
static void PlaceRun(SegmentState &segments, SurveyRecord &survey, const SurveySegment &run)
{
    MeasureRun(segments, survey, run);
    SurveySegment &tail = segments.tail;
    const bool shortRun = run.ticks < SEGMENT_MERGE_SECONDS * DISPLAY_TICKS_PER_SECOND;
    if (tail.pictures != 0 && tail.kind == run.kind) {
        Extend(tail, run);
        segments.tailOnlyShortRuns = segments.tailOnlyShortRuns && shortRun;
    } else if (shortRun) {
        if (tail.pictures == 0)
            segments.tailOnlyShortRuns = true;
        else
            survey.runsMerged++;
        Extend(tail, run);
    } else if (tail.pictures != 0 && segments.tailOnlyShortRuns && survey.segmentCount == 0) {
        tail.kind = run.kind;
        Extend(tail, run);
        survey.runsMerged++;
        segments.tailOnlyShortRuns = false;
    } else {
        CommitTail(segments, survey);
        tail = run;
        segments.tailOnlyShortRuns = false;
    }
}

// Adds classified pictures, in order, to the run being built.
static void AddToRun(SegmentState &segments, SurveyRecord &survey, int32_t kind, const SurveySegment &pictures)
{
    if (pictures.pictures == 0)
        return;
    survey.kindTicks[kind] += pictures.ticks;
    survey.kindPictures[kind] += pictures.pictures;
    SurveySegment &run = segments.run;
    if (run.pictures != 0 && run.kind != kind) {
        PlaceRun(segments, survey, run);
        run = SurveySegment{};
    }
    Extend(run, pictures);
    run.kind = kind;
}

// Classifies the progressive frames since the latest repeat (or interlaced
// picture) now that what closes their run comes at index: film within the
// distance of a repeat.
static void ClassifyPending(SegmentState &segments, SurveyRecord &survey, int64_t index)
{
    const bool cadence = segments.lastRepeat >= 0 && index - segments.lastRepeat <= PULLDOWN_REPEAT_DISTANCE;
    AddToRun(segments, survey, cadence ? KIND_SOFT_PULLDOWN : KIND_PROGRESSIVE, segments.pending);
    segments.pending = SurveySegment{};
}

void AddPictureToSegments(SegmentState &segments, SurveyRecord &survey, int64_t offset, bool interlaced, bool repeat,
                          int32_t fields, int64_t ticks, int64_t pts, int32_t fieldOrder)
{
    const int64_t index = segments.nextPicture++;
    const SurveySegment picture{KIND_PROGRESSIVE,
                                index,
                                offset,
                                1,
                                fields,
                                ticks,
                                segments.ticksBefore,
                                pts,
                                fieldOrder == FIELD_ORDER_TOP,
                                fieldOrder == FIELD_ORDER_BOTTOM,
                                0,
                                fieldOrder,
                                fieldOrder};
    segments.ticksBefore += ticks;
    if (interlaced || repeat) {
        ClassifyPending(segments, survey, index);
        segments.lastRepeat = interlaced ? -1 : index;
        AddToRun(segments, survey, interlaced ? KIND_INTERLACED : KIND_SOFT_PULLDOWN, picture);
    } else {
        Extend(segments.pending, picture);
    }
}

void EndSegments(SegmentState &segments, SurveyRecord &survey)
{
    ClassifyPending(segments, survey, segments.nextPicture);
    if (segments.run.pictures != 0)
        PlaceRun(segments, survey, segments.run);
    segments.run = SurveySegment{};
    CommitTail(segments, survey);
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
