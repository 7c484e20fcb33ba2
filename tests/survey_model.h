// An independent statement of the survey's segment rule, over a whole list of
// pictures at once, for comparing against the core's one-pass form.
#ifndef RAVLO_TESTS_SURVEY_MODEL_H
#define RAVLO_TESTS_SURVEY_MODEL_H

#include <cstdint>
#include <vector>

struct ModelPicture {
    bool interlaced;  // a field picture, or progressive_frame clear
    bool repeat;      // a frame with repeat_first_field set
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

// The kind of each picture.
std::vector<int> ModelKinds(const std::vector<ModelPicture> &pictures);

// The segments, every one listed, runs shorter than fieldsPerSecond displayed
// fields merged as the rule says.
std::vector<ModelSegment> ModelSegments(const std::vector<ModelPicture> &pictures, int fieldsPerSecond);

#endif
