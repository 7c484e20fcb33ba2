#include "survey_model.h"

#include <algorithm>
#include <numeric>

namespace {

// Two repeats this far apart, all frames between them progressive, are one
// cadence: 24 + 1 at 25 fps repeats every 12th frame, and reordering for B
// pictures moves a frame by up to 3. The end of a cadence counts from its
// last repeat the same way.
const int64_t CADENCE_DISTANCE = 15;

ModelTime Reduced(int64_t numerator, int64_t denominator)
{
    const int64_t divisor = std::gcd(numerator, denominator);
    return {numerator / divisor, denominator / divisor};
}

// Frames a second, as a fraction: the code's rate, times n + 1 over d + 1.
ModelTime FrameRate(const ModelSequence &sequence)
{
    ModelTime rate;
    switch (sequence.frame_rate_code) {
    case 1:
        rate = {24000, 1001};
        break;
    case 2:
        rate = {24, 1};
        break;
    case 3:
        rate = {25, 1};
        break;
    case 5:
        rate = {30, 1};
        break;
    case 6:
        rate = {50, 1};
        break;
    case 7:
        rate = {60000, 1001};
        break;
    case 8:
        rate = {60, 1};
        break;
    default:  // 4, and the forbidden and reserved codes
        rate = {30000, 1001};
    }
    return Reduced(rate.numerator * (sequence.frame_rate_extension_n + 1),
                   rate.denominator * (sequence.frame_rate_extension_d + 1));
}

}  // namespace

ModelTime &ModelTime::operator+=(const ModelTime &other)
{
    *this = Reduced(numerator * other.denominator + other.numerator * denominator, denominator * other.denominator);
    return *this;
}

bool ModelTime::operator<(const ModelTime &other) const
{
    return numerator * other.denominator < other.numerator * denominator;
}

bool ModelTime::operator==(const ModelTime &other) const
{
    return numerator * other.denominator == other.numerator * denominator;
}

bool ModelInterlaced(const ModelPicture &picture)
{
    return picture.field || !picture.progressive_frame;
}

bool ModelRepeats(const ModelPicture &picture)
{
    return !picture.field && picture.repeat_first_field;
}

int ModelFieldPeriods(const ModelPicture &picture)
{
    if (picture.field)
        return 1;
    if (!picture.repeat_first_field)
        return 2;
    // A progressive sequence repeats whole frames: one more, or two more
    // when the top field comes first.
    if (picture.sequence.progressive_sequence)
        return 2 * (picture.top_field_first ? 3 : 2);
    return 3;
}

ModelTime ModelDisplayedTime(const ModelPicture &picture)
{
    // A field period is half the frame period.
    const ModelTime rate = FrameRate(picture.sequence);
    return Reduced(ModelFieldPeriods(picture) * rate.denominator, 2 * rate.numerator);
}

std::vector<int> ModelKinds(const std::vector<ModelPicture> &pictures)
{
    const int64_t count = static_cast<int64_t>(pictures.size());
    std::vector<int> kinds(pictures.size(), 1);
    for (int64_t i = 0; i < count; i++) {
        if (ModelInterlaced(pictures[i])) {
            kinds[i] = 2;
            continue;
        }
        if (ModelRepeats(pictures[i])) {
            kinds[i] = 0;
            continue;
        }
        // Film when a repeat comes before i, and after i, within the
        // distance of that repeat, comes what ends its cadence: another
        // repeat, an interlaced picture, or the stream's end (as if a picture
        // stood after the last); nothing interlaced between.
        for (int64_t before = i - 1; before >= std::max<int64_t>(0, i - CADENCE_DISTANCE) && kinds[i] != 0; before--) {
            if (ModelInterlaced(pictures[before]))
                break;
            if (!ModelRepeats(pictures[before]))
                continue;
            for (int64_t after = i + 1; after <= std::min(count, before + CADENCE_DISTANCE); after++) {
                if (after == count || ModelRepeats(pictures[after]) || ModelInterlaced(pictures[after])) {
                    kinds[i] = 0;
                    break;
                }
            }
        }
    }
    return kinds;
}

std::vector<ModelSegment> ModelSegments(const std::vector<ModelPicture> &pictures)
{
    const std::vector<int> kinds = ModelKinds(pictures);
    struct Run {
        int kind;
        int64_t first, count;
        ModelTime time;
    };
    std::vector<Run> runs;
    for (size_t i = 0; i < pictures.size(); i++) {
        if (runs.empty() || runs.back().kind != kinds[i])
            runs.push_back({kinds[i], static_cast<int64_t>(i), 0, {}});
        runs.back().count++;
        runs.back().time += ModelDisplayedTime(pictures[i]);
    }
    // A short run belongs to the segment before it; a long one starts a
    // segment unless that segment is of its kind, or is the first and made
    // of short runs only, which then takes the long run's kind.
    const ModelTime second = {1, 1};
    std::vector<ModelSegment> segments;
    bool firstOnlyShort = false;
    for (const Run &run : runs) {
        const bool isShort = run.time < second;
        if (segments.empty()) {
            segments.push_back({run.kind, run.first, run.count});
            firstOnlyShort = isShort;
        } else if (segments.back().kind == run.kind || isShort) {
            segments.back().pictures += run.count;
            firstOnlyShort = firstOnlyShort && isShort;
        } else if (segments.size() == 1 && firstOnlyShort) {
            segments.back().kind = run.kind;
            segments.back().pictures += run.count;
            firstOnlyShort = false;
        } else {
            segments.push_back({run.kind, run.first, run.count});
            firstOnlyShort = false;
        }
    }
    return segments;
}
