// A survey's frames file (--frames): a header line, then a line per coded
// picture in coding order, its fields separated by tabs:
//   picture  its index in coding order, from 0
//   frame    its frame's index in display order (survey/frame_rows.h)
//   offset   the file offset of its 00 00 01 00
//   coding_type  I, P, B or D (another value as its number)
//   structure    frame, top or bottom (field picture; reserved 0 as 0)
//   top_field_first, repeat_first_field, progressive_frame  0 or 1
//   fields   the field periods it shows
//   start_seconds  the displayed time before it, to the nanosecond
//   pts_seconds    its PES header's time stamp, to the nanosecond; empty
//                  where it has none
//   kind     film, progressive or interlaced: its segment's
//   segment  that segment's number, from 1 (kind and segment empty past the
//            listed segments)
#ifndef RAVLO_TOOLS_FRAMES_H
#define RAVLO_TOOLS_FRAMES_H

#include "frame_rows.h"
#include "output/partial_file.h"
#include "survey.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

// The header line and a row's line, newline included.
extern const char FRAMES_HEADER[];
std::string FrameLine(const FrameRow &row);

// A survey's frames file, written beside its place and renamed into it when
// whole (output/partial_file.h). The pictures and their places wait in
// spills beside it until the survey's segments are final: memory stays the
// same whatever the stream's length.
class FramesFile {
public:
    explicit FramesFile(std::filesystem::path path);
    ~FramesFile();
    FramesFile(const FramesFile &) = delete;
    FramesFile &operator=(const FramesFile &) = delete;
    // Feeds the survey's pictures to the file.
    SurveyObserver Observer();
    // Writes the file by the survey's segments: 0, or the errno of the first
    // failure.
    int Write(const SurveyRecord &survey);

private:
    struct Spilled {
        SurveyPicture picture;
        int32_t told;  // PlaceTold
        DisplayPlace place;
    };
    void Add(const SurveyPicture &picture);
    bool Spill(std::FILE *file, const void *record, size_t size);
    void WriteRows(const SurveyRecord &survey, PartialFile &text);
    std::filesystem::path path_;
    std::FILE *pictures_ = nullptr;  // Spilled records (CreateScratch)
    std::FILE *anchors_ = nullptr;   // the anchors' places, as told
    int error_ = 0;
    FramePlacer placer_;
    int64_t picturesSpilled_ = 0;  // at the spill's start: those of pictures set aside may follow
};

// Two observers told of each picture in turn; either may be empty.
struct ObserverPair {
    SurveyObserver first, second;
    SurveyObserver Observer();
};

#endif
