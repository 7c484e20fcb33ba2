// The timestamp rule, in one place.
//
// Frames: a field picture and the field picture after it in coding order are
// one frame; any other picture is a frame of its own. Its displayed time is
// its pictures' (survey.h); it is a B frame when its first picture is a B
// picture.
// Display order is the decoder's output order: a B frame is shown as it is
// decoded; any other frame when the next non-B frame is decoded, or at the
// end.
// A frame's own time t is the displayed time of the frames shown before it.
// It belongs to the listed segment whose span [startTicks, startTicks +
// ticks) holds t; past the listed segments, to none.
// Timestamps:
//   - the first frame of each segment is at the segment's startTicks;
//   - the other frames of a soft-pulldown segment follow it evenly, its
//     frames spread over the time until the next frame's timestamp (the end
//     of the stream for the last): the segment's own rate, as its ticks
//     reach the next segment's start;
//   - every other frame is at its own time t.
// So each segment starts exactly where the flags put it, and nothing drifts
// from one to the next. A range is a soft-pulldown segment's frames, or a
// run of other frames whose timestamps are equally spaced: v1 writes each
// range as a rate, v2 each frame's timestamp.
#include "timecodes.h"

#include <cinttypes>
#include <cstdio>

namespace {

void LogPicture(void *context, const SurveyPicture &picture)
{
    // The survey set aside the pictures before (survey.h).
    if (picture.index == 0)
        static_cast<PictureLog *>(context)->pictures.clear();
    static_cast<PictureLog *>(context)->pictures.push_back(
        {picture.picture_structure != FRAME_PICTURE, picture.picture_coding_type == 3, picture.ticks});
}

struct Frame {
    bool b;
    int64_t ticks;
};

// The frames in display order.
std::vector<Frame> DisplayedFrames(const std::vector<CodedPicture> &pictures)
{
    std::vector<Frame> frames;
    Frame held{};
    bool holding = false;
    for (size_t i = 0; i < pictures.size(); i++) {
        Frame frame{pictures[i].b, pictures[i].ticks};
        if (pictures[i].field && i + 1 < pictures.size() && pictures[i + 1].field)
            frame.ticks += pictures[++i].ticks;
        if (frame.b) {
            frames.push_back(frame);
            continue;
        }
        if (holding)
            frames.push_back(held);
        held = frame;
        holding = true;
    }
    if (holding)
        frames.push_back(held);
    return frames;
}

}  // namespace

SurveyObserver PictureLogObserver(PictureLog &log)
{
    return {LogPicture, &log};
}

std::vector<TimecodeRange> TimecodeRanges(const std::vector<CodedPicture> &pictures, const SurveyRecord &survey)
{
    const std::vector<Frame> frames = DisplayedFrames(pictures);
    const int64_t count = static_cast<int64_t>(frames.size());
    // Each frame's own time and segment (-1: none), and whether it is its
    // segment's first.
    std::vector<int64_t> own(frames.size());
    std::vector<int32_t> segment(frames.size(), -1);
    int64_t end = 0;
    for (int64_t f = 0, k = 0; f < count; f++) {
        own[f] = end;
        end += frames[f].ticks;
        while (k + 1 < survey.segmentCount && survey.segments[k + 1].startTicks <= own[f])
            k++;
        const SurveySegment &at = survey.segments[k];
        if (k < survey.segmentCount && at.startTicks <= own[f] && own[f] < at.startTicks + at.ticks)
            segment[f] = static_cast<int32_t>(k);
    }
    const auto first = [&](int64_t f) { return segment[f] >= 0 && (f == 0 || segment[f - 1] != segment[f]); };
    const auto timestamp = [&](int64_t f) {
        return f == count ? end : first(f) ? survey.segments[segment[f]].startTicks : own[f];
    };
    std::vector<TimecodeRange> ranges;
    bool lastEven = false;  // the last range may take more frames at its spacing
    for (int64_t f = 0; f < count;) {
        const int64_t start = timestamp(f);
        if (segment[f] >= 0 && survey.segments[segment[f]].kind == KIND_SOFT_PULLDOWN) {
            int64_t next = f + 1;
            while (next < count && segment[next] == segment[f])
                next++;
            ranges.push_back({f, next - f, start, timestamp(next) - start});
            lastEven = false;
            f = next;
            continue;
        }
        const int64_t ticks = timestamp(f + 1) - start;
        TimecodeRange *last = ranges.empty() ? nullptr : &ranges.back();
        if (lastEven && last->ticks == last->frames * ticks) {
            last->frames++;
            last->ticks += ticks;
        } else {
            ranges.push_back({f, 1, start, ticks});
            lastEven = true;
        }
        f++;
    }
    return ranges;
}

int64_t FrameNanoseconds(const TimecodeRange &range, int64_t i)
{
    // startTicks + i * ticks / frames, with i * ticks split so that it
    // cannot overflow; a tick is 3125 / 9 ns.
    const int64_t whole = range.ticks / range.frames, part = range.ticks % range.frames;
    const int64_t ticks = range.startTicks + i * whole + i * part / range.frames;
    const int64_t ninths = ticks * 3125 + i * part % range.frames * 3125 / range.frames;
    return (ninths + 4) / 9;
}

std::string TimecodeFileText(const std::vector<TimecodeRange> &ranges, int version)
{
    char line[96];
    std::string text = version == 1 ? "# timestamp format v1\n" : "# timestamp format v2\n";
    if (version == 1) {
        // Every frame is in a range: the assumed rate is the first's.
        const auto rate = [](const TimecodeRange &range) {
            return static_cast<double>(range.frames) * DISPLAY_TICKS_PER_SECOND / static_cast<double>(range.ticks);
        };
        std::snprintf(line, sizeof line, "assume %.12g\n", ranges.empty() ? 30000.0 / 1001 : rate(ranges[0]));
        text += line;
        for (const TimecodeRange &range : ranges) {
            std::snprintf(line, sizeof line, "%" PRId64 ",%" PRId64 ",%.12g\n", range.firstFrame,
                          range.firstFrame + range.frames - 1, rate(range));
            text += line;
        }
        return text;
    }
    for (const TimecodeRange &range : ranges)
        for (int64_t i = 0; i < range.frames; i++) {
            const int64_t nanoseconds = FrameNanoseconds(range, i);
            std::snprintf(line, sizeof line, "%" PRId64 ".%06" PRId64 "\n", nanoseconds / 1000000,
                          nanoseconds % 1000000);
            text += line;
        }
    return text;
}
