// A line per coded picture for frameservers, which decide frame by frame
// (decimate film, keep video, time each frame): the picture's flags, where
// its frame stands in display order and when it is shown, and the segment
// that holds it. Built in two steps so that a stream of any length needs a
// few values of memory: each picture's place as the survey meets it, then
// the rows once the segments are final.
#ifndef RAVLO_SURVEY_FRAME_ROWS_H
#define RAVLO_SURVEY_FRAME_ROWS_H

#include "survey.h"

#include <cstdint>
#include <vector>

// Frames and display order, for the frame rows and the timestamps alike: a
// field picture and the field picture after it in coding order are one
// frame, any other picture a frame of its own; a frame is a B frame when its
// first picture is a B picture. Display order is the decoder's output order:
// a B frame is shown as it is decoded, any other frame (an anchor) when the
// next anchor is decoded, or at the end.

// What display order needs of a coded picture.
struct CodedPicture {
    bool field;  // a field picture
    bool b;      // picture_coding_type B
    int64_t ticks;
};

CodedPicture CodedPictureOf(const SurveyPicture &picture);

struct DisplayPlace {
    int64_t frame;       // its frame's index in display order, from 0
    int64_t startTicks;  // displayed time before it: a second field's starts after its first field
};

// When a picture's place is known.
enum PlaceTold : int32_t {
    PLACE_NOW = 0,
    PLACE_AT_NEXT_ANCHOR,     // an anchor's first picture: told when the next anchor is met, or at the end
    PLACE_AFTER_FIRST_FIELD,  // an anchor's second field picture: its first field's place and time
};

// Pictures in coding order in; each one's place, or when it comes, out.
class FramePlacer {
public:
    struct Placed {
        int32_t told;        // PlaceTold
        DisplayPlace place;  // PLACE_NOW
        bool anchorPlaced;   // the picture ends the wait of the anchor before it
        DisplayPlace anchor;
    };
    Placed Add(const CodedPicture &picture);
    // The waiting anchor's place, if any.
    bool End(DisplayPlace &anchor);

private:
    int64_t frames_ = 0;  // frames begun, in coding order
    int64_t ticks_ = 0;   // displayed time of the pictures so far
    bool holding_ = false;
    int64_t heldTicks_ = 0;  // the waiting anchor's displayed time
    bool pairing_ = false;   // the latest picture is a field picture without its pair
    bool pairingB_ = false;
    DisplayPlace pairingPlace_{};
    int64_t pairingTicks_ = 0;
};

struct FrameRow {
    SurveyPicture picture;
    DisplayPlace place;
    int32_t kind;     // PictureKind of its segment; -1 past the listed segments
    int32_t segment;  // its listed segment, from 1; 0 past them
};

// Rows in coding order from the pictures and their places (an anchor's
// first picture given the place told later), once the survey's segments
// are final.
class FrameRowMaker {
public:
    explicit FrameRowMaker(const SurveyRecord &survey) : survey_(survey) {}
    FrameRow Row(const SurveyPicture &picture, int32_t told, const DisplayPlace &place);

private:
    const SurveyRecord &survey_;
    int32_t segment_ = 0;  // the listed segment the latest picture reached
    FrameRow previous_{};
};

// The rows of a whole stream's pictures, in memory.
std::vector<FrameRow> FrameRows(const std::vector<SurveyPicture> &pictures, const SurveyRecord &survey);

#endif
