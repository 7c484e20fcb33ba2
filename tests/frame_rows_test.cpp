// The frames file's rows on pictures and segments laid out by hand, in
// ticks of a field period F of 29.97 video. Display order shows a B frame as
// it comes and holds each I or P frame back until the next; a pair of field
// pictures is one frame, its second field shown after its first.
#include "fixture.h"
#include "frame_rows.h"
#include "output/frames.h"
#include "survey.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const int64_t F = DISPLAY_TICKS_PER_SECOND * 1001 / 60000;
const int32_t TOP = 1, BOTTOM = 2;  // picture_structure of a field picture

struct Shown {
    int64_t frame, startTicks;
    int32_t kind, segment;
};

SurveyPicture Picture(int64_t index, char type, int32_t structure, int32_t fields, bool tff = false, bool rff = false)
{
    SurveyPicture made{};
    made.index = index;
    made.offset = 1000 * index;
    made.picture_coding_type = type == 'I' ? 1 : type == 'P' ? 2 : 3;
    made.picture_structure = structure;
    made.top_field_first = tff;
    made.repeat_first_field = rff;
    made.progressive_frame = structure == FRAME_PICTURE;
    made.fields = fields;
    made.ticks = fields * F;
    made.pts = -1;
    return made;
}

SurveySegment Segment(int32_t kind, int64_t first, int64_t pictures)
{
    SurveySegment made{};
    made.kind = kind;
    made.firstPicture = first;
    made.pictures = pictures;
    return made;
}

TEST(FrameRows, PlacesAndSegmentsOfHandMadeStreams)
{
    const struct {
        const char *name;
        std::vector<SurveyPicture> pictures;  // coding order
        std::vector<SurveySegment> segments;
        std::vector<Shown> rows;
    } cases[] = {
        // 3:2 in display order, I0 B2 B3 P1 P4 of 3, 2, 3, 2, 3 fields.
        {"3:2 with B pictures",
         {Picture(0, 'I', FRAME_PICTURE, 3, true, true), Picture(1, 'P', FRAME_PICTURE, 2),
          Picture(2, 'B', FRAME_PICTURE, 2, false, false), Picture(3, 'B', FRAME_PICTURE, 3, false, true),
          Picture(4, 'P', FRAME_PICTURE, 3, true, true)},
         {Segment(KIND_SOFT_PULLDOWN, 0, 5)},
         {{0, 0, KIND_SOFT_PULLDOWN, 1},
          {3, 8 * F, KIND_SOFT_PULLDOWN, 1},
          {1, 3 * F, KIND_SOFT_PULLDOWN, 1},
          {2, 5 * F, KIND_SOFT_PULLDOWN, 1},
          {4, 10 * F, KIND_SOFT_PULLDOWN, 1}}},
        // An I/P pair of fields, a P frame, a B pair of fields, and a field
        // alone before a frame: shown as pair, B pair, P, lone field, P.
        {"field pictures",
         {Picture(0, 'I', TOP, 1), Picture(1, 'P', BOTTOM, 1), Picture(2, 'P', FRAME_PICTURE, 2),
          Picture(3, 'B', TOP, 1), Picture(4, 'B', BOTTOM, 1), Picture(5, 'I', TOP, 1),
          Picture(6, 'P', FRAME_PICTURE, 2)},
         {Segment(KIND_INTERLACED, 0, 7)},
         {{0, 0, KIND_INTERLACED, 1},
          {0, F, KIND_INTERLACED, 1},
          {2, 4 * F, KIND_INTERLACED, 1},
          {1, 2 * F, KIND_INTERLACED, 1},
          {1, 3 * F, KIND_INTERLACED, 1},
          {3, 6 * F, KIND_INTERLACED, 1},
          {4, 7 * F, KIND_INTERLACED, 1}}},
        // Each picture in the segment that lists it; past the listed ones,
        // in none.
        {"segment change",
         {Picture(0, 'I', FRAME_PICTURE, 2), Picture(1, 'P', FRAME_PICTURE, 2), Picture(2, 'P', FRAME_PICTURE, 3),
          Picture(3, 'P', FRAME_PICTURE, 2)},
         {Segment(KIND_PROGRESSIVE, 0, 2), Segment(KIND_SOFT_PULLDOWN, 2, 1)},
         {{0, 0, KIND_PROGRESSIVE, 1},
          {1, 2 * F, KIND_PROGRESSIVE, 1},
          {2, 4 * F, KIND_SOFT_PULLDOWN, 2},
          {3, 7 * F, -1, 0}}},
    };
    for (const auto &c : cases) {
        static SurveyRecord survey;
        survey = SurveyRecord{};
        survey.segmentCount = static_cast<int32_t>(c.segments.size());
        std::copy(c.segments.begin(), c.segments.end(), survey.segments);
        const std::vector<FrameRow> rows = FrameRows(c.pictures, survey);
        ASSERT_EQ(rows.size(), c.rows.size()) << c.name;
        for (size_t i = 0; i < rows.size(); i++) {
            const std::string where = std::string(c.name) + ", picture " + std::to_string(i);
            EXPECT_EQ(rows[i].picture.index, static_cast<int64_t>(i)) << where;
            EXPECT_EQ(rows[i].place.frame, c.rows[i].frame) << where;
            EXPECT_EQ(rows[i].place.startTicks, c.rows[i].startTicks) << where;
            EXPECT_EQ(rows[i].kind, c.rows[i].kind) << where;
            EXPECT_EQ(rows[i].segment, c.rows[i].segment) << where;
        }
    }
}

// A line's fields: times in seconds to the nanosecond (3F is 0.05005 s, a
// PTS of 900,900 is 10.01 s), empty where there is nothing to say.
TEST(FrameRows, LineText)
{
    FrameRow row{Picture(7, 'B', BOTTOM, 1, true, false), {5, 3 * F}, KIND_INTERLACED, 2};
    row.picture.pts = 900900;
    EXPECT_EQ(FrameLine(row), "7\t5\t7000\tB\tbottom\t1\t0\t0\t1\t0.050050000\t10.010000000\tinterlaced\t2\n");
    row.picture.pts = -1;
    row.picture.repeat_first_field = true;
    row.segment = 0;
    row.kind = -1;
    EXPECT_EQ(FrameLine(row), "7\t5\t7000\tB\tbottom\t1\t1\t0\t1\t0.050050000\t\t\t\n");
}

// The file written as the pictures come, through its spills, is the rows'
// text; a stream set aside (pictures from index 0 again) leaves nothing in it.
TEST(FrameRows, FileOfAStreamAfterOneSetAside)
{
    const std::vector<SurveyPicture> setAside = {Picture(0, 'I', FRAME_PICTURE, 2), Picture(1, 'P', FRAME_PICTURE, 2),
                                                 Picture(2, 'B', FRAME_PICTURE, 2)};
    const std::vector<SurveyPicture> followed = {Picture(0, 'I', FRAME_PICTURE, 3), Picture(1, 'P', FRAME_PICTURE, 2),
                                                 Picture(2, 'B', FRAME_PICTURE, 3), Picture(3, 'B', FRAME_PICTURE, 2)};
    static SurveyRecord survey;
    survey = SurveyRecord{};
    survey.segmentCount = 1;
    survey.segments[0] = Segment(KIND_SOFT_PULLDOWN, 0, 4);
    std::string expected = FRAMES_HEADER;
    for (const FrameRow &row : FrameRows(followed, survey))
        expected += FrameLine(row);
    const TempFile file(Bytes{});
    {
        FramesFile frames(file.path());
        const SurveyObserver observer = frames.Observer();
        for (const auto *pictures : {&setAside, &followed})
            for (const SurveyPicture &p : *pictures)
                observer.picture(observer.context, p);
        ASSERT_EQ(frames.Write(survey), 0);
    }
    std::ifstream written(file.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, expected);
}

}  // namespace
