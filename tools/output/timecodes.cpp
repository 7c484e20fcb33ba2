// The timestamp rule, in one place.
//
// Frames and display order are survey/frame_rows.h's. A frame's displayed
// time is its pictures' (survey.h).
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
#include "output/timecodes.h"

#include "output/partial_file.h"
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <iterator>
#include <utility>

namespace {

void LogPicture(void *context, const SurveyPicture &picture)
{
    // The survey set aside the pictures before (survey.h).
    if (picture.index == 0)
        static_cast<PictureLog *>(context)->pictures.clear();
    static_cast<PictureLog *>(context)->pictures.push_back(CodedPictureOf(picture));
}

double Rate(const TimecodeRange &range)
{
    return static_cast<double>(range.frames) * DISPLAY_TICKS_PER_SECOND / static_cast<double>(range.ticks);
}

}  // namespace

SurveyObserver PictureLogObserver(PictureLog &log)
{
    return {LogPicture, &log};
}

void DisplayOrder::Add(const CodedPicture &picture)
{
    const FramePlacer::Placed placed = placer_.Add(picture);
    if (placed.anchorPlaced)
        Place(placed.anchor);
    if (placed.told == PLACE_NOW)
        Place(placed.place);
    ticks_ += picture.ticks;
}

void DisplayOrder::Place(const DisplayPlace &place)
{
    // A B frame's second field is placed within its frame.
    if (place.frame < framesPlaced_)
        return;
    if (framesPlaced_ > 0)
        shown_(place.startTicks - lastStart_);
    framesPlaced_ = place.frame + 1;
    lastStart_ = place.startTicks;
}

void DisplayOrder::End()
{
    DisplayPlace last;
    if (placer_.End(last))
        Place(last);
    if (framesPlaced_ > 0)
        shown_(ticks_ - lastStart_);
    *this = DisplayOrder(std::move(shown_));
}

void TimecodeRanger::Add(int64_t ticks)
{
    const int64_t frame = frames_++, own = end_;
    end_ += ticks;
    while (reached_ + 1 < survey_.segmentCount && survey_.segments[reached_ + 1].startTicks <= own)
        reached_++;
    const SurveySegment &at = survey_.segments[reached_];
    const int32_t segment =
        reached_ < survey_.segmentCount && at.startTicks <= own && own < at.startTicks + at.ticks ? reached_ : -1;
    const bool first = segment >= 0 && segment != latestSegment_;
    latestSegment_ = segment;
    if (waitingFrames_ > 0 && waitingFilm_ && !first && segment >= 0) {
        waitingFrames_++;
        return;
    }
    const int64_t timestamp = first ? at.startTicks : own;
    if (waitingFrames_ > 0)
        Close(timestamp);
    waitingFirst_ = frame;
    waitingFrames_ = 1;
    waitingStart_ = timestamp;
    waitingFilm_ = segment >= 0 && at.kind == KIND_SOFT_PULLDOWN;
}

void TimecodeRanger::Close(int64_t nextTimestamp)
{
    const int64_t ticks = nextTimestamp - waitingStart_;
    if (waitingFilm_)
        Open({waitingFirst_, waitingFrames_, waitingStart_, ticks}, false);
    else if (opened_ && openEven_ && open_.ticks == open_.frames * ticks) {
        open_.frames++;
        open_.ticks += ticks;
    } else {
        Open({waitingFirst_, 1, waitingStart_, ticks}, true);
    }
    waitingFrames_ = 0;
}

void TimecodeRanger::Open(const TimecodeRange &range, bool even)
{
    if (opened_)
        ranged_(open_);
    open_ = range;
    opened_ = true;
    openEven_ = even;
}

void TimecodeRanger::End()
{
    if (waitingFrames_ > 0)
        Close(end_);
    if (opened_)
        ranged_(open_);
    opened_ = false;
}

void TimecodeText::Write(const char *line)
{
    write_(line, std::strlen(line));
}

void TimecodeText::Begin(double assumedRate)
{
    begun_ = true;
    Write(version_ == 1 ? "# timestamp format v1\n" : "# timestamp format v2\n");
    if (version_ != 1)
        return;
    // Every frame is in a range: the assumed rate is the first's.
    char line[48];
    std::snprintf(line, sizeof line, "assume %.12g\n", assumedRate);
    Write(line);
}

void TimecodeText::Add(const TimecodeRange &range)
{
    if (!begun_)
        Begin(Rate(range));
    char line[96];
    if (version_ == 1) {
        std::snprintf(line, sizeof line, "%" PRId64 ",%" PRId64 ",%.12g\n", range.firstFrame,
                      range.firstFrame + range.frames - 1, Rate(range));
        Write(line);
        return;
    }
    for (int64_t i = 0; i < range.frames; i++) {
        const int64_t nanoseconds = FrameNanoseconds(range, i);
        std::snprintf(line, sizeof line, "%" PRId64 ".%06" PRId64 "\n", nanoseconds / 1000000, nanoseconds % 1000000);
        Write(line);
    }
}

void TimecodeText::End()
{
    if (!begun_)
        Begin(30000.0 / 1001);
}

std::vector<TimecodeRange> TimecodeRanges(const std::vector<CodedPicture> &pictures, const SurveyRecord &survey)
{
    std::vector<TimecodeRange> ranges;
    TimecodeRanger ranger(survey, [&](const TimecodeRange &range) { ranges.push_back(range); });
    DisplayOrder display([&](int64_t ticks) { ranger.Add(ticks); });
    for (const CodedPicture &picture : pictures)
        display.Add(picture);
    display.End();
    ranger.End();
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
    std::string text;
    TimecodeText writer(version, [&](const char *line, size_t size) { text.append(line, size); });
    for (const TimecodeRange &range : ranges)
        writer.Add(range);
    writer.End();
    return text;
}

TimecodeFile::TimecodeFile(std::filesystem::path path)
    : path_(std::move(path)), display_([this](int64_t ticks) { Shown(ticks); })
{
    std::filesystem::path spill = path_;
    spill += ".frames.tmp";
    frames_ = CreateScratch(spill);
    if (!frames_)
        error_ = errno;
}

TimecodeFile::~TimecodeFile()
{
    if (frames_)
        std::fclose(frames_);
}

SurveyObserver TimecodeFile::Observer()
{
    return {[](void *context, const SurveyPicture &picture) { static_cast<TimecodeFile *>(context)->Add(picture); },
            this};
}

void TimecodeFile::Add(const SurveyPicture &picture)
{
    // The survey set aside the pictures before (survey.h): their runs are
    // written over.
    if (picture.index == 0 && pictures_ > 0) {
        display_ = DisplayOrder([this](int64_t ticks) { Shown(ticks); });
        run_ = {0, 0};
        runsSpilled_ = 0;
        if (!error_ && std::fseek(frames_, 0, SEEK_SET) != 0)
            error_ = WriteError();
    }
    pictures_++;
    display_.Add(CodedPictureOf(picture));
}

void TimecodeFile::Shown(int64_t ticks)
{
    if (run_.frames > 0 && run_.ticks == ticks) {
        run_.frames++;
        return;
    }
    Spill();
    run_ = {ticks, 1};
}

void TimecodeFile::Spill()
{
    errno = 0;
    if (run_.frames > 0 && !error_) {
        if (std::fwrite(&run_, sizeof run_, 1, frames_) == 1)
            runsSpilled_++;
        else
            error_ = WriteError();
    }
    run_ = {0, 0};
}

int TimecodeFile::Write(const SurveyRecord &survey, int version)
{
    display_.End();
    Spill();
    errno = 0;
    if (!error_ && std::fflush(frames_) != 0)
        error_ = WriteError();
    if (error_)
        return error_;
    std::rewind(frames_);
    PartialFile file(path_);
    if ((error_ = file.Open()) != 0)
        return error_;
    TimecodeText text(version, [&file](const char *line, size_t size) { file.Write(line, size); });
    TimecodeRanger ranger(survey, [&text](const TimecodeRange &range) { text.Add(range); });
    error_ = ReadSpilled<Run, 4096>(frames_, runsSpilled_, [&ranger](const Run &run) {
        for (int64_t frame = 0; frame < run.frames; frame++)
            ranger.Add(run.ticks);
        return true;
    });
    ranger.End();
    text.End();
    if (!error_)
        error_ = file.Finish();
    return error_;
}
