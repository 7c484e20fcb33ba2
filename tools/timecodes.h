// Matroska timestamp files (mkvmerge --timestamps, formats v1 and v2) of a
// surveyed stream's frames, from its flags alone, so that a hybrid encode's
// film plays as film and nothing drifts from one segment to the next.
#ifndef RAVLO_TOOLS_TIMECODES_H
#define RAVLO_TOOLS_TIMECODES_H

#include "survey.h"

#include <cstdint>
#include <string>
#include <vector>

// What the rule needs of a coded picture.
struct CodedPicture {
    bool field;  // a field picture
    bool b;      // picture_coding_type B
    int64_t ticks;
};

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

// The ranges of the stream's frames, in order, covering each frame once
// (timecodes.cpp states the rule).
std::vector<TimecodeRange> TimecodeRanges(const std::vector<CodedPicture> &pictures, const SurveyRecord &survey);

// The file's text: "# timestamp format v1" with an "assume" line and a range
// a line ("first,last,rate"), or "# timestamp format v2" and a frame's time
// a line, in milliseconds to the nanosecond.
std::string TimecodeFileText(const std::vector<TimecodeRange> &ranges, int version);

// Frame i's time, to the nearest nanosecond.
int64_t FrameNanoseconds(const TimecodeRange &range, int64_t i);

#endif
