#include "survey_invariants.h"

#include "bitstream.h"
#include "output/timecodes.h"
#include "reader_fixture.h"
#include "survey.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

// What the timestamps must hold, whatever the stream: a line per frame (a
// pair of field pictures is one), ranges that follow one another without a
// gap from 0 to the displayed time's end, so that timestamps increase, and a
// frame exactly at the start of every segment that any frame's timestamp
// falls in.
const char *BrokenTimecodeInvariant(const PictureLog &log, const SurveyRecord &survey)
{
    // Two field pictures in a row count as one frame, the inner step passing over the second.
    // Three in a row give two frames, a pair and a single one.
    int64_t frames = 0;
    for (size_t i = 0; i < log.pictures.size(); i++, frames++)
        if (log.pictures[i].field && i + 1 < log.pictures.size() && log.pictures[i + 1].field)
            i++;
    const std::vector<TimecodeRange> ranges = TimecodeRanges(log.pictures, survey);
    int64_t next = 0, ticks = 0;
    for (const TimecodeRange &range : ranges) {
        if (range.firstFrame != next || range.frames <= 0)
            return "timecode ranges do not cover the frames once";
        if (range.startTicks != ticks || range.ticks <= 0)
            return "timecode ranges do not follow one another";
        next += range.frames;
        ticks += range.ticks;
    }
    if (next != frames || ticks != survey.counts.displayedTicks)
        return "timecode ranges do not cover the frames once";
    const std::string text = TimecodeFileText(ranges, 2);
    // The text has one line more than there are frames, so exactly one line belongs to no frame.
    if (std::count(text.begin(), text.end(), '\n') != frames + 1)
        return "timecode file not a line per frame";
    for (int32_t k = 0; k < survey.segmentCount; k++) {
        const SurveySegment &segment = survey.segments[k];
        bool inside = false, atStart = false;
        // Frame i of a range at (startTicks * frames + i * ticks) / frames.
        for (const TimecodeRange &range : ranges)
            for (int64_t i = 0; i < range.frames; i++) {
                // Both sides are scaled by range.frames to stay in whole numbers. With 3 frames
                // over 100 ticks from 0, frame 1 is at 100/3: at is 100, while a segment starting
                // at tick 33 gives 99, so the frame is inside it but not at its start.
                const int64_t at = range.startTicks * range.frames + i * range.ticks;
                inside = inside || (at >= segment.startTicks * range.frames &&
                                    at < (segment.startTicks + segment.ticks) * range.frames);
                atStart = atStart || at == segment.startTicks * range.frames;
            }
        // A segment that no frame's timestamp falls in passes.
        if (inside && !atStart)
            return "a segment does not start at a frame's timestamp";
    }
    return nullptr;
}

// Far longer than a survey of any input here takes, under Wine or the
// sanitizers.
constexpr std::chrono::seconds SURVEY_TIME_LIMIT{60};

// Every demuxer takes bytes or stops (survey/demuxer.h), so a survey ends:
// it is run on a thread and waited for. One that does not end leaves the
// thread spinning on the reader, and the process is stopped.
int SurveyToTheEnd(const char *path, SurveyRecord &survey, const SurveyObserver &observer)
{
    BitstreamSource source{};
    source.path = path;
    std::packaged_task<int()> run([&] { return SurveyMpegVideoSource(TestReader(), source, survey, &observer); });
    std::future<int> ended = run.get_future();
    std::thread surveying(std::move(run));
    if (ended.wait_for(SURVEY_TIME_LIMIT) == std::future_status::timeout) {
        std::fprintf(stderr, "the survey of %s did not end: a loop takes no bytes\n", path);
        std::abort();
    }
    surveying.join();
    return ended.get();
}

}  // namespace

const char *BrokenSurveyInvariant(const char *path, int64_t size)
{
    static SurveyRecord survey;
    PictureLog log;
    const SurveyObserver observer = PictureLogObserver(log);
    const int complete = SurveyToTheEnd(path, survey, observer);
    if (BitstreamIsOpen(TestReader()))
        return "survey left the file open";
    if (size == 0)
        return complete == -1 && survey.ending == SURVEY_NOT_OPENED ? nullptr : "survey of an empty file";
    if (complete != 0 || survey.ending != SURVEY_COMPLETE || survey.bytesRead != size)
        return "survey incomplete";
    const SurveyCounts &c = survey.counts;
    if (c.framePictures + c.fieldPictures != c.pictures)
        return "frame and field pictures do not add up";
    if (c.iPictures + c.pPictures + c.bPictures + c.otherPictures != c.pictures)
        return "picture types do not add up";
    if (c.pictureCodingExtensions > c.pictures || c.repeatFirstField > c.pictureCodingExtensions ||
        c.progressiveFrame > c.pictureCodingExtensions || c.topFieldFirst > c.pictureCodingExtensions ||
        c.sequenceExtensions > c.sequenceHeaders)
        return "more flags than headers";
    // A frame shows for two field periods, and for up to four more with
    // repeat_first_field; a field picture for one.
    if (c.displayedFields < 2 * c.framePictures + c.fieldPictures ||
        c.displayedFields > 2 * c.framePictures + c.fieldPictures + 4 * std::min(c.repeatFirstField, c.framePictures))
        return "displayed fields out of range";
    // A field period lasts from 1/480 s (60 frames a second, times 4 by
    // frame_rate_extension) to 1001 * 32 / 48000 s (24000/1001 over 32).
    if (c.displayedTicks < c.displayedFields * (DISPLAY_TICKS_PER_SECOND / 480) ||
        c.displayedTicks > c.displayedFields * (DISPLAY_TICKS_PER_SECOND * 1001 * 32 / 48000))
        return "displayed time out of range";
    // Each header's code takes at least three bytes of its own (00 00 01 00 00 01 00 holds two).
    if (3 * (c.pictures + c.sequenceHeaders) > size + 1)
        return "more headers than bytes";
    int64_t pictures = 0, ticks = 0;
    for (int kind = 0; kind < PICTURE_KIND_COUNT; kind++) {
        pictures += survey.kindPictures[kind];
        ticks += survey.kindTicks[kind];
    }
    if (pictures != c.pictures || ticks != c.displayedTicks)
        return "kinds do not cover the pictures";
    if (survey.segmentCount > MAX_SURVEY_SEGMENTS || (survey.segmentCount > 0) != (c.pictures > 0))
        return "segments missing";
    int64_t next = 0, offset = -1, fields = 0;
    ticks = 0;
    for (int i = 0; i < survey.segmentCount; i++) {
        const SurveySegment &segment = survey.segments[i];
        if (segment.firstPicture != next || segment.pictures <= 0)
            return "segments out of order or not adjoining";
        if (segment.fields < segment.pictures || segment.ticks < segment.fields * (DISPLAY_TICKS_PER_SECOND / 480))
            return "a segment shown for less than its pictures";
        if (segment.offset <= offset || segment.offset >= size)
            return "segment offsets out of order";
        if (i > 0 && segment.kind == survey.segments[i - 1].kind)
            return "two segments of one kind adjoin";
        if (segment.startTicks != ticks)
            return "a segment does not start where the ones before end";
        if (segment.pts < -1 || segment.pts >= int64_t{1} << 33)
            return "a time stamp out of range";
        next += segment.pictures;
        fields += segment.fields;
        ticks += segment.ticks;
        offset = segment.offset;
    }
    if (survey.segmentsNotListed < 0 ||
        (survey.segmentsNotListed == 0 &&
         (next != c.pictures || fields != c.displayedFields || ticks != c.displayedTicks)))
        return "segments do not cover the pictures";
    if (static_cast<int64_t>(log.pictures.size()) != c.pictures)
        return "the observer was not told of every picture";
    return BrokenTimecodeInvariant(log, survey);
}
