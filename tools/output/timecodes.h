// Matroska timestamp files (mkvmerge --timestamps, formats v1 and v2) of a
// surveyed stream's frames, from its flags alone, so that a hybrid encode's
// film plays as film and nothing drifts from one segment to the next.
#ifndef RAVLO_TOOLS_TIMECODES_H
#define RAVLO_TOOLS_TIMECODES_H

#include "frame_rows.h"
#include "survey.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The pictures as the survey meets them: a SurveyObserver's context.
struct PictureLog {
    std::vector<CodedPicture> pictures;
};

SurveyObserver PictureLogObserver(PictureLog &log);

// Frames in display order, shown one after another: frame i of the range
// starts at startTicks + i * ticks / frames.
struct TimecodeRange {
    int64_t firstFrame;
    int64_t frames;
    int64_t startTicks;
    int64_t ticks;  // the range's frames together
};

// The rule a step at a time, each step holding a few values whatever the
// stream (timecodes.cpp states the rule).

// Coded pictures in, each frame's displayed time out in display order, as
// soon as the frame after it is placed (FramePlacer).
class DisplayOrder {
public:
    explicit DisplayOrder(std::function<void(int64_t ticks)> shown) : shown_(std::move(shown)) {}
    void Add(const CodedPicture &picture);
    void End();

private:
    void Place(const DisplayPlace &place);
    std::function<void(int64_t)> shown_;
    FramePlacer placer_;
    int64_t ticks_ = 0;         // the pictures' displayed time so far
    int64_t framesPlaced_ = 0;  // in display order
    int64_t lastStart_ = 0;     // the latest frame placed starts here
};

// Frames' displayed times in display order in, the ranges out, each once it
// is final; the survey's segments must be final.
class TimecodeRanger {
public:
    TimecodeRanger(const SurveyRecord &survey, std::function<void(const TimecodeRange &)> ranged)
        : survey_(survey), ranged_(std::move(ranged))
    {
    }
    void Add(int64_t ticks);
    void End();

private:
    void Close(int64_t nextTimestamp);
    void Open(const TimecodeRange &range, bool even);
    const SurveyRecord &survey_;
    std::function<void(const TimecodeRange &)> ranged_;
    int64_t frames_ = 0;
    int64_t end_ = 0;             // the frames' displayed time
    int32_t reached_ = 0;         // the last listed segment begun by the latest frame's time
    int32_t latestSegment_ = -1;  // the latest frame's segment; -1: none
    // Frames whose range waits for the next frame's timestamp: one frame, or
    // a soft-pulldown segment's frames so far.
    int64_t waitingFirst_ = 0, waitingFrames_ = 0, waitingStart_ = 0;
    bool waitingFilm_ = false;
    // The latest range, which frames at its spacing may still join.
    TimecodeRange open_{};
    bool opened_ = false, openEven_ = false;
};

// Ranges in, the file's text out a line at a time: "# timestamp format v1"
// with an "assume" line and a range a line ("first,last,rate"), or
// "# timestamp format v2" and a frame's time a line, in milliseconds to the
// nanosecond.
class TimecodeText {
public:
    TimecodeText(int version, std::function<void(const char *, size_t)> write)
        : version_(version), write_(std::move(write))
    {
    }
    void Add(const TimecodeRange &range);
    void End();

private:
    void Begin(double assumedRate);
    void Write(const char *line);
    int version_;
    std::function<void(const char *, size_t)> write_;
    bool begun_ = false;
};

// The ranges of the stream's frames, in order, covering each frame once.
std::vector<TimecodeRange> TimecodeRanges(const std::vector<CodedPicture> &pictures, const SurveyRecord &survey);

// The file's text, as TimecodeText writes it.
std::string TimecodeFileText(const std::vector<TimecodeRange> &ranges, int version);

// Frame i's time, to the nearest nanosecond.
int64_t FrameNanoseconds(const TimecodeRange &range, int64_t i);

// A survey's timecode file, written beside its place and renamed into it
// when whole, so that a file that cannot be finished leaves none. The
// frames' displayed times wait in a file beside it too, as runs of equal
// times, until the survey's segments are final: memory stays the same
// whatever the stream's length.
class TimecodeFile {
public:
    explicit TimecodeFile(std::filesystem::path path);
    ~TimecodeFile();
    TimecodeFile(const TimecodeFile &) = delete;
    TimecodeFile &operator=(const TimecodeFile &) = delete;
    // Feeds the survey's pictures to the file.
    SurveyObserver Observer();
    // Writes the file by the survey's segments: 0, or the errno of the first
    // failure.
    int Write(const SurveyRecord &survey, int version);

private:
    struct Run {
        int64_t ticks, frames;
    };
    void Add(const SurveyPicture &picture);
    void Shown(int64_t ticks);
    void Spill();
    std::filesystem::path path_;
    std::FILE *frames_ = nullptr;  // the runs (CreateScratch)
    int error_ = 0;
    DisplayOrder display_;
    Run run_{0, 0};
    int64_t pictures_ = 0;
    int64_t runsSpilled_ = 0;  // at the file's start: those of a stream set aside may follow
};

#endif
