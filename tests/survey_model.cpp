#include "survey_model.h"

#include <algorithm>

namespace {

// Two repeats this far apart, all frames between them progressive, are one
// cadence: 24 + 1 at 25 fps repeats every 12th frame, and reordering for B
// pictures moves a frame by up to 3.
const int64_t CADENCE_DISTANCE = 15;

int Fields(const ModelPicture &picture)
{
    return picture.repeat ? 3 : 2;
}

}  // namespace

std::vector<int> ModelKinds(const std::vector<ModelPicture> &pictures)
{
    const int64_t count = static_cast<int64_t>(pictures.size());
    std::vector<int> kinds(pictures.size(), 1);
    for (int64_t i = 0; i < count; i++) {
        if (pictures[i].interlaced) {
            kinds[i] = 2;
            continue;
        }
        // Film when a repeat at or before i and one at or after it lie within
        // the distance, with no interlaced picture from one to the other.
        for (int64_t before = i; before >= std::max<int64_t>(0, i - CADENCE_DISTANCE); before--) {
            if (pictures[before].interlaced)
                break;
            if (!pictures[before].repeat)
                continue;
            for (int64_t after = i; after < count && after <= before + CADENCE_DISTANCE; after++) {
                if (pictures[after].interlaced)
                    break;
                if (pictures[after].repeat) {
                    kinds[i] = 0;
                    break;
                }
            }
            if (kinds[i] == 0)
                break;
        }
    }
    return kinds;
}

std::vector<ModelSegment> ModelSegments(const std::vector<ModelPicture> &pictures, int fieldsPerSecond)
{
    const std::vector<int> kinds = ModelKinds(pictures);
    struct Run {
        int kind;
        int64_t first, count, fields;
    };
    std::vector<Run> runs;
    for (size_t i = 0; i < pictures.size(); i++) {
        if (runs.empty() || runs.back().kind != kinds[i])
            runs.push_back({kinds[i], static_cast<int64_t>(i), 0, 0});
        runs.back().count++;
        runs.back().fields += Fields(pictures[i]);
    }
    // A short run belongs to the segment before it; a long one starts a
    // segment unless that segment is of its kind, or is the first and made
    // of short runs only, which then takes the long run's kind.
    std::vector<ModelSegment> segments;
    bool firstOnlyShort = false;
    for (const Run &run : runs) {
        const bool isShort = run.fields < fieldsPerSecond;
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
