// An independent statement of the survey's rules, over a whole list of
// pictures at once, for comparing against the core's one-pass form: how long
// each picture is shown, what kind it is, and the segments.
#ifndef RAVLO_TESTS_SURVEY_MODEL_H
#define RAVLO_TESTS_SURVEY_MODEL_H

#include <cstdint>
#include <vector>

// The sequence header and extension a picture follows, as far as its time goes.
struct ModelSequence {
    int frame_rate_code;  // 1 to 8 name rates; any other is reserved
    int frame_rate_extension_n;
    int frame_rate_extension_d;
    bool progressive_sequence;
};

const ModelSequence MODEL_NTSC = {4, 0, 0, false};

// A picture's header flags.
struct ModelPicture {
    bool field;  // a field picture, not a frame
    bool progressive_frame;
    bool repeat_first_field;
    bool top_field_first;
    ModelSequence sequence;
};

// A time in seconds, exactly.
struct ModelTime {
    int64_t numerator = 0, denominator = 1;
    ModelTime &operator+=(const ModelTime &other);
    bool operator<(const ModelTime &other) const;
    bool operator==(const ModelTime &other) const;
};

struct ModelSegment {
    int kind;  // as PictureKind: 0 soft pulldown, 1 progressive, 2 interlaced
    int64_t firstPicture;
    int64_t pictures;
    bool operator==(const ModelSegment &other) const
    {
        return kind == other.kind && firstPicture == other.firstPicture && pictures == other.pictures;
    }
};

// Whether the picture is interlaced, and whether it repeats a field or frame.
bool ModelInterlaced(const ModelPicture &picture);
bool ModelRepeats(const ModelPicture &picture);

// How many field periods of its sequence the picture is shown for, and for
// how long.
int ModelFieldPeriods(const ModelPicture &picture);
ModelTime ModelDisplayedTime(const ModelPicture &picture);

// The kind of each picture.
std::vector<int> ModelKinds(const std::vector<ModelPicture> &pictures);

// The segments, every one listed, runs shown for less than a second merged
// as the rule says.
std::vector<ModelSegment> ModelSegments(const std::vector<ModelPicture> &pictures);

#endif
