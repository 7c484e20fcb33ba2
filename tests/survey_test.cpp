// The survey: its segment rule against the rule's own cases and against the
// model of it, and its counts on streams built here, in each container, whole,
// split across packets, damaged and cut off.
#include "avi_file.h"
#include "check_model.h"
#include "codescan.h"
#include "fixture.h"
#include "matroska_file.h"
#include "mov_file.h"
#include "mxf_file.h"
#include "output/timecodes.h"
#include "reader_fixture.h"
#include "survey.h"
#include "survey_invariants.h"
#include "survey_model.h"
#include "transport_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

const ModelSequence PAL = {3, 0, 0, false};  // 25 frames a second

// Pictures from a pattern, in one sequence: R a repeat_first_field frame with
// top_field_first set, r one with it clear, N a progressive frame, I an
// interlaced frame, F a field picture; the pattern repeated times times.
std::vector<ModelPicture> Pictures(const std::string &pattern, int times = 1,
                                   const ModelSequence &sequence = MODEL_NTSC)
{
    std::vector<ModelPicture> pictures;
    for (int t = 0; t < times; t++)
        for (char c : pattern)
            pictures.push_back(
                {c == 'F', c == 'R' || c == 'r' || c == 'N', c == 'R' || c == 'r', c == 'R' || c == 'I', sequence});
    return pictures;
}

std::vector<ModelPicture> Join(std::initializer_list<std::vector<ModelPicture>> parts)
{
    std::vector<ModelPicture> all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

int64_t Ticks(const ModelTime &time)
{
    EXPECT_EQ(time.numerator * DISPLAY_TICKS_PER_SECOND % time.denominator, 0) << "not a whole number of ticks";
    return time.numerator * DISPLAY_TICKS_PER_SECOND / time.denominator;
}

// The core's rule, driven as the survey drives it, each picture's time the
// model's; pts[i] the time stamp of picture i (-1 past its end).
SurveyRecord Segment(const std::vector<ModelPicture> &pictures, const std::vector<int64_t> &pts = {})
{
    SurveyRecord survey{};
    SegmentState segments;
    BeginSegments(segments, survey);
    for (size_t i = 0; i < pictures.size(); i++)
        AddPictureToSegments(segments, survey, static_cast<int64_t>(i) * 100, ModelInterlaced(pictures[i]),
                             ModelRepeats(pictures[i]), ModelFieldPeriods(pictures[i]),
                             Ticks(ModelDisplayedTime(pictures[i])), i < pts.size() ? pts[i] : -1);
    EndSegments(segments, survey);
    return survey;
}

std::vector<ModelSegment> Listed(const SurveyRecord &survey)
{
    std::vector<ModelSegment> segments;
    for (int i = 0; i < survey.segmentCount; i++)
        segments.push_back({survey.segments[i].kind, survey.segments[i].firstPicture, survey.segments[i].pictures});
    return segments;
}

const int FILM = KIND_SOFT_PULLDOWN, PROGRESSIVE = KIND_PROGRESSIVE, INTERLACED = KIND_INTERLACED;

struct RuleCase {
    std::string name;
    std::vector<ModelPicture> pictures;
    std::vector<ModelSegment> expected;
    std::array<int64_t, PICTURE_KIND_COUNT> kindPictures;  // film, progressive, interlaced
};

std::vector<RuleCase> RuleCases()
{
    const ModelSequence fifteen = {5, 0, 1, false};  // 30 / 2 frames a second
    const ModelSequence hundred = {6, 1, 0, false};  // 50 * 2
    return {
        // 3:2: a repeat every second frame. Film runs from the first repeat
        // to the end, the frame after the last repeat included.
        {"3:2 cadence", Pictures("RN", 120), {{FILM, 0, 240}}, {240, 0, 0}},
        // The plain frame before the first repeat is too short to stand alone.
        {"3:2 starting on a plain frame", Pictures("NR", 120), {{FILM, 0, 240}}, {239, 1, 0}},
        // 24 + 1 at 25 fps: one repeat every 12 frames.
        {"24+1 cadence", Pictures("RNNNNNNNNNNN", 20, PAL), {{FILM, 0, 240}}, {240, 0, 0}},
        // A long progressive stretch after film stays progressive.
        {"interlaced, film, progressive",
         Join({Pictures("I", 100), Pictures("RN", 120), Pictures("N", 100)}),
         {{INTERLACED, 0, 100}, {FILM, 100, 239}, {PROGRESSIVE, 339, 101}},
         {239, 101, 100}},
        {"film, then progressive frames to the end",
         Join({Pictures("RN", 60), Pictures("N", 20)}),
         {{FILM, 0, 140}},
         {119, 21, 0}},
        // An interlaced picture ends a cadence: the frames after its last
        // repeat are film, and the repeats on either side do not join over it.
        {"film, then interlaced",
         Join({Pictures("RN", 60), Pictures("NN"), Pictures("I", 60)}),
         {{FILM, 0, 122}, {INTERLACED, 122, 60}},
         {122, 0, 60}},
        {"interlaced between two repeats",
         Join({Pictures("NNNNR"), Pictures("I", 40), Pictures("RNNNN")}),
         {{INTERLACED, 0, 50}},
         {6, 4, 40}},
        // A burst shorter than a second joins the segment before it.
        {"short interlaced burst in film",
         Join({Pictures("RN", 60), Pictures("I", 20), Pictures("RN", 60)}),
         {{FILM, 0, 260}},
         {240, 0, 20}},
        // Short by displayed time at its own rate: 20 frames at 15 fps are
        // long, 40 at 100 are short.
        {"runs at other rates",
         Join({Pictures("I", 100, PAL), Pictures("N", 20, fifteen), Pictures("I", 100, PAL), Pictures("N", 40, hundred),
               Pictures("I", 100, PAL)}),
         {{INTERLACED, 0, 100}, {PROGRESSIVE, 100, 20}, {INTERLACED, 120, 240}},
         {0, 60, 300}},
        // Short runs at the start join the first long one, which names the kind.
        {"short start", Join({Pictures("N", 10), Pictures("I", 100)}), {{INTERLACED, 0, 110}}, {0, 10, 100}},
        {"only short runs", Join({Pictures("N", 10), Pictures("I", 5)}), {{PROGRESSIVE, 0, 15}}, {0, 10, 5}},
        {"no pictures", {}, {}, {0, 0, 0}},
    };
}

TEST(SurveyRule, SegmentsTheRuleCases)
{
    for (const RuleCase &c : RuleCases()) {
        const SurveyRecord survey = Segment(c.pictures);
        EXPECT_EQ(Listed(survey), c.expected) << c.name;
        for (int kind = 0; kind < PICTURE_KIND_COUNT; kind++)
            EXPECT_EQ(survey.kindPictures[kind], c.kindPictures[kind]) << c.name << ", " << PictureKindName(kind);
        EXPECT_EQ(ModelSegments(c.pictures), c.expected) << c.name << " (model)";
        const std::vector<int> kinds = ModelKinds(c.pictures);
        for (int kind = 0; kind < PICTURE_KIND_COUNT; kind++)
            EXPECT_EQ(std::count(kinds.begin(), kinds.end(), kind), c.kindPictures[kind])
                << c.name << ", " << PictureKindName(kind) << " (model)";
    }
}

// Displayed time from the stream's start, in coding order, to each segment's
// first picture, and each segment's own, by hand: field periods of 1001/60000
// s (NTSC), 1/50 s (PAL) and at other rates; each segment's time stamp is its
// first picture's.
TEST(SurveyRule, TimesEachSegmentFromTheStart)
{
    const ModelSequence fifteen = {5, 0, 1, false}, hundred = {6, 1, 0, false}, p720 = {7, 0, 0, true};
    const ModelTime ntscField = {1001, 60000};
    const auto ntsc = [&](int64_t fields) { return ModelTime{fields * ntscField.numerator, ntscField.denominator}; };
    struct TimesCase {
        std::string name;
        std::vector<ModelPicture> pictures;
        std::vector<std::pair<ModelTime, ModelTime>> expected;  // start, duration
    };
    const std::vector<TimesCase> cases = {
        // 100 interlaced frames, 200 fields; 120 repeats and 119 plain
        // frames of film, 598; the last plain frame and 100 more, 202.
        {"interlaced, film, progressive",
         Join({Pictures("I", 100), Pictures("RN", 120), Pictures("N", 100)}),
         {{ntsc(0), ntsc(200)}, {ntsc(200), ntsc(598)}, {ntsc(798), ntsc(202)}}},
        // 4 s; 20 frames at 15 a second, 4/3 s; then 100 frames at 25, 40
        // at 100 merged into them, and 100 at 25: 8.4 s.
        {"runs at other rates",
         Join({Pictures("I", 100, PAL), Pictures("N", 20, fifteen), Pictures("I", 100, PAL), Pictures("N", 40, hundred),
               Pictures("I", 100, PAL)}),
         {{{0, 1}, {4, 1}}, {{4, 1}, {4, 3}}, {{16, 3}, {42, 5}}}},
        // 50 field pictures at 25 frames a second are 1 s.
        {"field pictures",
         Join({Pictures("FF", 25, PAL), Pictures("N", 50, PAL)}),
         {{{0, 1}, {1, 1}}, {{1, 1}, {2, 1}}}},
        // Frames shown for three and two frames of 1001/60000 s, an NTSC
        // field period each: 360; then 60 interlaced NTSC frames.
        {"720p film, then interlaced",
         Join({Pictures("Rr", 72, p720), Pictures("I", 60)}),
         {{ntsc(0), ntsc(360)}, {ntsc(360), ntsc(120)}}},
        {"a short start merged", Join({Pictures("N", 10), Pictures("I", 100)}), {{ntsc(0), ntsc(220)}}},
        {"a short burst merged",
         Join({Pictures("RN", 60), Pictures("I", 20), Pictures("RN", 60)}),
         {{ntsc(0), ntsc(640)}}},
    };
    for (const TimesCase &c : cases) {
        // Every third picture has a time stamp.
        std::vector<int64_t> pts;
        for (size_t i = 0; i < c.pictures.size(); i++)
            pts.push_back(i % 3 == 0 ? 90000 + static_cast<int64_t>(i) * 3003 : -1);
        const SurveyRecord survey = Segment(c.pictures, pts);
        ASSERT_EQ(survey.segmentCount, static_cast<int>(c.expected.size())) << c.name;
        for (int i = 0; i < survey.segmentCount; i++) {
            const SurveySegment &segment = survey.segments[i];
            EXPECT_EQ(segment.startTicks, Ticks(c.expected[i].first)) << c.name << ", segment " << i;
            EXPECT_EQ(segment.ticks, Ticks(c.expected[i].second)) << c.name << ", segment " << i;
            EXPECT_EQ(segment.pts, pts[segment.firstPicture]) << c.name << ", segment " << i;
        }
    }
}

// Repeats PULLDOWN_REPEAT_DISTANCE pictures apart are a cadence; one more
// apart, each repeat is film alone. The end of the stream and an interlaced
// picture close a cadence as a repeat would.
TEST(SurveyRule, RepeatsAtMostTheDistanceApartAreOneCadence)
{
    for (const int distance : {12, 15, 16, 30}) {
        const std::string pattern = "R" + std::string(static_cast<size_t>(distance - 1), 'N');
        const bool cadence = distance <= PULLDOWN_REPEAT_DISTANCE;
        SurveyRecord survey = Segment(Join({Pictures(pattern, 10, PAL), Pictures("R", 1, PAL)}));
        EXPECT_EQ(survey.kindPictures[FILM], cadence ? 10 * distance + 1 : 11) << distance;
        survey = Segment(Pictures(pattern, 10, PAL));
        EXPECT_EQ(survey.kindPictures[FILM], cadence ? 10 * distance : 10) << distance << ", to the end";
        survey = Segment(Join({Pictures(pattern, 10, PAL), Pictures("I", 30, PAL)}));
        EXPECT_EQ(survey.kindPictures[FILM], cadence ? 10 * distance : 10) << distance << ", to interlaced";
    }
}

TEST(SurveyRule, SharesCountEachPictureByItsOwnKind)
{
    // 10 film frames with 5 repeats: 25 field periods of 1001/60000 s; then
    // 20 interlaced frames: 40.
    const SurveyRecord survey = Segment(Join({Pictures("RN", 5), Pictures("I", 20)}));
    EXPECT_EQ(survey.kindTicks[FILM], (3 * 5 + 2 * 5) * DISPLAY_TICKS_PER_SECOND * 1001 / 60000);
    EXPECT_EQ(survey.kindTicks[PROGRESSIVE], 0);
    EXPECT_EQ(survey.kindTicks[INTERLACED], 40 * DISPLAY_TICKS_PER_SECOND * 1001 / 60000);
    EXPECT_EQ(survey.kindPictures[FILM] + survey.kindPictures[PROGRESSIVE] + survey.kindPictures[INTERLACED], 30);
}

TEST(SurveyRule, ListsAtMostTheLimitAndCountsTheRest)
{
    const SurveyRecord survey = Segment(Pictures(std::string(40, 'I') + std::string(40, 'N'), 40));
    EXPECT_EQ(survey.segmentCount, MAX_SURVEY_SEGMENTS);
    EXPECT_EQ(survey.segmentsNotListed, 80 - MAX_SURVEY_SEGMENTS);
    EXPECT_EQ(survey.segments[MAX_SURVEY_SEGMENTS - 1].firstPicture, (MAX_SURVEY_SEGMENTS - 1) * 40);
}

// Random mixtures of cadences, plain frames and interlaced bursts.
// Any sequence: a frame_rate_code of the 16, either extension, either
// progressive_sequence.
ModelSequence RandomSequence(std::mt19937 &random)
{
    return {static_cast<int>(random() % 16), static_cast<int>(random() % 4), static_cast<int>(random() % 32),
            random() % 2 == 0};
}

// Random mixtures of cadences, plain frames, interlaced bursts and field
// pictures, each part in a sequence of its own or in the one before.
std::vector<ModelPicture> RandomPictures(std::mt19937 &random, int maxParts)
{
    static const std::vector<std::string> pieces = {"RN", "RNN", "NR", "N", "I", "RNNNNNNNNNNN", "R", "Rr", "r", "FF"};
    std::vector<ModelPicture> pictures;
    ModelSequence sequence = MODEL_NTSC;
    const int parts = 1 + static_cast<int>(random() % maxParts);
    for (int p = 0; p < parts; p++) {
        if (random() % 3 == 0)
            sequence = RandomSequence(random);
        pictures = Join({pictures, Pictures(pieces[random() % pieces.size()], 1 + random() % 40, sequence)});
    }
    return pictures;
}

// The core's kinds, times and segments against the model's.
void ExpectAgreement(const SurveyRecord &survey, const std::vector<ModelPicture> &pictures, const std::string &name)
{
    const std::vector<ModelSegment> model = ModelSegments(pictures);
    if (model.size() <= static_cast<size_t>(MAX_SURVEY_SEGMENTS)) {
        EXPECT_EQ(Listed(survey), model) << name;
    }
    const std::vector<int> kinds = ModelKinds(pictures);
    ModelTime times[PICTURE_KIND_COUNT];
    for (size_t i = 0; i < pictures.size(); i++)
        times[kinds[i]] += ModelDisplayedTime(pictures[i]);
    for (int kind = 0; kind < PICTURE_KIND_COUNT; kind++) {
        EXPECT_EQ(survey.kindPictures[kind], std::count(kinds.begin(), kinds.end(), kind))
            << name << ", " << PictureKindName(kind);
        EXPECT_EQ(survey.kindTicks[kind], Ticks(times[kind])) << name << ", " << PictureKindName(kind);
    }
}

TEST(SurveyRule, AgreesWithTheModel)
{
    std::mt19937 random(15);
    for (int round = 0; round < 2000 && !HasFailure(); round++) {
        const std::vector<ModelPicture> pictures = RandomPictures(random, 12);
        ExpectAgreement(Segment(pictures), pictures, "round " + std::to_string(round));
    }
}

// The survey's scans for either of two codes, in every variant this CPU runs,
// against the model of a one-code scan: the nearer of the two. Sparse start
// code bytes, so that near misses and both codes are common, at every
// alignment and length.
// The verdict's rule (survey/verdict.cpp) on records of given runs and
// shares, each limit at its edge: a run or a share equal to its limit is
// negligible, one tick more is not.
TEST(SurveyVerdict, DecidesByTheRuleCases)
{
    const int64_t second = DISPLAY_TICKS_PER_SECOND, half = second / 2;
    struct VerdictCase {
        std::string name;
        std::array<int64_t, PICTURE_KIND_COUNT> ticks;  // film, progressive, interlaced
        std::array<int64_t, 3> longest;                 // film, video, interlaced runs
        int64_t rateChanges;
        VerdictOptions limits;
        int32_t expected;
    };
    const VerdictOptions defaults{};
    const VerdictOptions none{0, 0.0};
    const std::vector<VerdictCase> cases = {
        {"no picture", {0, 0, 0}, {0, 0, 0}, 0, defaults, VERDICT_NONE},
        {"film throughout", {100 * second, 0, 0}, {100 * second, 0, 0}, 0, defaults, VERDICT_FILM},
        {"video at both limits", {99 * second, 0, second}, {99 * second, half, half}, 0, defaults, VERDICT_FILM},
        {"a video run a tick too long",
         {99 * second, 0, second},
         {99 * second, half + 1, half + 1},
         0,
         defaults,
         VERDICT_VFR},
        {"a video share a tick too large",
         {99 * second - 1, 0, second + 1},
         {99 * second, half, half},
         0,
         defaults,
         VERDICT_VFR},
        // Progressive and interlaced runs side by side are one run of video.
        {"a video run of both kinds",
         {99 * second, half, half},
         {99 * second, half + 1, half},
         0,
         defaults,
         VERDICT_VFR},
        {"96 % film, 4 s interlaced in one run",
         {96 * second, 0, 4 * second},
         {96 * second, 4 * second, 4 * second},
         0,
         defaults,
         VERDICT_VFR},
        {"the same, within wider limits",
         {96 * second, 0, 4 * second},
         {96 * second, 4 * second, 4 * second},
         0,
         VerdictOptions{4 * second, 4.0},
         VERDICT_FILM},
        {"interlaced throughout",
         {0, 0, 100 * second},
         {0, 100 * second, 100 * second},
         0,
         defaults,
         VERDICT_INTERLACED},
        {"progressive throughout", {0, 100 * second, 0}, {0, 100 * second, 0}, 0, defaults, VERDICT_PROGRESSIVE},
        {"film at both limits in progressive",
         {second, 99 * second, 0},
         {half, 99 * second, 0},
         0,
         defaults,
         VERDICT_PROGRESSIVE},
        {"a film run a tick too long", {second, 99 * second, 0}, {half + 1, 99 * second, 0}, 0, defaults, VERDICT_VFR},
        {"a film share a tick too large",
         {second + 1, 99 * second - 1, 0},
         {half, 99 * second, 0},
         0,
         defaults,
         VERDICT_VFR},
        {"interlaced at both limits in progressive",
         {0, 99 * second, second},
         {0, 100 * second, half},
         0,
         defaults,
         VERDICT_PROGRESSIVE},
        {"an interlaced run a tick too long",
         {0, 99 * second, second},
         {0, 100 * second, half + 1},
         0,
         defaults,
         VERDICT_INTERLACED},
        {"mostly progressive, some interlaced",
         {0, 60 * second, 40 * second},
         {0, 100 * second, 20 * second},
         0,
         defaults,
         VERDICT_INTERLACED},
        {"film of two rates", {100 * second, 0, 0}, {50 * second, 0, 0}, 1, defaults, VERDICT_MIXED_RATES},
        {"no limits, film throughout", {100 * second, 0, 0}, {100 * second, 0, 0}, 0, none, VERDICT_FILM},
        {"no limits, a tick of video", {100 * second, 1, 0}, {100 * second, 1, 0}, 0, none, VERDICT_VFR},
    };
    for (const VerdictCase &c : cases) {
        SurveyRecord survey{};
        for (int kind = 0; kind < PICTURE_KIND_COUNT; kind++) {
            survey.kindTicks[kind] = c.ticks[kind];
            survey.counts.displayedTicks += c.ticks[kind];
            survey.counts.pictures += c.ticks[kind] > 0;
        }
        survey.longestRuns[KIND_SOFT_PULLDOWN].ticks = c.longest[0];
        survey.longestVideoRun.ticks = c.longest[1];
        survey.longestRuns[KIND_INTERLACED].ticks = c.longest[2];
        survey.basics.rateChanges = c.rateChanges;
        EXPECT_EQ(DecideVerdict(survey, c.limits), c.expected) << c.name;
    }
}

// The runs the verdict weighs are the rule's before merging: a burst of
// interlaced frames joined into a film segment still counts by its own
// length, and progressive and interlaced runs side by side as one.
TEST(SurveyVerdict, MeasuresRunsBeforeTheyAreMerged)
{
    const int64_t field = Ticks({1001, 60000});
    struct RunCase {
        std::string name;
        std::vector<ModelPicture> pictures;
        int64_t videoFields;  // of its longest video run
        int32_t segments;
    };
    const std::vector<RunCase> cases = {
        {"an interlaced burst in film", Join({Pictures("RN", 60), Pictures("I", 15), Pictures("RN", 60)}), 30, 1},
        {"progressive after interlaced in film",
         Join({Pictures("RN", 60), Pictures("I", 8), Pictures("N", 8), Pictures("RN", 60)}), 32, 1},
    };
    for (const RunCase &c : cases) {
        SurveyRecord survey = Segment(c.pictures);
        // The counts are the survey's own, beside the rule's.
        survey.counts.pictures = static_cast<int64_t>(c.pictures.size());
        for (int64_t ticks : survey.kindTicks)
            survey.counts.displayedTicks += ticks;
        EXPECT_EQ(survey.segmentCount, c.segments) << c.name;
        EXPECT_EQ(survey.longestVideoRun.ticks, c.videoFields * field) << c.name;
        // Shares far within their limit: the run decides.
        EXPECT_EQ(DecideVerdict(survey, VerdictOptions{c.videoFields * field, 49.0}), VERDICT_FILM) << c.name;
        EXPECT_EQ(DecideVerdict(survey, VerdictOptions{c.videoFields * field - 1, 49.0}), VERDICT_VFR) << c.name;
    }
}

// A frame's field order is its top_field_first when it is interlaced; a
// field pair's its first field's; progressive frames and second fields have
// none. A change is an interlaced frame whose order differs from the
// interlaced frame's before it.
TEST(SurveyFieldOrder, TakesEachFramesFirstField)
{
    struct Picture {
        int32_t structure;  // 1 top field, 2 bottom field, 3 frame
        bool top;
        bool progressive;
        int32_t order;
    };
    constexpr int32_t T = FIELD_ORDER_TOP, B = FIELD_ORDER_BOTTOM, N = FIELD_ORDER_NONE;
    struct OrderCase {
        std::string name;
        std::vector<Picture> pictures;
        std::vector<int64_t> changes;  // pictures where it changes
    };
    const std::vector<OrderCase> cases = {
        {"top first frames", {{3, true, false, T}, {3, true, false, T}}, {}},
        {"top, then bottom", {{3, true, false, T}, {3, false, false, B}, {3, false, false, B}}, {1}},
        {"progressive frames between", {{3, true, false, T}, {3, false, true, N}, {3, false, false, B}}, {2}},
        {"film's alternating flags", {{3, true, true, N}, {3, false, true, N}, {3, true, true, N}}, {}},
        {"field pairs", {{1, false, false, T}, {2, false, false, N}, {2, false, false, B}, {1, false, false, N}}, {2}},
        {"a field without its pair", {{1, false, false, T}, {1, false, false, T}, {2, false, false, N}}, {}},
        {"a field pair after frames", {{3, false, false, B}, {1, false, false, T}, {2, false, false, N}}, {1}},
    };
    for (const OrderCase &c : cases) {
        StreamBasics basics{};
        for (size_t i = 0; i < c.pictures.size(); i++) {
            const Picture &p = c.pictures[i];
            const PicturePlace at{static_cast<int64_t>(i), static_cast<int64_t>(i) * 100, static_cast<int64_t>(i) * 7};
            EXPECT_EQ(NoteFieldOrder(basics, p.structure, p.top, p.progressive, at), p.order) << c.name << " " << i;
        }
        std::vector<int64_t> changes;
        for (int i = 0; i < basics.fieldOrderChangeCount; i++) {
            changes.push_back(basics.fieldOrderChanges[i].at.picture);
            EXPECT_EQ(basics.fieldOrderChanges[i].at.startTicks, changes.back() * 7) << c.name;
        }
        EXPECT_EQ(changes, c.changes) << c.name;
    }
}

// Segments count their interlaced frames by field order and the changes
// between them, across the runs merged into them.
TEST(SurveyFieldOrder, EachSegmentCountsItsOwn)
{
    const int64_t field = Ticks({1001, 60000});
    SurveyRecord survey{};
    SegmentState segments;
    BeginSegments(segments, survey);
    const auto add = [&](int count, bool interlaced, bool repeat, int32_t order) {
        for (int i = 0; i < count; i++)
            AddPictureToSegments(segments, survey, 0, interlaced, repeat, 2, 2 * field, -1, order);
    };
    add(60, true, false, FIELD_ORDER_TOP);     // 2 s interlaced, top first
    add(60, true, false, FIELD_ORDER_BOTTOM);  // 2 s, bottom first: the same segment
    add(10, true, false, FIELD_ORDER_TOP);     // and a short run of top first
    for (int i = 0; i < 60; i++)               // film, then bottom first again
        add(1, false, i % 2 == 0, FIELD_ORDER_NONE);
    add(60, true, false, FIELD_ORDER_BOTTOM);
    EndSegments(segments, survey);
    ASSERT_EQ(survey.segmentCount, 3);
    const SurveySegment &both = survey.segments[0], &film = survey.segments[1], &bottom = survey.segments[2];
    EXPECT_EQ(both.topFirst, 70);
    EXPECT_EQ(both.bottomFirst, 60);
    EXPECT_EQ(both.fieldOrderChanges, 2);
    EXPECT_EQ(film.topFirst + film.bottomFirst + film.fieldOrderChanges, 0);
    EXPECT_EQ(bottom.bottomFirst, 60);
    EXPECT_EQ(bottom.topFirst + bottom.fieldOrderChanges, 0);
}

// The first sequence is listed, then each that differs from the one before;
// a change of rate is counted apart, and past the list's end changes are
// counted.
TEST(SurveyBasics, ListsTheSequencesWhereTheyChange)
{
    const SequenceValues ntsc{720, 480, 2, 4, 0, 0, 24500, 0x48, 1};
    SequenceValues smaller = ntsc, pal = ntsc, rate422 = ntsc;
    smaller.horizontal_size = 352;
    pal.frame_rate_code = 3;
    rate422.chroma_format = 2;
    StreamBasics basics{};
    int64_t picture = 0;
    for (const SequenceValues &values : {ntsc, ntsc, smaller, smaller, ntsc, pal, pal, rate422})
        NoteSequence(basics, values, PicturePlace{picture++, 0, 0});
    ASSERT_EQ(basics.sequenceChangeCount, 5);
    const int64_t at[] = {0, 2, 4, 5, 7};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(basics.sequenceChanges[i].at.picture, at[i]) << i;
    EXPECT_EQ(basics.sequenceChanges[1].values.horizontal_size, 352);
    EXPECT_EQ(basics.rateChanges, 2);  // to 25 and back from it
    for (int i = 0; i < 2 * MAX_SEQUENCE_CHANGES; i++)
        NoteSequence(basics, i % 2 ? ntsc : smaller, PicturePlace{picture++, 0, 0});
    EXPECT_EQ(basics.sequenceChangeCount, MAX_SEQUENCE_CHANGES);
    EXPECT_EQ(basics.sequenceChangesNotListed, 5 + 2 * MAX_SEQUENCE_CHANGES - MAX_SEQUENCE_CHANGES);
    EXPECT_EQ(basics.rateChanges, 2);
}

TEST(SurveyScan, PairScannersFindTheNearerCode)
{
    std::mt19937 random(2);
    const uint8_t alphabet[] = {0x00, 0x00, 0x00, 0x01, 0x01, 0xB3, 0x00, 0x5A, 0xB5};
    Bytes bytes(700);
    for (int round = 0; round < 300; round++) {
        for (uint8_t &b : bytes)
            b = alphabet[random() % sizeof alphabet];
        const int32_t from = 3 + static_cast<int32_t>(random() % 80);
        const int32_t end = from + static_cast<int32_t>(random() % (bytes.size() - from));
        const int32_t expected = std::min(ModelCodeEnd(bytes.data(), from, end, 0x00000100),
                                          ModelCodeEnd(bytes.data(), from, end, 0x000001B3));
        for (int i = 0; i < CODE_SCANNER_COUNT; i++) {
            if (!CODE_SCANNERS[i].isSupported())
                continue;
            ASSERT_EQ(CODE_SCANNERS[i].scanPair(bytes.data(), from, end, 0x00000100, 0x000001B3), expected)
                << CODE_SCANNERS[i].name << ", round " << round;
            ASSERT_EQ(CODE_SCANNERS[i].scanPairStrict(bytes.data(), from, end, 0x00000100, 0x000001B3), expected)
                << CODE_SCANNERS[i].name << " strict, round " << round;
        }
    }
}

// Streams built here: each picture a header, a coding extension (MPEG-2) and
// a slice, a sequence header before every fifteenth.
struct Flags {
    bool repeat_first_field, progressive_frame, top_field_first;
    int picture_structure;  // 3 frame, 1 or 2 a field
    int picture_coding_type;
};

Bytes Picture(const Flags &f, bool mpeg2, size_t sliceBytes = 300)
{
    const Bytes header = StartCode(0x00, {0x00, static_cast<uint8_t>(f.picture_coding_type << 3 | 0x07), 0xFF, 0xF8});
    const uint8_t flags = static_cast<uint8_t>((f.top_field_first ? 0x80 : 0) | 0x40 |
                                               (f.repeat_first_field ? 0x02 : 0) | (f.progressive_frame ? 0x01 : 0));
    const Bytes extension = StartCode(0xB5, {0x8F, 0xFF, static_cast<uint8_t>(0xF0 | f.picture_structure), flags,
                                             static_cast<uint8_t>(f.progressive_frame ? 0x80 : 0x00)});
    const Bytes slice = StartCode(0x01, Bytes(sliceBytes, 0x5A));
    return mpeg2 ? Concat({header, extension, slice}) : Concat({header, slice});
}

// A sequence extension with progressive_sequence and frame_rate_extension.
Bytes SequenceExtension(bool progressive_sequence, int frame_rate_extension_n = 0, int frame_rate_extension_d = 0)
{
    return StartCode(0xB5, {0x14, static_cast<uint8_t>(0x82 | (progressive_sequence ? 0x08 : 0)), 0x00, 0x01, 0x00,
                            static_cast<uint8_t>(frame_rate_extension_n << 5 | frame_rate_extension_d)});
}

struct Built {
    Bytes data;
    SurveyCounts counts{};
};

Built ElementaryStream(const std::vector<Flags> &pictures, bool mpeg2 = true, size_t sliceBytes = 300)
{
    Built built;
    for (size_t i = 0; i < pictures.size(); i++) {
        const Flags &f = pictures[i];
        if (i % 15 == 0) {
            built.data = Concat({built.data, SequenceHeader(), mpeg2 ? SequenceExtension(false) : Bytes{}});
            built.counts.sequenceHeaders++;
            built.counts.sequenceExtensions += mpeg2;
        }
        const Bytes picture = Picture(f, mpeg2, sliceBytes);
        built.data.insert(built.data.end(), picture.begin(), picture.end());
        SurveyCounts &c = built.counts;
        c.pictures++;
        const bool frame = !mpeg2 || f.picture_structure == 3;
        (frame ? c.framePictures : c.fieldPictures)++;
        c.pictureCodingExtensions += mpeg2;
        c.repeatFirstField += mpeg2 && f.repeat_first_field;
        c.progressiveFrame += mpeg2 && f.progressive_frame;
        c.topFieldFirst += mpeg2 && f.top_field_first;
        (f.picture_coding_type == 1 ? c.iPictures : f.picture_coding_type == 2 ? c.pPictures : c.bPictures)++;
        c.displayedFields += frame ? 2 + (mpeg2 && f.repeat_first_field) : 1;
    }
    // 29.97 frames a second: a field period is 1001/60000 s.
    built.counts.displayedTicks = built.counts.displayedFields * DISPLAY_TICKS_PER_SECOND * 1001 / 60000;
    return built;
}

// A stream of the pictures, each sequence header written where the sequence
// changes and before every fifteenth picture, as the sequence asks.
Bytes TimedStream(const std::vector<ModelPicture> &pictures)
{
    Bytes data;
    for (size_t i = 0; i < pictures.size(); i++) {
        const ModelPicture &p = pictures[i];
        const ModelSequence &s = p.sequence;
        const ModelSequence &before = pictures[i > 0 ? i - 1 : 0].sequence;
        if (i % 15 == 0 || s.frame_rate_code != before.frame_rate_code ||
            s.frame_rate_extension_n != before.frame_rate_extension_n ||
            s.frame_rate_extension_d != before.frame_rate_extension_d ||
            s.progressive_sequence != before.progressive_sequence) {
            const Bytes header = StartCode(
                0xB3, {0x2D, 0x01, 0xE0, static_cast<uint8_t>(0x20 | s.frame_rate_code), 0xFF, 0xFF, 0xE0, 0x70});
            data =
                Concat({data, header,
                        SequenceExtension(s.progressive_sequence, s.frame_rate_extension_n, s.frame_rate_extension_d)});
        }
        const Flags flags{p.repeat_first_field, p.progressive_frame, p.top_field_first, p.field ? 1 + int(i % 2) : 3,
                          i % 15 == 0 ? 1 : 3};
        data = Concat({data, Picture(flags, true, 50)});
    }
    return data;
}

std::vector<Flags> MixedPictures()
{
    std::vector<Flags> pictures;
    for (int i = 0; i < 90; i++) {
        const int type = i % 3 == 0 ? 1 : i % 3 == 1 ? 2 : 3;
        if (i < 30)
            pictures.push_back({i % 2 == 0, true, i % 4 < 2, 3, type});  // 3:2
        else if (i < 60)
            pictures.push_back({false, false, true, 3, type});  // interlaced frames
        else
            pictures.push_back({false, false, i % 2 == 0, i % 2 ? 2 : 1, type});  // field pairs
    }
    return pictures;
}

// MPEG-2 pack header (14 bytes, stuffing lengths 0 to 7) or MPEG-1 (12 bytes).
Bytes PackHeader(bool mpeg2, int stuffing)
{
    if (!mpeg2)
        return StartCode(0xBA, {0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x00, 0x01});
    Bytes pack =
        StartCode(0xBA, {0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, static_cast<uint8_t>(0xF8 | stuffing)});
    return Concat({pack, Filler(stuffing)});
}

// A PES header's PTS: its five bytes, marker bits set.
Bytes Timestamp(int64_t pts)
{
    return {static_cast<uint8_t>(0x21 | (pts >> 30 & 7) << 1), static_cast<uint8_t>(pts >> 22),
            static_cast<uint8_t>(pts >> 14 | 1), static_cast<uint8_t>(pts >> 7), static_cast<uint8_t>(pts << 1 | 1)};
}

Bytes PesPacket(uint8_t streamId, const Bytes &payload, bool mpeg2, int64_t pts = 0)
{
    // MPEG-2: flags with a PTS, 5 header bytes. MPEG-1: two stuffing bytes, a
    // buffer size, a PTS.
    const Bytes header =
        mpeg2 ? Concat({{0x81, 0x80, 0x05}, Timestamp(pts)}) : Concat({{0xFF, 0xFF, 0x40, 0x20}, Timestamp(pts)});
    const size_t length = header.size() + payload.size();
    return Concat(
        {StartCode(streamId, {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)}), header, payload});
}

// Past 2^32, so that a PTS's 33rd bit is read.
constexpr int64_t PES_PTS_BASE = (int64_t{1} << 32) + 1000;

// What a second video stream carries, to be skipped.
Bytes OtherVideo()
{
    return Concat({SequenceHeader(), Picture({true, true, true, 3, 1}, true)});
}

// The video cut into payloads of `size` bytes (so headers fall across
// packets), as stream videoId, each in a pack with an audio packet and, from
// the second pack on, once the video's sequence header code is whole, a
// second video stream that must be skipped; each pack followed by
// zeroPadding zero bytes, as VCDs pad theirs. Without packs, the PES packets
// alone. Each video PES packet's PTS is PES_PTS_BASE plus the offset in the
// video of its payload.
Bytes ProgramStream(const Bytes &video, size_t size, bool mpeg2, bool packs = true, size_t zeroPadding = 0,
                    uint8_t videoId = 0xE0)
{
    Bytes stream;
    for (size_t at = 0; at < video.size(); at += size) {
        const Bytes part(video.begin() + static_cast<long>(at),
                         video.begin() + static_cast<long>(std::min(video.size(), at + size)));
        for (const Bytes &piece : {packs ? PackHeader(mpeg2, static_cast<int>(at / size % 8)) : Bytes{},
                                   PesPacket(videoId, part, mpeg2, PES_PTS_BASE + static_cast<int64_t>(at)),
                                   PesPacket(0xC0, Bytes(100, 0x00), mpeg2),
                                   at > 0 ? PesPacket(0xE1, OtherVideo(), mpeg2) : Bytes{}, Filler(zeroPadding, 0x00)})
            stream.insert(stream.end(), piece.begin(), piece.end());
        if (at == 0 && packs)
            stream = Concat({stream, StartCode(0xBB, {0x00, 0x06, 0x80, 0x00, 0x01, 0x04, 0xE1, 0xFF})});
    }
    return Concat({stream, StartCode(0xB9)});
}

// A pack of padding packets, 65,000 bytes each.
Bytes Padding(int packets)
{
    Bytes pack = PackHeader(true, 0);
    for (int i = 0; i < packets; i++)
        pack = Concat({pack, StartCode(0xBE, {65000 >> 8, 65000 & 0xFF}), Filler(65000)});
    return pack;
}

// One transport packet: header, an adaptation field of stuffing when the
// payload is short (or when asked), the payload; with a 4-byte time code first
// when prefixed.
Bytes TransportPacket(int pid, bool unitStart, int continuity, const Bytes &payload, bool prefixed,
                      bool adaptation = false)
{
    Bytes packet = {0x47, static_cast<uint8_t>((unitStart ? 0x40 : 0) | pid >> 8), static_cast<uint8_t>(pid), 0};
    const size_t room = 184 - payload.size();
    if (room > 0 || adaptation) {
        packet[3] = static_cast<uint8_t>(0x30 | continuity);
        packet.push_back(static_cast<uint8_t>(room - 1));
        if (room > 1) {
            packet.push_back(0x00);  // no flags
            packet.resize(packet.size() + room - 2, 0xFF);
        }
    } else {
        packet[3] = static_cast<uint8_t>(0x10 | continuity);
    }
    packet.insert(packet.end(), payload.begin(), payload.end());
    return prefixed ? Concat({{0x00, 0x00, 0x00, 0x00}, packet}) : packet;
}

// MPEG-2 systems' CRC-32: polynomial 0x04C11DB7, most significant bit
// first, from all ones.
uint32_t SystemsCrc(const Bytes &bytes)
{
    uint32_t crc = 0xFFFFFFFF;
    for (const uint8_t byte : bytes) {
        crc ^= static_cast<uint32_t>(byte) << 24;
        for (int bit = 0; bit < 8; bit++)
            crc = crc & 0x80000000 ? crc << 1 ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

// A section after its pointer field: table, section_length, the body, its CRC.
Bytes Section(uint8_t table, const Bytes &body)
{
    const size_t length = body.size() + 4;
    const Bytes section =
        Concat({{table, static_cast<uint8_t>(0xB0 | length >> 8), static_cast<uint8_t>(length)}, body});
    const uint32_t crc = SystemsCrc(section);
    return Concat({{0x00},
                   section,
                   {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8),
                    static_cast<uint8_t>(crc)}});
}

// The video as PID 0x100 of program 1 (PMT PID 0x20), after an audio stream
// in the PMT; PES packets of pesSize bytes of video, 170 bytes a TS packet
// (so the adaptation field is met), an audio packet between them, each with
// a PTS as ProgramStream's. damage:
// a video packet repeated (a duplicate) and one dropped (a continuity error).
// With videoOffsets, the file offset of each byte of video is put there.
// Payloads of 184 bytes fill packets with no adaptation field; without
// audio, video packets follow each other.
Bytes TransportStream(const Bytes &video, bool prefixed, bool damage = false,
                      std::vector<int64_t> *videoOffsets = nullptr, size_t payloadBytes = 170, bool audio = true)
{
    const Bytes pat = Section(0x00, {0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x20});
    const Bytes pmt = Section(0x02, {0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00, 0x03, 0xE1, 0x01, 0xF0, 0x00,
                                     0x02, 0xE1, 0x00, 0xF0, 0x00});
    Bytes stream = Concat({TransportPacket(0, true, 0, pat, prefixed), TransportPacket(0x20, true, 0, pmt, prefixed)});
    int continuity = 0, packets = 0;
    const size_t pesSize = 3000;
    for (size_t at = 0; at < video.size(); at += pesSize) {
        const Bytes pes = Concat({{0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x81, 0x80, 0x05},
                                  Timestamp(PES_PTS_BASE + static_cast<int64_t>(at)),
                                  Bytes(video.begin() + static_cast<long>(at),
                                        video.begin() + static_cast<long>(std::min(video.size(), at + pesSize)))});
        for (size_t part = 0; part < pes.size(); part += payloadBytes) {
            const Bytes payload(pes.begin() + static_cast<long>(part),
                                pes.begin() + static_cast<long>(std::min(pes.size(), part + payloadBytes)));
            const Bytes packet = TransportPacket(0x100, part == 0, continuity, payload, prefixed);
            continuity = (continuity + 1) % 16;
            // The payload ends the packet; the PES header is 14 bytes.
            for (size_t i = part == 0 ? 14 : 0; videoOffsets && i < payload.size(); i++)
                videoOffsets->push_back(static_cast<int64_t>(stream.size() + packet.size() - payload.size() + i));
            stream.insert(stream.end(), packet.begin(), packet.end());
            if (damage && ++packets == 1)
                stream.insert(stream.end(), packet.begin(), packet.end());
            if (audio) {
                const Bytes packet = TransportPacket(0x101, true, 0, Bytes(184, 0x00), prefixed);
                stream.insert(stream.end(), packet.begin(), packet.end());
            }
        }
    }
    return stream;
}

void ExpectCounts(const SurveyCounts &got, const SurveyCounts &want, const std::string &name)
{
    EXPECT_EQ(got.pictures, want.pictures) << name;
    EXPECT_EQ(got.framePictures, want.framePictures) << name;
    EXPECT_EQ(got.fieldPictures, want.fieldPictures) << name;
    EXPECT_EQ(got.pictureCodingExtensions, want.pictureCodingExtensions) << name;
    EXPECT_EQ(got.repeatFirstField, want.repeatFirstField) << name;
    EXPECT_EQ(got.progressiveFrame, want.progressiveFrame) << name;
    EXPECT_EQ(got.topFieldFirst, want.topFieldFirst) << name;
    EXPECT_EQ(got.iPictures, want.iPictures) << name;
    EXPECT_EQ(got.pPictures, want.pPictures) << name;
    EXPECT_EQ(got.bPictures, want.bPictures) << name;
    EXPECT_EQ(got.displayedFields, want.displayedFields) << name;
    EXPECT_EQ(got.displayedTicks, want.displayedTicks) << name;
    EXPECT_EQ(got.sequenceHeaders, want.sequenceHeaders) << name;
    EXPECT_EQ(got.sequenceExtensions, want.sequenceExtensions) << name;
}

SurveyRecord SurveyBytes(const Bytes &data)
{
    TempFile file(data);
    BitstreamSource source{};
    source.path = file.path();
    SurveyRecord survey;
    SurveyMpegVideoSource(TestReader(), source, survey);
    return survey;
}

struct StreamCase {
    std::string name;
    Bytes data;
    int method;
    SurveyCounts counts;
};

// Matroska options by their effect.
MatroskaOptions Laced(int lacing, bool blockGroups = false, const Bytes &stripped = {})
{
    MatroskaOptions options;
    options.lacing = lacing;
    options.blockGroups = blockGroups;
    options.stripped = stripped;
    return options;
}

MatroskaOptions WithUnknownSizes(MatroskaOptions options)
{
    options.unknownSizes = true;
    return options;
}

MatroskaOptions CutEvery(size_t frameBytes)
{
    MatroskaOptions options;
    options.frameBytes = frameBytes;
    return options;
}

MatroskaOptions AfterVoid(size_t voidBytes)
{
    MatroskaOptions options;
    options.voidBytes = voidBytes;
    return options;
}

MatroskaOptions OfCodec(const std::string &codec)
{
    MatroskaOptions options;
    options.codec = codec;
    return options;
}

const Bytes START_CODE_PREFIX = {0x00, 0x00, 0x01};

std::vector<StreamCase> StreamCases()
{
    const Built mpeg2 = ElementaryStream(MixedPictures());
    const Built mpeg1 = ElementaryStream(std::vector<Flags>(40, Flags{false, false, false, 3, 2}), false);
    return {
        {"MPEG-2 ES", mpeg2.data, SURVEY_ES, mpeg2.counts},
        {"MPEG-2 ES after other data", Concat({Filler(100), mpeg2.data}), SURVEY_RAW, mpeg2.counts},
        {"MPEG-2 ES across the chunk boundary", Concat({Filler(BITSTREAM_BUFFER_SIZE - 7), mpeg2.data}), SURVEY_RAW,
         mpeg2.counts},
        {"Picture codes before the first sequence header are other data",
         Concat({Filler(10), PictureHeaders(), Filler(10), mpeg2.data}), SURVEY_RAW, mpeg2.counts},
        {"MPEG-1 ES", mpeg1.data, SURVEY_ES, mpeg1.counts},
        {"MPEG-2 PS, headers split across packets", ProgramStream(mpeg2.data, 7, true), SURVEY_PS, mpeg2.counts},
        {"MPEG-2 PS, 2 KiB packets", ProgramStream(mpeg2.data, 2000, true), SURVEY_PS, mpeg2.counts},
        {"MPEG-1 PS", ProgramStream(mpeg1.data, 500, false), SURVEY_PS, mpeg1.counts},
        {"MPEG-2 PES packets with no packs", ProgramStream(mpeg2.data, 2000, true, false), SURVEY_PS, mpeg2.counts},
        {"MPEG-1 PES packets with no packs", ProgramStream(mpeg1.data, 500, false, false), SURVEY_PS, mpeg1.counts},
        {"MPEG-1 PS padded with zeros, video stream 0xE4", ProgramStream(mpeg1.data, 500, false, true, 20, 0xE4),
         SURVEY_PS, mpeg1.counts},
        {"MPEG-2 TS", TransportStream(mpeg2.data, false), SURVEY_TS, mpeg2.counts},
        {"MPEG-2 TS, 192-byte packets", TransportStream(mpeg2.data, true), SURVEY_TS, mpeg2.counts},
        {"MPEG-1 TS", TransportStream(mpeg1.data, false), SURVEY_TS, mpeg1.counts},
        {"MPEG-2 PS across the chunk boundary", Concat({Padding(16), ProgramStream(mpeg2.data, 1000, true)}), SURVEY_PS,
         mpeg2.counts},
        {"Matroska, SimpleBlocks between laced audio", MatroskaFile(mpeg2.data), SURVEY_MKV, mpeg2.counts},
        {"Matroska, headers split across frames", MatroskaFile(mpeg2.data, CutEvery(7)), SURVEY_MKV, mpeg2.counts},
        {"Matroska, Xiph lacing in block groups, header removal",
         MatroskaFile(mpeg2.data, Laced(XIPH_LACE, true, START_CODE_PREFIX)), SURVEY_MKV, mpeg2.counts},
        {"Matroska, fixed-size lacing, header removal",
         MatroskaFile(mpeg2.data, Laced(FIXED_LACE, false, START_CODE_PREFIX)), SURVEY_MKV, mpeg2.counts},
        {"Matroska, EBML lacing, unknown sizes", MatroskaFile(mpeg2.data, WithUnknownSizes(Laced(EBML_LACE))),
         SURVEY_MKV, mpeg2.counts},
        {"Matroska MPEG-1", MatroskaFile(mpeg1.data, OfCodec("V_MPEG1")), SURVEY_MKV, mpeg1.counts},
        {"Matroska across the chunk boundary", MatroskaFile(mpeg2.data, AfterVoid(BITSTREAM_BUFFER_SIZE - 3000)),
         SURVEY_MKV, mpeg2.counts},
    };
}

TEST(Survey, CountsWhatEachContainerHolds)
{
    for (const StreamCase &c : StreamCases()) {
        const SurveyRecord survey = SurveyBytes(c.data);
        EXPECT_EQ(survey.ending, SURVEY_COMPLETE) << c.name;
        EXPECT_EQ(survey.method, c.method) << c.name;
        ExpectCounts(survey.counts, c.counts, c.name);
        EXPECT_EQ(survey.resyncs, 0) << c.name;
        EXPECT_FALSE(survey.truncated) << c.name;
        EXPECT_EQ(survey.frame_rate_code, 4) << c.name;
        EXPECT_EQ(survey.checkRun, true) << c.name;
    }
}

TEST(Survey, SegmentsAMixedStream)
{
    const SurveyRecord survey = SurveyBytes(ProgramStream(ElementaryStream(MixedPictures()).data, 500, true));
    ASSERT_EQ(survey.segmentCount, 2);
    // 30 frames of 3:2 (75 fields), then interlaced: the last 3:2 frame
    // has no repeat and is film up to the interlaced picture.
    EXPECT_EQ(survey.segments[0].kind, FILM);
    EXPECT_EQ(survey.segments[0].pictures, 30);
    EXPECT_EQ(survey.segments[1].kind, INTERLACED);
    EXPECT_EQ(survey.segments[1].firstPicture, 30);
    EXPECT_EQ(survey.kindTicks[FILM], (15 * 3 + 15 * 2) * DISPLAY_TICKS_PER_SECOND * 1001 / 60000);
    EXPECT_EQ(survey.segments[0].ticks, survey.kindTicks[FILM]);
    EXPECT_EQ(survey.videoStreamId, 0xE0);
}

// Streams whose sequences differ in rate and in progressive_sequence, with
// the displayed seconds of each kind that the rule gives them.
struct TimeCase {
    std::string name;
    std::vector<ModelPicture> pictures;
    std::array<ModelTime, PICTURE_KIND_COUNT> seconds;  // film, progressive, interlaced
};

std::vector<TimeCase> TimeCases()
{
    const ModelSequence p720 = {7, 0, 0, true};      // 60000/1001 frames, progressive_sequence
    const ModelSequence p50 = {6, 0, 0, true};       // 50 frames
    const ModelSequence fifteen = {5, 0, 1, false};  // 30 * 1/2
    const ModelSequence fifty = {3, 1, 0, false};    // 25 * 2/1
    const ModelSequence slow = {1, 2, 4, false};     // 24000/1001 * 3/5
    const ModelSequence forbidden = {0, 0, 0, false}, reserved = {9, 0, 0, false}, last = {15, 0, 0, false};
    return {
        // 720p film: 72 frames shown three times, 72 twice, at 60000/1001,
        // 6.006 s; then 60 interlaced frames at 30000/1001, 2.002 s: 75 / 25 %.
        {"720p film, then interlaced",
         Join({Pictures("Rr", 72, p720), Pictures("I", 60)}),
         {{{360 * 1001, 60000}, {0, 1}, {60 * 1001, 30000}}}},
        {"progressive_sequence, top_field_first set: three frames",
         Pictures("R", 50, p50),
         {{{150, 50}, {0, 1}, {0, 1}}}},
        {"progressive_sequence, top_field_first clear: two frames",
         Join({Pictures("r", 50, p50), Pictures("N", 50, p50)}),
         {{{100, 50}, {50, 50}, {0, 1}}}},
        // 4 s, then 4.004 s.
        {"25 then 30000/1001 frames a second",
         Join({Pictures("I", 100, PAL), Pictures("N", 120)}),
         {{{0, 1}, {120 * 1001, 30000}, {100, 25}}}},
        // 30 frames at 15 a second, 2 s; 72 at 24000 * 3 / (1001 * 5), 5.005 s.
        {"frame_rate_extension",
         Join({Pictures("I", 30, fifteen), Pictures("N", 100, fifty), Pictures("I", 72, slow)}),
         {{{0, 1}, {100, 50}, {7005, 1000}}}},
        {"field pictures", Join({Pictures("FF", 25, PAL), Pictures("N", 25, PAL)}), {{{0, 1}, {1, 1}, {1, 1}}}},
        {"soft pulldown to its end", Pictures("RN", 30), {{{150 * 1001, 60000}, {0, 1}, {0, 1}}}},
        {"forbidden and reserved frame_rate_code as 30000/1001",
         Join({Pictures("I", 30, forbidden), Pictures("I", 30, reserved), Pictures("I", 30, last)}),
         {{{0, 1}, {0, 1}, {90 * 1001, 30000}}}},
    };
}

TEST(Survey, TimesEachPictureByItsOwnSequence)
{
    for (const TimeCase &c : TimeCases()) {
        const SurveyRecord survey = SurveyBytes(TimedStream(c.pictures));
        ASSERT_EQ(survey.ending, SURVEY_COMPLETE) << c.name;
        ASSERT_EQ(survey.counts.pictures, static_cast<int64_t>(c.pictures.size())) << c.name;
        int64_t total = 0;
        for (int kind = 0; kind < PICTURE_KIND_COUNT; kind++) {
            EXPECT_EQ(survey.kindTicks[kind], Ticks(c.seconds[kind])) << c.name << ", " << PictureKindName(kind);
            total += survey.kindTicks[kind];
        }
        EXPECT_EQ(survey.counts.displayedTicks, total) << c.name;
        ExpectAgreement(survey, c.pictures, c.name + " (model)");
    }
}

// Random streams of every rate, surveyed from their bytes, against the model.
TEST(Survey, TimesAndKindsAgreeWithTheModel)
{
    std::mt19937 random(22);
    for (int round = 0; round < 150 && !HasFailure(); round++) {
        const std::vector<ModelPicture> pictures = RandomPictures(random, 8);
        const SurveyRecord survey = SurveyBytes(TimedStream(pictures));
        int64_t fields = 0;
        for (const ModelPicture &picture : pictures)
            fields += ModelFieldPeriods(picture);
        EXPECT_EQ(survey.counts.displayedFields, fields) << "round " << round;
        ExpectAgreement(survey, pictures, "round " + std::to_string(round));
    }
}

// The file offset of the n-th picture start code (from 0) in data.
int64_t PictureOffset(const Bytes &data, int n)
{
    for (size_t i = 0; i + 4 <= data.size(); i++)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0 && n-- == 0)
            return static_cast<int64_t>(i);
    return -1;
}

TEST(Survey, SegmentsStartAtTheirPicturesOffsets)
{
    const Bytes data = ElementaryStream(MixedPictures()).data;
    const SurveyRecord survey = SurveyBytes(data);
    ASSERT_EQ(survey.segmentCount, 2);
    EXPECT_EQ(survey.segments[0].offset, PictureOffset(data, 0));
    EXPECT_EQ(survey.segments[1].offset, PictureOffset(data, 30));
    // In a program stream, where the start code is split between packets.
    const Bytes split = ProgramStream(data, 3, true);
    const SurveyRecord splitSurvey = SurveyBytes(split);
    ASSERT_EQ(splitSurvey.segmentCount, 2);
    EXPECT_EQ(split[splitSurvey.segments[1].offset], 0x00);
    EXPECT_GT(splitSurvey.segments[1].offset, splitSurvey.segments[0].offset);
    // In transport streams, where each packet's payload is read in place.
    for (const bool prefixed : {false, true}) {
        std::vector<int64_t> videoOffsets;
        const SurveyRecord tsSurvey = SurveyBytes(TransportStream(data, prefixed, false, &videoOffsets));
        ASSERT_EQ(videoOffsets.size(), data.size());
        ASSERT_EQ(tsSurvey.segmentCount, 2);
        EXPECT_EQ(tsSurvey.segments[0].offset, videoOffsets[PictureOffset(data, 0)]) << prefixed;
        EXPECT_EQ(tsSurvey.segments[1].offset, videoOffsets[PictureOffset(data, 30)]) << prefixed;
    }
}

// The observer hears of every picture in coding order, with the flags and
// times the stream gives it, in the elementary stream as in a program stream.
TEST(Survey, TellsTheObserverOfEveryPicture)
{
    const std::vector<Flags> pictures = MixedPictures();
    const Bytes data = ElementaryStream(pictures).data;
    for (const bool packed : {false, true}) {
        std::vector<SurveyPicture> told;
        const SurveyObserver observer{[](void *context, const SurveyPicture &picture) {
                                          static_cast<std::vector<SurveyPicture> *>(context)->push_back(picture);
                                      },
                                      &told};
        TempFile file(packed ? ProgramStream(data, 700, true) : data);
        BitstreamSource source{};
        source.path = file.path();
        SurveyRecord survey;
        ASSERT_EQ(SurveyMpegVideoSource(TestReader(), source, survey, &observer), 0);
        ASSERT_EQ(told.size(), pictures.size()) << packed;
        // 29.97 frames a second: a field period of 1001/60000 s.
        const int64_t fieldTicks = DISPLAY_TICKS_PER_SECOND * 1001 / 60000;
        int64_t startTicks = 0;
        for (size_t i = 0; i < pictures.size(); i++) {
            const Flags &f = pictures[i];
            const SurveyPicture &t = told[i];
            const std::string label = (packed ? "ps, picture " : "es, picture ") + std::to_string(i);
            EXPECT_EQ(t.index, static_cast<int64_t>(i)) << label;
            if (!packed) {
                EXPECT_EQ(t.offset, PictureOffset(data, static_cast<int>(i))) << label;
            }
            EXPECT_EQ(t.picture_coding_type, f.picture_coding_type) << label;
            EXPECT_EQ(t.picture_structure, f.picture_structure) << label;
            EXPECT_EQ(t.top_field_first, f.top_field_first) << label;
            EXPECT_EQ(t.repeat_first_field, f.repeat_first_field) << label;
            EXPECT_EQ(t.progressive_frame, f.progressive_frame) << label;
            const int fields = f.picture_structure == 3 ? 2 + f.repeat_first_field : 1;
            EXPECT_EQ(t.fields, fields) << label;
            EXPECT_EQ(t.ticks, fields * fieldTicks) << label;
            EXPECT_EQ(t.startTicks, startTicks) << label;
            startTicks += fields * fieldTicks;
        }
    }
}

// A stream the caller hands over in pieces of its own size: surveyed as the
// same bytes in a file are, and failed whole when a piece cannot be read.
struct PiecesSource {
    const Bytes *data;
    size_t at, piece, failAt;  // failAt: the offset where reading fails; past the end: never
};

int32_t ReadPieces(void *context, uint8_t *buffer, int32_t size)
{
    PiecesSource &source = *static_cast<PiecesSource *>(context);
    if (source.at >= source.failAt) {
        errno = EIO;
        return -1;
    }
    const size_t count =
        std::min({source.piece, static_cast<size_t>(size), source.data->size() - source.at, source.failAt - source.at});
    std::copy_n(source.data->begin() + static_cast<std::ptrdiff_t>(source.at), count, buffer);
    source.at += count;
    return static_cast<int32_t>(count);
}

TEST(Survey, ReadsAStreamTheCallerAssembles)
{
    const Built built = ElementaryStream(MixedPictures());
    const Bytes packed = ProgramStream(built.data, 700, true);
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{BITSTREAM_BUFFER_SIZE}}) {
        PiecesSource pieces{&packed, 0, piece, SIZE_MAX};
        BitstreamSource source{};
        source.read = ReadPieces;
        source.readContext = &pieces;
        SurveyRecord survey;
        ASSERT_EQ(SurveyMpegVideoSource(TestReader(), source, survey), 0) << piece;
        EXPECT_FALSE(BitstreamIsOpen(TestReader()));
        EXPECT_EQ(survey.method, SURVEY_PS) << piece;
        EXPECT_FALSE(survey.checkRun) << "a stream is read once, by the survey";
        EXPECT_EQ(survey.bytesRead, static_cast<int64_t>(packed.size())) << piece;
        ExpectCounts(survey.counts, built.counts, "pieces of " + std::to_string(piece));
    }
    PiecesSource failing{&packed, 0, 1000, 5000};
    BitstreamSource source{};
    source.read = ReadPieces;
    source.readContext = &failing;
    SurveyRecord survey;
    EXPECT_EQ(SurveyMpegVideoSource(TestReader(), source, survey), -1);
    EXPECT_EQ(survey.ending, SURVEY_READ_ERROR);
    EXPECT_EQ(survey.systemError, EIO);
    EXPECT_EQ(survey.failedReadOffset, 5000);
}

// The PTS of picture n of video in a stream of PES packets of pesSize bytes
// of it stamped as ProgramStream's: its PES packet's, when it is the first
// picture whose start code begins in that packet's payload; else -1.
int64_t ExpectedPts(const Bytes &video, int n, size_t pesSize)
{
    const int64_t payload = PictureOffset(video, n) / static_cast<int64_t>(pesSize) * static_cast<int64_t>(pesSize);
    return n > 0 && PictureOffset(video, n - 1) >= payload ? -1 : PES_PTS_BASE + payload;
}

// Each segment's PTS is that of the PES packet its first picture's start code
// begins in, when no picture begins in it before; whole and split start
// codes, PES headers read in the buffer and field by field (MPEG-1's).
TEST(Survey, GivesEachSegmentItsFirstPicturesPts)
{
    const Bytes data = ElementaryStream(MixedPictures()).data;
    struct PtsCase {
        std::string name;
        Bytes stream;
        size_t pesSize;
    };
    const std::vector<PtsCase> cases = {
        {"MPEG-2 PS", ProgramStream(data, 500, true), 500},
        {"MPEG-2 PS, codes split across packets", ProgramStream(data, 3, true), 3},
        {"MPEG-2 PS of 7-byte payloads", ProgramStream(data, 7, true), 7},
        {"MPEG-1 PS", ProgramStream(data, 500, false), 500},
        {"MPEG-1 PS, codes split across packets", ProgramStream(data, 3, false), 3},
        {"MPEG-2 PES packets with no packs", ProgramStream(data, 2000, true, false), 2000},
        {"TS", TransportStream(data, false), 3000},
        {"TS of 192-byte packets", TransportStream(data, true), 3000},
    };
    for (const PtsCase &c : cases) {
        const SurveyRecord survey = SurveyBytes(c.stream);
        ASSERT_EQ(survey.segmentCount, 2) << c.name;
        for (int i = 0; i < 2; i++) {
            const SurveySegment &segment = survey.segments[i];
            EXPECT_EQ(segment.pts, ExpectedPts(data, static_cast<int>(segment.firstPicture), c.pesSize))
                << c.name << ", segment " << i;
        }
    }
    const SurveyRecord elementary = SurveyBytes(data);
    ASSERT_EQ(elementary.segmentCount, 2);
    EXPECT_EQ(elementary.segments[0].pts, -1);
    EXPECT_EQ(elementary.segments[1].pts, -1);
}

// Pictures of 12 KB in full packets with no adaptation field, over several of
// the reader's chunks: most packets need only their header read. The
// interlaced segment's first picture (38: no sequence header before it) has
// its start code split between two such packets, 3 + 1, 2 + 2 and 1 + 3
// bytes, the video shifted until it is; with an audio packet after each video
// packet, and with none.
TEST(Survey, CountsAndOffsetsInFullTransportPackets)
{
    std::vector<Flags> pictures;
    for (int i = 0; i < 90; i++)
        pictures.push_back(i < 38 ? Flags{i % 2 == 0, true, i % 4 < 2, 3, 2} : Flags{false, false, true, 3, 2});
    const Built built = ElementaryStream(pictures, true, 12000);
    const int64_t code = PictureOffset(built.data, 38);
    // The builder's PES packets: 14 header bytes and 3,000 of video, in
    // payloads of 184; the code's first byte in the sixth packet of one, its
    // last in the seventh.
    const int64_t pes = 3000, header = 14, payload = 184;
    for (const int64_t before : {3, 2, 1})
        for (const bool prefixed : {false, true})
            for (const bool audio : {true, false}) {
                const int64_t within = 6 * payload - before - header;
                const int64_t shift = ((within - code % pes) % pes + pes) % pes;
                const Bytes video = Concat({Bytes(static_cast<size_t>(shift), 0x5A), built.data});
                std::vector<int64_t> videoOffsets;
                const Bytes ts = TransportStream(video, prefixed, false, &videoOffsets, payload, audio);
                const int64_t at = code + shift;
                ASSERT_NE(videoOffsets[at + 3] - videoOffsets[at], 3) << "the code is not split";
                ASSERT_GT(ts.size(), BITSTREAM_BUFFER_SIZE + 1u);
                const SurveyRecord survey = SurveyBytes(ts);
                const std::string name = std::to_string(before) + " bytes before the split, " +
                                         (prefixed ? "192-byte packets" : "188-byte packets") +
                                         (audio ? ", with audio" : "");
                ExpectCounts(survey.counts, built.counts, name);
                EXPECT_EQ(survey.continuityErrors, 0) << name;
                ASSERT_EQ(survey.segmentCount, 2) << name;
                EXPECT_EQ(survey.segments[0].offset, videoOffsets[PictureOffset(video, 0)]) << name;
                EXPECT_EQ(survey.segments[1].firstPicture, 38) << name;
                EXPECT_EQ(survey.segments[1].offset, videoOffsets[at]) << name;
            }
}

// Zeros and slice codes written over a slice's bytes, each a code's start
// or one that only looks begun, every 23 bytes from 200 past each picture or
// sequence header code (past the header bytes the survey collects).
Bytes WithDecoys(Bytes video)
{
    static const Bytes decoys[] = {{0x00}, {0x00, 0x00}, {0x00, 0x00, 0x01, 0x01}, {0x00, 0x00, 0x00, 0x01, 0x02}};
    size_t sinceHeader = 0, written = 0;
    for (size_t i = 0; i + 8 < video.size(); i++, sinceHeader++) {
        if (video[i] == 0 && video[i + 1] == 0 && video[i + 2] == 1 && (video[i + 3] == 0 || video[i + 3] == 0xB3))
            sinceHeader = 0;
        const bool filler = std::all_of(video.begin() + static_cast<long>(i), video.begin() + static_cast<long>(i + 8),
                                        [](uint8_t byte) { return byte == 0x5A; });
        if (sinceHeader > 200 && i % 23 == 0 && filler) {
            const Bytes &decoy = decoys[written++ % 4];
            std::copy(decoy.begin(), decoy.end(), video.begin() + static_cast<long>(i));
        }
    }
    return video;
}

// Packets that need only their header read pass a code split between two of
// them to the one read whole: every picture and sequence header code, and
// the decoys among the slices' bytes, meet the end of a full packet's
// payload at every split, the video shifted a byte at a time over a
// payload; with an audio packet after each video packet and with none, and
// a PES packet's last packet of each 3,000 bytes of video with an
// adaptation field. Every picture is told at the offset of its code, with
// the PTS of the PES packet it begins in: a PES packet's first packet passed
// by its header alone would lose it.
TEST(Survey, FindsCodesSplitBetweenQuietTransportPackets)
{
    const std::vector<Flags> all = MixedPictures();
    const std::vector<Flags> pictures(all.begin() + 20, all.begin() + 70);
    const Built built = ElementaryStream(pictures, true, 700);
    const Bytes decoyed = WithDecoys(built.data);
    const int64_t payload = 184;
    for (int64_t shift = 0; shift < payload; shift++)
        for (const bool prefixed : {false, true})
            for (const bool audio : {true, false}) {
                const Bytes video = Concat({Bytes(static_cast<size_t>(shift), 0x5A), decoyed});
                std::vector<int64_t> videoOffsets;
                TempFile file(TransportStream(video, prefixed, false, &videoOffsets, payload, audio));
                std::vector<SurveyPicture> told;
                const SurveyObserver observer{[](void *context, const SurveyPicture &picture) {
                                                  static_cast<std::vector<SurveyPicture> *>(context)->push_back(
                                                      picture);
                                              },
                                              &told};
                BitstreamSource source{};
                source.path = file.path();
                SurveyRecord survey;
                ASSERT_EQ(SurveyMpegVideoSource(TestReader(), source, survey, &observer), 0);
                const std::string name = "shifted " + std::to_string(shift) +
                                         (prefixed ? ", 192-byte packets" : ", 188-byte packets") +
                                         (audio ? ", with audio" : "");
                ExpectCounts(survey.counts, built.counts, name);
                EXPECT_EQ(survey.continuityErrors, 0) << name;
                ASSERT_EQ(told.size(), pictures.size()) << name;
                for (size_t i = 0; i < told.size(); i++) {
                    const int n = static_cast<int>(i);
                    ASSERT_EQ(told[i].offset, videoOffsets[PictureOffset(video, n)]) << name << ", picture " << i;
                    ASSERT_EQ(told[i].pts, ExpectedPts(video, n, 3000)) << name << ", picture " << i;
                }
            }
}

// A video packet's continuity counter off by four in a run of packets that
// need only their header read: the survey counts two continuity errors,
// that packet's and the next's, wherever in the run it falls, and nothing
// else changes.
TEST(Survey, CountsAContinuityJumpInQuietTransportPackets)
{
    // Pictures of 6 KB: runs of some 30 packets between their codes.
    const Built built = ElementaryStream(MixedPictures(), true, 6000);
    const Bytes ts = TransportStream(built.data, false, false, nullptr, 184, false);
    // The PAT and the PMT, then the video's packets: the first has no counter
    // before it to differ from.
    for (size_t packet = 3; packet + 1 < ts.size() / 188 && packet < 80; packet++) {
        Bytes jumped = ts;
        uint8_t &control = jumped[packet * 188 + 3];
        control = static_cast<uint8_t>((control & 0xF0) | ((control + 4) & 0x0F));
        const SurveyRecord survey = SurveyBytes(jumped);
        const std::string name = "counter off in packet " + std::to_string(packet);
        EXPECT_EQ(survey.continuityErrors, 2) << name;
        ExpectCounts(survey.counts, built.counts, name);
    }
}

// The fuzzer's transport stream seeds hold what they are made to: three
// pictures, the video found by its PES headers.
TEST(Survey, CountsEveryPictureOfTheTransportSeeds)
{
    for (const auto &[name, data] : TransportSeeds()) {
        const SurveyRecord survey = SurveyBytes(data);
        EXPECT_EQ(survey.method, SURVEY_TS) << name;
        EXPECT_TRUE(survey.videoFromPesHeaders) << name;
        EXPECT_EQ(survey.counts.pictures, 3) << name;
        EXPECT_EQ(survey.continuityErrors, 0) << name;
    }
}

// Garbage between packs, or between PES packets with no packs around them, a
// pack that starts wrong, a cut-off end: counted, and the rest surveyed.
TEST(Survey, ResynchronisesAndCountsDamage)
{
    const Built built = ElementaryStream(MixedPictures());
    const Bytes whole = ProgramStream(built.data, 2000, true);
    SurveyRecord survey;
    for (const bool packs : {true, false}) {
        // Garbage before the third pack or video packet: found again at its start.
        const Bytes stream = ProgramStream(built.data, 2000, true, packs);
        const Bytes first = ProgramStream(Bytes(built.data.begin(), built.data.begin() + 4000), 2000, true, packs);
        const auto third = static_cast<std::ptrdiff_t>(first.size() - 4);  // without its end code
        const Bytes garbled = Concat({Bytes(stream.begin(), stream.begin() + third), Filler(77, 0x5A),
                                      Bytes(stream.begin() + third, stream.end())});
        const std::string name = packs ? "garbage between packs" : "garbage between PES packets";
        survey = SurveyBytes(garbled);
        EXPECT_EQ(survey.ending, SURVEY_COMPLETE) << name;
        EXPECT_EQ(survey.resyncs, 1) << name;
        EXPECT_EQ(survey.skippedBytes, 77) << name;
        ExpectCounts(survey.counts, built.counts, name);
    }

    // Cut off in the middle of a packet: what came is counted.
    for (const size_t cut : {whole.size() / 2, whole.size() - 5, size_t{3}}) {
        survey = SurveyBytes(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
        EXPECT_EQ(survey.ending, SURVEY_COMPLETE) << cut;
        EXPECT_TRUE(survey.truncated || cut == 3) << cut;
        EXPECT_LE(survey.counts.pictures, built.counts.pictures) << cut;
        EXPECT_EQ(survey.segmentCount > 0, survey.counts.pictures > 0) << cut;
    }
}

// A program stream after leading bytes, cut in the middle of its first pack,
// or of PES packets with no packs around them, cut in the middle of the first:
// read from its first whole unit, the bytes before it named. MPEG-1 and MPEG-2.
TEST(Survey, FindsProgramStreamsAfterLeadingBytes)
{
    for (const bool mpeg2 : {true, false}) {
        const Built built = mpeg2 ? ElementaryStream(MixedPictures())
                                  : ElementaryStream(std::vector<Flags>(40, Flags{false, false, false, 3, 2}), false);
        const Bytes packs = ProgramStream(built.data, 500, mpeg2);
        const Bytes bare = ProgramStream(built.data, 500, mpeg2, false);
        // A pack of 100 bytes of padding before each, to be cut into.
        const Bytes padding = Concat({StartCode(0xBE, {0x00, 100}), Filler(100)});
        const Bytes paddingPack = Concat({PackHeader(mpeg2, 0), padding});
        struct {
            const char *name;
            Bytes data;
            int64_t offset;
        } cases[] = {
            {"one zero byte first", Concat({Bytes{0x00}, packs}), 1},
            {"other bytes first", Concat({Filler(1000, 0x5A), packs}), 1000},
            {"cut in its first pack", Concat({Bytes(paddingPack.begin() + 20, paddingPack.end()), packs}),
             static_cast<int64_t>(paddingPack.size()) - 20},
            {"PES packets with no packs", bare, 0},
            {"PES packets with no packs, other bytes first", Concat({Filler(1000, 0x5A), bare}), 1000},
            {"PES packets with no packs, cut in the first", Concat({Bytes(padding.begin() + 10, padding.end()), bare}),
             static_cast<int64_t>(padding.size()) - 10},
        };
        for (const auto &c : cases) {
            const std::string name = std::string(c.name) + (mpeg2 ? ", MPEG-2" : ", MPEG-1");
            const SurveyRecord survey = SurveyBytes(c.data);
            EXPECT_EQ(survey.method, SURVEY_PS) << name;
            EXPECT_EQ(survey.containerOffset, c.offset) << name;
            ExpectCounts(survey.counts, built.counts, name);
            EXPECT_EQ(survey.resyncs, 0) << name;
            EXPECT_EQ(survey.videoStreamId, 0xE0) << name;
        }
    }
}

// Other data that holds a pack header or PES packets by chance is not a
// program stream: a pack header not followed by a code where it ends, or with
// a marker bit clear; PES packets fewer than three in a row. Three in a row,
// or a whole pack header before a PES packet, are.
TEST(Survey, TakesNoProgramStreamFromChanceCodes)
{
    std::mt19937 random(22);
    Bytes noise(100000);
    for (uint8_t &byte : noise)
        byte = static_cast<uint8_t>(random() | 0x80);  // no 00 00 01 of its own
    Bytes markerClear = PackHeader(true, 0);
    markerClear[6] &= 0xFB;  // the SCR's second marker bit
    Bytes mpeg1MarkerClear = PackHeader(false, 0);
    mpeg1MarkerClear[9] &= 0x7F;  // the marker before mux_rate
    const Bytes pes = PesPacket(0xC0, Bytes(100, 0x11), true);
    const struct {
        const char *name;
        Bytes planted;
        bool programStream;
    } cases[] = {
        {"an MPEG-2 pack header", PackHeader(true, 3), false},
        {"an MPEG-1 pack header", PackHeader(false, 0), false},
        {"an MPEG-2 pack header with a marker bit clear, before a PES packet", Concat({markerClear, pes}), false},
        {"an MPEG-1 pack header with a marker bit clear, before a PES packet", Concat({mpeg1MarkerClear, pes}), false},
        {"two PES packets", Concat({pes, pes}), false},
        {"three PES packets", Concat({pes, pes, pes}), true},
        {"an MPEG-2 pack header before a PES packet", Concat({PackHeader(true, 3), pes}), true},
        {"an MPEG-1 pack header before a PES packet", Concat({PackHeader(false, 0), pes}), true},
    };
    for (const auto &c : cases) {
        const SurveyRecord survey = SurveyBytes(
            Concat({Bytes(noise.begin(), noise.begin() + 5000), c.planted, Bytes(noise.begin() + 5000, noise.end())}));
        EXPECT_EQ(survey.method, c.programStream ? SURVEY_PS : SURVEY_RAW) << c.name;
        EXPECT_EQ(survey.containerOffset, c.programStream ? 5000 : 0) << c.name;
    }
}

// The video followed is the first stream of 0xE0 to 0xEF whose payload holds
// a sequence header code, whatever its id: a stream before it of empty
// packets, zero bytes or other data is passed over, as ffmpeg passes over a
// stream whose codec its probe does not find. With none, the first video
// stream is named.
TEST(Survey, FollowsTheFirstVideoStreamWithASequenceHeader)
{
    const Built built = ElementaryStream(MixedPictures());
    const Bytes video = ProgramStream(built.data, 2000, true, true, 0, 0xE4);
    const struct {
        const char *name;
        Bytes before;
    } cases[] = {
        {"empty packets", Concat({PesPacket(0xE0, {}, true), PesPacket(0xE0, {}, true)})},
        {"zero bytes", PesPacket(0xE0, Bytes(300, 0x00), true)},
        {"other data", Concat({PesPacket(0xE0, Filler(300, 0x5A), true), PesPacket(0xE2, Filler(300, 0x47), false)})},
        {"picture headers and no sequence header", PesPacket(0xE0, PictureHeaders(), true)},
    };
    for (const auto &c : cases) {
        const SurveyRecord survey = SurveyBytes(Concat({PackHeader(true, 0), c.before, video}));
        EXPECT_EQ(survey.videoStreamId, 0xE4) << c.name;
        ExpectCounts(survey.counts, built.counts, c.name);
        EXPECT_EQ(survey.resyncs, 0) << c.name;
    }
    const SurveyRecord none =
        SurveyBytes(Concat({PackHeader(true, 0), cases[3].before, PesPacket(0xE1, Filler(300, 0x5A), true),
                            PackHeader(true, 0), cases[3].before}));
    EXPECT_EQ(none.method, SURVEY_PS);
    EXPECT_EQ(none.videoStreamId, 0xE0);
    EXPECT_EQ(none.emptiness, SURVEY_NO_SEQUENCE_HEADER);
}

// Zero bytes after a pack's packets and after the end code, as VCDs have, are
// padding: no resync, and the file is not cut off.
TEST(Survey, PassesOverZeroPadding)
{
    const Built built = ElementaryStream(std::vector<Flags>(40, Flags{false, false, false, 3, 2}), false);
    for (const size_t zeros : {size_t{1}, size_t{2}, size_t{20}, size_t{3000}}) {
        const SurveyRecord survey =
            SurveyBytes(Concat({ProgramStream(built.data, 500, false, true, zeros), Filler(zeros, 0x00)}));
        const std::string name = std::to_string(zeros) + " zero bytes";
        ExpectCounts(survey.counts, built.counts, name);
        EXPECT_EQ(survey.resyncs, 0) << name;
        EXPECT_EQ(survey.skippedBytes, 0) << name;
        EXPECT_FALSE(survey.truncated) << name;
    }
}

// A repeated packet is dropped and counted; garbage between packets is
// passed over to the next sync byte.
TEST(Survey, ResynchronisesTransportStreams)
{
    const Built built = ElementaryStream(MixedPictures());
    SurveyRecord survey = SurveyBytes(TransportStream(built.data, false, true));
    EXPECT_EQ(survey.continuityErrors, 1);
    ExpectCounts(survey.counts, built.counts, "a repeated packet");
    const Bytes whole = TransportStream(built.data, false);
    const size_t at = 188 * 40;
    survey = SurveyBytes(
        Concat({Bytes(whole.begin(), whole.begin() + at), Filler(50, 0x11), Bytes(whole.begin() + at, whole.end())}));
    EXPECT_EQ(survey.resyncs, 1);
    EXPECT_EQ(survey.skippedBytes, 50);
    ExpectCounts(survey.counts, built.counts, "garbage between packets");
    survey = SurveyBytes(Bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2 + 7)));
    EXPECT_TRUE(survey.truncated);
    EXPECT_LT(survey.counts.pictures, built.counts.pictures);
}

// Transport streams written packet by packet: tables in one packet each,
// PES packets on their PIDs, each PID with its own continuity counter.
struct PacketWriter {
    Bytes stream;
    std::array<int, 0x2000> continuity{};

    // A section (after its pointer field) in one packet, the payload filled
    // with padding bytes after it.
    void Table(int pid, const Bytes &section, uint8_t padding)
    {
        Bytes payload = section;
        payload.resize(184, padding);
        Add(TransportPacket(pid, true, continuity[pid]++ % 16, payload, false));
    }
    // A PES packet of stream_id streamId, with a PTS, in packets.
    void Pes(int pid, uint8_t streamId, const Bytes &payload)
    {
        const Bytes pes = PesPacket(streamId, payload, true, PES_PTS_BASE);
        for (size_t at = 0; at < pes.size(); at += 184) {
            const Bytes part(pes.begin() + static_cast<long>(at),
                             pes.begin() + static_cast<long>(std::min(pes.size(), at + 184)));
            Add(TransportPacket(pid, at == 0, continuity[pid]++ % 16, part, false));
        }
    }
    void Add(const Bytes &packet) { stream.insert(stream.end(), packet.begin(), packet.end()); }
};

// PAT: program 1, its PMT on pmtPid. PMT: the streams, (stream_type, PID) each.
Bytes PatSection(int pmtPid)
{
    return Section(0x00, {0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, static_cast<uint8_t>(0xE0 | pmtPid >> 8),
                          static_cast<uint8_t>(pmtPid)});
}

Bytes PmtSection(const std::vector<std::pair<uint8_t, int>> &streams)
{
    Bytes body = {0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00};
    for (const auto &[type, pid] : streams)
        body = Concat({body, {type, static_cast<uint8_t>(0xE0 | pid >> 8), static_cast<uint8_t>(pid), 0xF0, 0x00}});
    return Section(0x02, body);
}

// An elementary stream cut before each sequence header: what a muxer puts
// in a PES packet of its own (ElementaryStream writes one every 15 pictures).
std::vector<Bytes> SequencesOf(const Bytes &video)
{
    const Bytes code = {0x00, 0x00, 0x01, 0xB3};
    std::vector<Bytes> parts;
    auto at = video.begin();
    while (at != video.end()) {
        const auto next = std::search(at + 1, video.end(), code.begin(), code.end());
        parts.emplace_back(at, next);
        at = next;
    }
    return parts;
}

constexpr int PMT_PID = 0x1000;
const uint8_t MPEG2_VIDEO = 0x02, MPEG1_AUDIO = 0x03;

std::vector<Flags> Film(int pictures)
{
    std::vector<Flags> film;
    for (int i = 0; i < pictures; i++)
        film.push_back({i % 2 == 0, true, i % 4 < 2, 3, i % 15 == 0 ? 1 : 2});
    return film;
}

std::vector<Flags> Interlaced(int pictures)
{
    std::vector<Flags> interlaced;
    for (int i = 0; i < pictures; i++)
        interlaced.push_back({false, false, true, 3, i % 15 == 0 ? 1 : 2});
    return interlaced;
}

// The tables (when there are any) before each sequence's PES packet, with
// 0xFF stuffing or zero bytes after their sections; an audio PES packet
// (stream_id 0xC0) before each video one when asked.
Bytes TablesAndVideo(const Bytes &video, const Bytes &pmt, uint8_t padding, bool audio = false)
{
    PacketWriter writer;
    for (const Bytes &sequence : SequencesOf(video)) {
        if (!pmt.empty()) {
            writer.Table(0, PatSection(PMT_PID), padding);
            writer.Table(PMT_PID, pmt, padding);
        }
        if (audio)
            writer.Pes(0x101, 0xC0, Filler(300, 0x00));
        writer.Pes(0x100, 0xE0, sequence);
    }
    return writer.stream;
}

// The tables and their streams, whole: the counts of the video they name,
// the end reached (the invariants' run stops a survey that does not end).
TEST(SurveyTransport, ReadsTablesPaddedWithZeros)
{
    const Built built = ElementaryStream(MixedPictures());
    const Bytes pmt = PmtSection({{MPEG1_AUDIO, 0x101}, {MPEG2_VIDEO, 0x100}});
    for (const uint8_t padding : {uint8_t{0xFF}, uint8_t{0x00}}) {
        const Bytes stream = TablesAndVideo(built.data, pmt, padding);
        const std::string name = padding ? "0xFF stuffing" : "zero padding";
        TempFile file(stream);
        const char *broken = BrokenSurveyInvariant(file.path(), static_cast<int64_t>(stream.size()));
        EXPECT_EQ(broken, nullptr) << name << ": " << broken;
        const SurveyRecord survey = SurveyBytes(stream);
        EXPECT_EQ(survey.method, SURVEY_TS) << name;
        ExpectCounts(survey.counts, built.counts, name);
        EXPECT_EQ(survey.programs, 1) << name;
        EXPECT_FALSE(survey.videoFromPesHeaders) << name;
        EXPECT_EQ(survey.videoStreamId, 0x100) << name;
        EXPECT_EQ(survey.badSections, 0) << name;
        EXPECT_EQ(survey.resyncs, 0) << name;
    }
}

// A PMT that names its own PID as a stream: that PID carries the table, and
// ffmpeg reads the list no further. The video, on a PID the tables do not
// name, is found by its PES headers.
TEST(SurveyTransport, TakesNoStreamOnThePmtsOwnPid)
{
    const Built built = ElementaryStream(MixedPictures());
    for (const auto &streams : {std::vector<std::pair<uint8_t, int>>{{MPEG2_VIDEO, PMT_PID}},
                                std::vector<std::pair<uint8_t, int>>{{MPEG2_VIDEO, PMT_PID}, {MPEG2_VIDEO, 0x200}}}) {
        const SurveyRecord survey = SurveyBytes(TablesAndVideo(built.data, PmtSection(streams), 0xFF));
        const std::string name = std::to_string(streams.size()) + " streams listed";
        ExpectCounts(survey.counts, built.counts, name);
        EXPECT_EQ(survey.videoStreamId, 0x100) << name;
        EXPECT_TRUE(survey.videoFromPesHeaders) << name;
        EXPECT_EQ(survey.programs, 1) << name;
    }
}

// Without tables, the video is the first PID whose PES headers carry a video
// stream_id: an audio PES packet's PID before it is not.
TEST(SurveyTransport, FindsTheVideoPastAudioWithoutTables)
{
    const Built built = ElementaryStream(MixedPictures());
    const SurveyRecord survey = SurveyBytes(TablesAndVideo(built.data, {}, 0xFF, true));
    ExpectCounts(survey.counts, built.counts, "audio before the video");
    EXPECT_EQ(survey.videoStreamId, 0x100);
    EXPECT_TRUE(survey.videoFromPesHeaders);
    EXPECT_EQ(survey.programs, -1);
}

// Two video PIDs and no tables until the third sequence: the first PID's
// pictures are followed, then set aside when the tables name the second,
// whose pictures are counted from its next PES packet on; the observer is
// told to start over.
TEST(SurveyTransport, CountsOnlyThePidTheTablesName)
{
    const std::vector<Bytes> film = SequencesOf(ElementaryStream(Film(120)).data);
    const std::vector<Flags> interlaced = Interlaced(119);
    const std::vector<Bytes> named = SequencesOf(ElementaryStream(interlaced).data);
    const Built counted = ElementaryStream(std::vector<Flags>(interlaced.begin() + 30, interlaced.end()));
    ASSERT_EQ(film.size(), 8u);
    ASSERT_EQ(named.size(), 8u);
    PacketWriter writer;
    for (size_t i = 0; i < film.size(); i++) {
        writer.Pes(0x100, 0xE0, film[i]);
        if (i >= 2) {
            writer.Table(0, PatSection(PMT_PID), 0xFF);
            writer.Table(PMT_PID, PmtSection({{MPEG2_VIDEO, 0x200}}), 0xFF);
        }
        writer.Pes(0x200, 0xE0, named[i]);
    }
    const SurveyRecord survey = SurveyBytes(writer.stream);
    ExpectCounts(survey.counts, counted.counts, "the named PID");
    EXPECT_EQ(survey.videoStreamId, 0x200);
    EXPECT_FALSE(survey.videoFromPesHeaders);
    EXPECT_EQ(survey.picturesSetAside, 45);
    EXPECT_EQ(survey.kindPictures[KIND_SOFT_PULLDOWN], 0);
    ASSERT_EQ(survey.segmentCount, 1);
    EXPECT_EQ(survey.segments[0].kind, KIND_INTERLACED);
    EXPECT_EQ(survey.segments[0].firstPicture, 0);
    TempFile file(writer.stream);
    const char *broken = BrokenSurveyInvariant(file.path(), static_cast<int64_t>(writer.stream.size()));
    EXPECT_EQ(broken, nullptr) << broken;
}

// The packets of a 188-byte stream, each with prefix bytes before it and
// suffix bytes after it.
Bytes Relaid(const Bytes &packets, size_t prefix, size_t suffix)
{
    Bytes stream;
    for (size_t at = 0; at < packets.size(); at += 188)
        stream = Concat({stream, Filler(prefix, 0x00),
                         Bytes(packets.begin() + static_cast<long>(at), packets.begin() + static_cast<long>(at + 188)),
                         Filler(suffix, 0x00)});
    return stream;
}

// 192-byte packets (a time code before each) and 204 (parity after each),
// read as 188-byte ones are: nothing lost or skipped.
TEST(SurveyTransport, ReadsEachPacketLayoutInStep)
{
    const Built built = ElementaryStream(MixedPictures());
    const Bytes packets = TransportStream(built.data, false);
    for (const auto &[prefix, suffix] : {std::pair<size_t, size_t>{0, 0}, {4, 0}, {0, 16}}) {
        const SurveyRecord survey = SurveyBytes(Relaid(packets, prefix, suffix));
        const std::string name = std::to_string(188 + prefix + suffix) + "-byte packets";
        EXPECT_EQ(survey.method, SURVEY_TS) << name;
        ExpectCounts(survey.counts, built.counts, name);
        EXPECT_EQ(survey.resyncs, 0) << name;
        EXPECT_EQ(survey.skippedBytes, 0) << name;
        EXPECT_EQ(survey.continuityErrors, 0) << name;
        EXPECT_FALSE(survey.truncated) << name;
    }
}

// Junk before the first packet, well over a packet long, sync bytes among
// it or all of it (a run of 0x47 is no packet: its headers' adaptation field
// control is the reserved 00): passed over and named, not read as packets.
TEST(SurveyTransport, FindsPacketsAfterLongJunk)
{
    const Built built = ElementaryStream(MixedPictures());
    const Bytes packets = TransportStream(built.data, false);
    std::mt19937 random(47);
    Bytes noise(1200);
    for (uint8_t &byte : noise)
        byte = static_cast<uint8_t>(random());
    for (const Bytes &junk : {Filler(1000, 0x5A), noise, Filler(3000, 0x47), Filler(188 * 16, 0x47)}) {
        const SurveyRecord survey = SurveyBytes(Concat({junk, packets}));
        const std::string name = std::to_string(junk.size()) + " bytes of junk from " + std::to_string(junk[0]);
        EXPECT_EQ(survey.method, SURVEY_TS) << name;
        EXPECT_EQ(survey.containerOffset, static_cast<int64_t>(junk.size())) << name;
        ExpectCounts(survey.counts, built.counts, name);
        EXPECT_EQ(survey.scrambledPackets, 0) << name;
        EXPECT_EQ(survey.resyncs, 0) << name;
        EXPECT_EQ(survey.skippedBytes, 0) << name;
    }
}

// Where the n-th (from 0) Matroska cluster begins in data.
size_t ClusterOffset(const Bytes &data, int n)
{
    const Bytes id = {0x1F, 0x43, 0xB6, 0x75};
    auto at = data.begin();
    for (int i = 0; i <= n; i++)
        at = std::search(at + (i > 0), data.end(), id.begin(), id.end());
    return static_cast<size_t>(at - data.begin());
}

// The bytes of an EBML size that begins with first.
size_t VintBytes(uint8_t first)
{
    size_t bytes = 1;
    while (!(first & 0x80 >> (bytes - 1)))
        bytes++;
    return bytes;
}

// Garbage between clusters, a block whose size passes its cluster's end, a
// cut between elements and one inside a frame: counted, and the rest surveyed.
TEST(Survey, ResynchronisesMatroskaFiles)
{
    const Built built = ElementaryStream(MixedPictures());
    const Bytes whole = MatroskaFile(built.data);
    const size_t second = ClusterOffset(whole, 1);
    SurveyRecord survey =
        SurveyBytes(Concat({Bytes(whole.begin(), whole.begin() + static_cast<long>(second)), Filler(77, 0x5A),
                            Bytes(whole.begin() + static_cast<long>(second), whole.end())}));
    EXPECT_EQ(survey.resyncs, 1);
    EXPECT_EQ(survey.skippedBytes, 77);
    ExpectCounts(survey.counts, built.counts, "garbage between clusters");

    // The second cluster's first block, its size's last byte raised: what
    // is left of the cluster is lost up to the third.
    Bytes bad = whole;
    size_t block = second + 4 + VintBytes(bad[second + 4]);  // past the cluster's ID and size
    block += 2 + (bad[block + 1] & 0x7F);                    // and its timestamp element
    ASSERT_EQ(bad[block], 0xA3);
    bad[block + 1] |= 0x7F;  // the block's size: 7 bits, or the first of more
    survey = SurveyBytes(bad);
    EXPECT_EQ(survey.resyncs, 1);
    EXPECT_EQ(survey.skippedBytes, static_cast<int64_t>(ClusterOffset(whole, 2) - block));
    EXPECT_EQ(survey.counts.pictures, built.counts.pictures - 8);
    EXPECT_FALSE(survey.truncated);

    // Cut where the second cluster would begin: the segment's size says more follows.
    survey = SurveyBytes(Bytes(whole.begin(), whole.begin() + static_cast<long>(second)));
    EXPECT_TRUE(survey.truncated);
    EXPECT_EQ(survey.resyncs, 0);
    EXPECT_EQ(survey.counts.pictures, 8);
    survey = SurveyBytes(Bytes(whole.begin(), whole.begin() + static_cast<long>(second + 100)));
    EXPECT_TRUE(survey.truncated);
    EXPECT_EQ(survey.counts.pictures, 9);
}

// A Matroska file says which track it follows, how many it holds, and why
// it counted nothing.
TEST(Survey, NamesWhatAMatroskaFileHolds)
{
    SurveyRecord survey = SurveyBytes(MatroskaFile(ElementaryStream(MixedPictures()).data));
    EXPECT_EQ(survey.videoStreamId, 1);
    EXPECT_EQ(survey.tracks, 2);
    EXPECT_EQ(survey.emptiness, SURVEY_HAS_PICTURES);
    survey = SurveyBytes(MatroskaFile(ElementaryStream(MixedPictures()).data, OfCodec("V_MPEG4/ISO/ASP")));
    EXPECT_EQ(survey.method, SURVEY_MKV);
    EXPECT_EQ(survey.videoStreamId, -1);
    EXPECT_EQ(survey.tracks, 2);
    EXPECT_EQ(survey.counts.pictures, 0);
    EXPECT_EQ(survey.emptiness, SURVEY_NO_VIDEO_STREAM);
    MatroskaOptions zlib;
    zlib.zlib = true;
    survey = SurveyBytes(MatroskaFile(ElementaryStream(MixedPictures()).data, zlib));
    EXPECT_EQ(survey.videoStreamId, 1);
    EXPECT_EQ(survey.counts.pictures, 0);
    EXPECT_EQ(survey.counts.sequenceHeaders, 0);
    EXPECT_EQ(survey.emptiness, SURVEY_VIDEO_ENCODED);
    survey = SurveyBytes(Concat({Filler(100), MatroskaFile(ElementaryStream(MixedPictures()).data)}));
    EXPECT_EQ(survey.method, SURVEY_MKV);
    EXPECT_EQ(survey.containerOffset, 100);
}

// The value of the EBML size at data[at], and its bytes in length.
uint64_t VintValue(const Bytes &data, size_t at, size_t &length)
{
    length = VintBytes(data[at]);
    uint64_t value = data[at] & (0xFF >> length);
    for (size_t i = 1; i < length; i++)
        value = value << 8 | data[at + i];
    return value;
}

// Where the Tracks element begins and ends: the ID that no SeekID (53 AB 84) holds.
std::pair<size_t, size_t> TracksElement(const Bytes &data)
{
    const Bytes id = {0x16, 0x54, 0xAE, 0x6B};
    auto at = data.begin();
    do
        at = std::search(at + 1, data.end(), id.begin(), id.end());
    while (at[-1] == 0x84 && at[-2] == 0xAB && at[-3] == 0x53);
    const size_t start = static_cast<size_t>(at - data.begin());
    size_t length;
    const uint64_t size = VintValue(data, start + 4, length);
    return {start, start + 4 + length + size};
}

// Every single bit flipped in the bytes before the first cluster but the
// Tracks element's: the EBML header, the segment's start, its SeekHead, the
// Void after it, Info. The Tracks element and the clusters are whole, so
// the track list is read and every picture found: the elements are known by
// their IDs, not by the sizes around them or by the SeekHead.
TEST(SurveyMatroskaDamage, FindsEveryPictureAfterOneBitFlippedBeforeTheClusters)
{
    const std::vector<Flags> mixed = MixedPictures();
    const Built built = ElementaryStream(std::vector<Flags>(mixed.begin(), mixed.begin() + 20), true, 20);
    MatroskaOptions options;
    options.seekHead = true;
    const Bytes whole = MatroskaFile(built.data, options);
    const auto [tracksStart, tracksEnd] = TracksElement(whole);
    const size_t clusters = ClusterOffset(whole, 0);
    ASSERT_LE(tracksEnd, clusters);
    int64_t flips = 0;
    std::vector<std::string> lost;
    for (size_t at = 0; at < clusters; at++) {
        if (at >= tracksStart && at < tracksEnd)
            continue;
        for (int bit = 0; bit < 8; bit++, flips++) {
            Bytes bad = whole;
            bad[at] ^= static_cast<uint8_t>(1 << bit);
            const SurveyRecord survey = SurveyBytes(bad);
            if (survey.method != SURVEY_MKV || survey.tracks != 2 || survey.videoStreamId != 1 ||
                survey.counts.pictures != built.counts.pictures ||
                survey.counts.sequenceHeaders != built.counts.sequenceHeaders)
                lost.push_back("byte " + std::to_string(at) + " bit " + std::to_string(bit) + ": " +
                               std::to_string(survey.counts.pictures) + " pictures, " + std::to_string(survey.tracks) +
                               " tracks (" + SurveyMethodName(survey.method) + ")");
        }
    }
    EXPECT_GT(flips, 8 * 100);
    EXPECT_TRUE(lost.empty()) << lost.size() << " flips lose pictures, the first: " << lost.front();
}

// A file whose first bytes are gone, its EBML header, segment start and track
// list with them, is found by its clusters, and the video track by its frames
// that begin with a sequence header. Its first 8 pictures stand in the first
// cluster, the rest (a sequence header before every fifteenth) 8 to a
// cluster after them, each cluster's first block the video's, then the
// laced audio that reads as MPEG video: what is counted is the stream from
// the first sequence header in the clusters left, as if it were cut there.
TEST(SurveyMatroskaDamage, FindsAFileCutAtItsStartByItsClusters)
{
    const std::vector<Flags> mixed = MixedPictures();
    const std::vector<Flags> first(mixed.begin(), mixed.begin() + 8), rest(mixed.begin() + 8, mixed.begin() + 48);
    const Bytes whole = MatroskaFile(Concat({ElementaryStream(first).data, ElementaryStream(rest).data}));
    struct CutCase {
        std::string name;
        size_t cut;
        int64_t containerOffset;
        int fromPicture;  // of rest, the first counted; -1: none
    };
    const std::vector<CutCase> cases = {
        {"at the second cluster", ClusterOffset(whole, 1), 0, 0},
        {"inside the first cluster", ClusterOffset(whole, 1) - 100, 100, 0},
        {"inside the first cluster's ID", ClusterOffset(whole, 0) + 2,
         static_cast<int64_t>(ClusterOffset(whole, 1) - ClusterOffset(whole, 0) - 2), 0},
        // Pictures 8 to 14 of rest have no sequence header before them.
        {"at the third cluster", ClusterOffset(whole, 2), 0, 15},
        {"at the fourth cluster", ClusterOffset(whole, 3), 0, 30},
        // Pictures 32 to 39: no sequence header, and the audio is not taken for video.
        {"at the last cluster", ClusterOffset(whole, 5), 0, -1},
    };
    for (const CutCase &c : cases) {
        const SurveyRecord survey = SurveyBytes(Bytes(whole.begin() + static_cast<long>(c.cut), whole.end()));
        EXPECT_EQ(survey.method, SURVEY_MKV) << c.name;
        EXPECT_EQ(survey.containerOffset, c.containerOffset) << c.name;
        EXPECT_EQ(survey.tracks, -1) << c.name;
        EXPECT_EQ(survey.resyncs, 0) << c.name;
        EXPECT_FALSE(survey.truncated) << c.name;
        if (c.fromPicture < 0) {
            EXPECT_EQ(survey.videoStreamId, -1) << c.name;
            EXPECT_EQ(survey.counts.pictures, 0) << c.name;
            EXPECT_EQ(survey.emptiness, SURVEY_NO_VIDEO_STREAM) << c.name;
            continue;
        }
        EXPECT_EQ(survey.videoStreamId, 1) << c.name;
        ExpectCounts(survey.counts,
                     ElementaryStream(std::vector<Flags>(rest.begin() + c.fromPicture, rest.end())).counts, c.name);
    }
}

// A lace whose first frame has no bytes: the video's headers are counted
// once, the frame after it beginning with the sequence header that
// CodecPrivate also holds.
TEST(SurveyMatroskaDamage, PassesAnEmptyFirstFrame)
{
    const Built built = ElementaryStream(MixedPictures());
    for (const int lacing : {XIPH_LACE, EBML_LACE}) {
        MatroskaOptions options = Laced(lacing, lacing == EBML_LACE);
        options.emptyFirstFrame = true;
        const SurveyRecord survey = SurveyBytes(MatroskaFile(built.data, options));
        const std::string name = lacing == XIPH_LACE ? "Xiph lacing" : "EBML lacing";
        ExpectCounts(survey.counts, built.counts, name);
        EXPECT_EQ(survey.resyncs, 0) << name;
    }
}

// Damage as a fuzzer makes it, a few changes at a time: a bit flipped, a run
// deleted, repeated elsewhere or overwritten with bytes that start codes, sync,
// stream ids and Matroska's cluster ID are made of, or the file cut off.
Bytes Damaged(Bytes data, std::mt19937 &random)
{
    static const uint8_t pieces[] = {0x00, 0x00, 0x01, 0xB3, 0xB5, 0x00, 0xBA, 0xE0,
                                     0x47, 0xFF, 0x10, 0x88, 0x1F, 0x43, 0xB6, 0x75};
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < changes && !data.empty(); i++) {
        const auto at = static_cast<std::ptrdiff_t>(random() % data.size());
        const std::ptrdiff_t run = std::min<std::ptrdiff_t>(1 + static_cast<std::ptrdiff_t>(random() % 400),
                                                            static_cast<std::ptrdiff_t>(data.size()) - at);
        switch (random() % 5) {
        case 0:
            data[at] ^= static_cast<uint8_t>(1 << random() % 8);
            break;
        case 1:
            data.erase(data.begin() + at, data.begin() + at + run);
            break;
        case 2: {
            const Bytes copy(data.begin() + at, data.begin() + at + run);
            data.insert(data.begin() + static_cast<std::ptrdiff_t>(random() % (data.size() + 1)), copy.begin(),
                        copy.end());
            break;
        }
        case 3:
            for (std::ptrdiff_t j = 0; j < run; j++)
                data[at + j] = pieces[random() % sizeof pieces];
            break;
        default:
            data.resize(at);
        }
    }
    return data;
}

// The survey's invariants on each file whole, then rounds - 1 times damaged.
void ExpectInvariantsWhenDamaged(const std::vector<std::pair<std::string, Bytes>> &files, int rounds,
                                 std::mt19937::result_type seed)
{
    std::mt19937 random(seed);
    for (const auto &[name, data] : files)
        for (int round = 0; round < rounds; round++) {
            const Bytes input = round == 0 ? data : Damaged(data, random);
            TempFile file(input);
            const char *broken = BrokenSurveyInvariant(file.path(), static_cast<int64_t>(input.size()));
            EXPECT_EQ(broken, nullptr) << name << ", round " << round << ": " << broken;
        }
}

// The fuzzer's invariants, here on Linux and under Wine alike: on the
// streams built here, the samples and the check's cases, whole and damaged.
TEST(Survey, HoldsItsInvariantsOnDamagedStreams)
{
    std::vector<std::pair<std::string, Bytes>> streams;
    for (StreamCase &c : StreamCases())
        streams.emplace_back(c.name, std::move(c.data));
    for (const auto &[name, expected] : ExpectedSampleResults())
        streams.emplace_back(name, FileBytes(SampleDirectory() / name));
    for (ByteCase &c : CheckCases())
        streams.emplace_back(c.name, std::move(c.data));
    for (auto &seed : AviSeeds())
        streams.push_back(std::move(seed));
    for (const std::filesystem::directory_entry &entry : std::filesystem::directory_iterator(
             std::filesystem::path(RAVLO_TEST_DATA_DIR).parent_path() / "fuzz" / "regressions"))
        if (entry.path().extension() != ".md")
            streams.emplace_back(entry.path().filename().string(), FileBytes(entry.path()));
    ExpectInvariantsWhenDamaged(streams, 25, 15);
}

TEST(Survey, FailsWholeWhenItCannotRead)
{
    BitstreamSource source{};
    source.path = "/nonexistent/ravlo-survey";
    SurveyRecord survey;
    EXPECT_EQ(SurveyMpegVideoSource(TestReader(), source, survey), -1);
    EXPECT_EQ(survey.ending, SURVEY_NOT_OPENED);
    EXPECT_EQ(survey.openFailure, BITSTREAM_CANNOT_OPEN);
    const SurveyRecord empty = SurveyBytes({});
    EXPECT_EQ(empty.ending, SURVEY_NOT_OPENED);
    EXPECT_EQ(empty.openFailure, BITSTREAM_EMPTY);
    EXPECT_EQ(empty.counts.pictures, 0);
}

#ifndef _WIN32
// A named FIFO is read once, by the survey alone: its counts are the
// stream's, and the check, which would have taken the data, is not run. A
// survey left waiting for a second writer is released after five seconds,
// and fails.
TEST(Survey, ReadsANamedFifoOnce)
{
    const Built built = ElementaryStream(MixedPictures());
    Fifo fifo;
    std::thread writer([&] {
        const int fd = open(fifo.path(), O_WRONLY);
        if (fd >= 0) {
            WriteAll(fd, built.data);
            close(fd);
        }
    });
    std::atomic<bool> finished{false};
    static SurveyRecord survey;
    std::thread caller([&] {
        BitstreamSource source{};
        source.path = fifo.path();
        SurveyMpegVideoSource(TestReader(), source, survey);
        finished = true;
    });
    const bool waitedForAnotherWriter = fifo.ReleasedAfter([&] { return finished.load(); }, 5000);
    caller.join();
    writer.join();
    EXPECT_FALSE(waitedForAnotherWriter);
    EXPECT_EQ(survey.ending, SURVEY_COMPLETE);
    EXPECT_FALSE(survey.checkRun);
    ExpectCounts(survey.counts, built.counts, "named FIFO");
}
#endif

// MOV files as ffmpeg does not write them (tests/mov_file.cpp): each layout
// of boxes, tables and sample entries gives the video's counts, and the
// audio chunks between, which read as MPEG video headers, none.
MovOptions Mov(void (*change)(MovOptions &))
{
    MovOptions options;
    change(options);
    return options;
}

struct MovCase {
    std::string name;
    MovOptions options;
    bool mpeg1 = false;
};

std::vector<MovCase> MovCases()
{
    return {
        {"moov after the mdat, m2v1", {}},
        {"moov first", Mov([](MovOptions &o) { o.moovFirst = true; })},
        {"co64 chunk offsets", Mov([](MovOptions &o) { o.co64 = true; })},
        {"64-bit box sizes", Mov([](MovOptions &o) { o.boxSize = BOX_64_BIT; })},
        {"mdat of size 0, to the end", Mov([](MovOptions &o) {
             o.moovFirst = true;
             o.boxSize = MDAT_TO_END;
         })},
        {"a sample a chunk", Mov([](MovOptions &o) { o.samplesPerChunk = 1; })},
        {"fragments, trun data offsets from the moof", Mov([](MovOptions &o) { o.fragmented = true; })},
        {"mp4v with an MPEG-2 Main profile esds", Mov([](MovOptions &o) {
             o.format = "mp4v";
             o.objectType = 0x61;
         })},
        {"mp4v with an MPEG-1 esds", Mov([](MovOptions &o) {
             o.format = "mp4v";
             o.objectType = 0x6A;
         }),
         true},
        {"QuickTime m1v", Mov([](MovOptions &o) { o.format = "m1v "; }), true},
        {"XDCAM HD422 xd5c", Mov([](MovOptions &o) { o.format = "xd5c"; })},
        {"XDCAM EX xdvb", Mov([](MovOptions &o) { o.format = "xdvb"; })},
        {"IMX mx5n", Mov([](MovOptions &o) { o.format = "mx5n"; })},
        {"HDV hdv2", Mov([](MovOptions &o) { o.format = "hdv2"; })},
        {"tables across the chunk boundary", Mov([](MovOptions &o) {
             o.moovFirst = true;
             o.leadingFree = BITSTREAM_BUFFER_SIZE - 200;
         })},
        {"samples across the chunk boundary", Mov([](MovOptions &o) { o.leadingFree = BITSTREAM_BUFFER_SIZE - 2000; })},
    };
}

TEST(SurveyMov, CountsTheVideoTrackOfEachLayout)
{
    const Built mpeg2 = ElementaryStream(MixedPictures());
    const Built mpeg1 = ElementaryStream(std::vector<Flags>(40, Flags{false, false, false, 3, 2}), false);
    for (const MovCase &c : MovCases()) {
        const Built &video = c.mpeg1 ? mpeg1 : mpeg2;
        const SurveyRecord survey = SurveyBytes(MovFile(video.data, c.options));
        EXPECT_EQ(survey.ending, SURVEY_COMPLETE) << c.name;
        EXPECT_EQ(survey.method, SURVEY_MOV) << c.name;
        EXPECT_EQ(survey.videoStreamId, 2) << c.name;
        ExpectCounts(survey.counts, video.counts, c.name);
        EXPECT_FALSE(survey.truncated) << c.name;
    }
}

SurveyRecord SurveyStream(const Bytes &data)
{
    PiecesSource pieces{&data, 0, 4096, SIZE_MAX};
    BitstreamSource source{};
    source.read = ReadPieces;
    source.readContext = &pieces;
    SurveyRecord survey;
    SurveyMpegVideoSource(TestReader(), source, survey);
    return survey;
}

// Read once, a stream's tables are held when they come first and fit; else
// its samples are not read, and the record says why.
TEST(SurveyMov, ReadsAStreamOnce)
{
    const Built built = ElementaryStream(MixedPictures());
    for (const MovCase &c : MovCases()) {
        if (c.mpeg1)
            continue;
        const SurveyRecord survey = SurveyStream(MovFile(built.data, c.options));
        EXPECT_EQ(survey.method, SURVEY_MOV) << c.name;
        EXPECT_EQ(survey.ending, SURVEY_COMPLETE) << c.name;
        if (c.options.moovFirst || c.options.fragmented) {
            ExpectCounts(survey.counts, built.counts, c.name + ", a stream");
            EXPECT_EQ(survey.emptiness, SURVEY_HAS_PICTURES) << c.name;
        } else {
            EXPECT_EQ(survey.counts.pictures, 0) << c.name;
            EXPECT_EQ(survey.emptiness, SURVEY_TABLES_AFTER_SAMPLES) << c.name;
            EXPECT_EQ(survey.videoStreamId, 2) << c.name;
        }
    }
    MovOptions large;
    large.moovFirst = true;
    large.moovPadding = 60000;
    const SurveyRecord survey = SurveyStream(MovFile(built.data, large));
    EXPECT_EQ(survey.counts.pictures, 0);
    EXPECT_EQ(survey.emptiness, SURVEY_TABLES_TOO_LARGE);
    ExpectCounts(SurveyBytes(MovFile(built.data, large)).counts, built.counts, "large moov in a file");
}

TEST(SurveyMov, FollowsNoOtherCodec)
{
    const Built built = ElementaryStream(MixedPictures());
    for (const auto &[format, objectType] :
         std::vector<std::pair<std::string, int>>{{"avc1", -1}, {"mp4v", 0x20}, {"mp4v", -1}, {"mpg2", -1}}) {
        MovOptions options;
        options.format = format;
        options.objectType = objectType;
        const SurveyRecord survey = SurveyBytes(MovFile(built.data, options));
        EXPECT_EQ(survey.method, SURVEY_MOV) << format;
        EXPECT_EQ(survey.counts.pictures, 0) << format << " " << objectType;
        EXPECT_EQ(survey.emptiness, SURVEY_NO_VIDEO_STREAM) << format;
    }
}

// Cut off in the mdat, the pictures before the cut count; a box size that
// cannot stand ends the walk.
TEST(SurveyMov, CountsWhatACutOrDamagedFileHolds)
{
    const Built built = ElementaryStream(MixedPictures());
    MovOptions first;
    first.moovFirst = true;
    Bytes file = MovFile(built.data, first);
    file.resize(file.size() * 2 / 3);
    SurveyRecord survey = SurveyBytes(file);
    EXPECT_TRUE(survey.truncated);
    EXPECT_GT(survey.counts.pictures, 0);
    EXPECT_LT(survey.counts.pictures, built.counts.pictures);
    Bytes damaged = MovFile(built.data, first);
    const Bytes four = {0x00, 0x00, 0x00, 0x04};
    std::copy(four.begin(), four.end(), damaged.begin() + 20);  // the moov after the ftyp: 4 bytes
    survey = SurveyBytes(damaged);
    EXPECT_EQ(survey.method, SURVEY_MOV);
    EXPECT_EQ(survey.counts.pictures, 0);
    EXPECT_EQ(survey.skippedBytes, static_cast<int64_t>(damaged.size()) - 28);
}

TEST(SurveyMov, HoldsItsInvariantsOnDamagedFiles)
{
    ExpectInvariantsWhenDamaged(MovSeeds(), 200, 4);
}

// Each picture's PTS as the observer is told it, and the record: the file
// read by its path, or once as a stream.
std::vector<int64_t> ObservedPts(const Bytes &data, bool stream, SurveyRecord &survey)
{
    std::vector<int64_t> told;
    const SurveyObserver observer{[](void *context, const SurveyPicture &picture) {
                                      static_cast<std::vector<int64_t> *>(context)->push_back(picture.pts);
                                  },
                                  &told};
    TempFile file(data);
    PiecesSource pieces{&data, 0, 4096, SIZE_MAX};
    BitstreamSource source{};
    if (stream) {
        source.read = ReadPieces;
        source.readContext = &pieces;
    } else {
        source.path = file.path();
    }
    SurveyMpegVideoSource(TestReader(), source, survey, &observer);
    return told;
}

// Each sample's PTS by the rule: the decode durations of the samples before
// it from the base, plus its composition offset, in the timescale, on the
// 90 kHz clock to the nearest tick, halves up; -1 without a timescale,
// before 0 or past what a 33-bit stamp holds.
std::vector<int64_t> MediaTimePts(const MovOptions &options, size_t samples, bool haveTimes = true)
{
    std::vector<int64_t> pts;
    int64_t decodeTime = static_cast<int64_t>(options.baseDecodeTime);
    for (size_t k = 0; k < samples; k++) {
        const int64_t offset = options.compositionOffsets.empty() ? 0 : options.compositionOffsets[k];
        const int64_t time = decodeTime + offset;
        const int64_t scale = options.timescale;
        const int64_t ticks = !haveTimes || scale == 0 || time < 0 ? -1 : (time * 180000 / scale + 1) / 2;
        pts.push_back(ticks < int64_t{1} << 33 ? ticks : -1);
        decodeTime += options.durations[options.durationsIn ? 0 : k];
    }
    return pts;
}

// The samples' times in the track's timescale (tests/mov_file.cpp): the
// sample tables' stts and ctts, version 0 and 1, and the fragments' track
// runs, tfhd and trex defaults and tfdt; each picture takes the PTS of the
// sample its start code begins in, in a file and read once as a stream.
TEST(SurveyMovTimes, GivesEachPictureItsSamplesPts)
{
    const Built built = ElementaryStream(MixedPictures());
    const size_t samples = MixedPictures().size();
    std::vector<uint32_t> durations;
    std::vector<int32_t> reordered, signedOffsets;
    for (size_t k = 0; k < samples; k++) {
        durations.push_back(k % 7 == 0 ? 3003 : k < 30 ? 1001 : 1502);
        // I or P pictures shown after the two B pictures coded after them.
        reordered.push_back(k % 3 == 0 ? 3003 : 0);
        signedOffsets.push_back(k % 3 == 0 ? 2002 : -1001);
    }
    struct TimesCase {
        std::string name;
        MovOptions options;
        bool haveTimes = true;
    };
    const auto timed = [&](void (*change)(MovOptions &)) {
        MovOptions options;
        options.timescale = 30000;
        options.durations = durations;
        change(options);
        return options;
    };
    const std::vector<TimesCase> cases = {
        {"stts runs", timed([](MovOptions &) {})},
        {"moov first", timed([](MovOptions &o) { o.moovFirst = true; })},
        {"a timescale of halves of a tick", timed([](MovOptions &o) { o.timescale = 180000; })},
        {"a timescale of 1,000", timed([](MovOptions &o) { o.timescale = 1000; })},
        {"no mdhd", timed([](MovOptions &o) { o.timescale = 0; })},
        {"no stts", timed([](MovOptions &o) { o.stts = false; }), false},
        {"fragments, durations in the runs", timed([](MovOptions &o) { o.fragmented = true; })},
        {"fragments with a tfdt past 32 bits", timed([](MovOptions &o) {
             o.fragmented = true;
             o.tfdt = true;
             o.timescale = 180000;
             o.baseDecodeTime = (uint64_t{1} << 32) + 90000;
         })},
        {"fragments past what a stamp holds", timed([](MovOptions &o) {
             o.fragmented = true;
             o.tfdt = true;
             o.baseDecodeTime = uint64_t{1} << 40;
         })},
        {"fragments, the tfhd's default duration", timed([](MovOptions &o) {
             o.fragmented = true;
             o.durationsIn = DURATIONS_IN_TFHD;
         })},
        {"fragments, the trex's default duration", timed([](MovOptions &o) {
             o.fragmented = true;
             o.durationsIn = DURATIONS_IN_TREX;
         })},
    };
    std::vector<TimesCase> all = cases;
    for (const TimesCase &c : cases) {
        if (c.name.find("fragments") == std::string::npos && c.name.find("moov first") == std::string::npos)
            continue;
        for (const auto &[version, offsets] : {std::pair{0, reordered}, std::pair{1, signedOffsets}}) {
            TimesCase withOffsets = c;
            withOffsets.name += ", composition offsets of version " + std::to_string(version);
            withOffsets.options.timesVersion = version;
            withOffsets.options.compositionOffsets = offsets;
            all.push_back(withOffsets);
        }
    }
    for (const TimesCase &c : all) {
        const std::vector<int64_t> expected = MediaTimePts(c.options, samples, c.haveTimes);
        for (const bool stream : {false, true}) {
            if (stream && !c.options.moovFirst && !c.options.fragmented)
                continue;
            const std::string name = c.name + (stream ? ", a stream" : ", a file");
            SurveyRecord survey;
            EXPECT_EQ(ObservedPts(MovFile(built.data, c.options), stream, survey), expected) << name;
            ExpectCounts(survey.counts, built.counts, name);
            ASSERT_EQ(survey.segmentCount, 2) << name;
            for (int i = 0; i < survey.segmentCount; i++)
                EXPECT_EQ(survey.segments[i].pts, expected[static_cast<size_t>(survey.segments[i].firstPicture)])
                    << name << ", segment " << i;
        }
    }
}

// The timestamp rule on pictures and segments laid out by hand, in ticks of
// a field period F of 29.97 video. Display order holds each I or P picture
// back until the next, and a pair of field pictures is one frame; a
// segment's first frame (by the time shown before it) is at the segment's
// start even where display order puts it later; film is spread evenly.
TEST(TimecodeRule, RangesOfHandMadeStreams)
{
    const int64_t F = DISPLAY_TICKS_PER_SECOND * 1001 / 60000;
    const auto segment = [](int32_t kind, int64_t first, int64_t pictures, int64_t start, int64_t ticks) {
        SurveySegment made{};
        made.kind = kind;
        made.firstPicture = first;
        made.pictures = pictures;
        made.startTicks = start;
        made.ticks = ticks;
        return made;
    };
    const struct {
        const char *name;
        std::vector<CodedPicture> pictures;  // coding order
        std::vector<SurveySegment> segments;
        std::vector<TimecodeRange> ranges;
    } cases[] = {
        // I0 P1 B2 B3, shown I0 B2 B3 P1 at 0, 2F, 4F, 6F: the second segment
        // begins at B2 in coding order (at 5F), but B2 and B3 are shown in the
        // first's time; P1, the first frame shown in its own, moves to 5F and
        // lasts until the end, 9F.
        {"segment starting at a B picture",
         {{false, false, 2 * F}, {false, false, 3 * F}, {false, true, 2 * F}, {false, true, 2 * F}},
         {segment(KIND_INTERLACED, 0, 2, 0, 5 * F), segment(KIND_PROGRESSIVE, 2, 2, 5 * F, 4 * F)},
         {{0, 2, 0, 4 * F}, {2, 1, 4 * F, F}, {3, 1, 5 * F, 4 * F}}},
        // Two field pictures make one frame; then film of 3 and 2 fields
        // spread evenly, 2.5 F apart, from where the fields end.
        {"field pair, then film",
         {{true, false, F}, {true, false, F}, {false, false, 3 * F}, {false, false, 2 * F}},
         {segment(KIND_INTERLACED, 0, 2, 0, 2 * F), segment(KIND_SOFT_PULLDOWN, 2, 2, 2 * F, 5 * F)},
         {{0, 1, 0, 2 * F}, {1, 2, 2 * F, 5 * F}}},
        // Past the segments listed, frames at their own times.
        {"segments not listed",
         {{false, false, 2 * F}, {false, false, 3 * F}, {false, false, 3 * F}},
         {segment(KIND_INTERLACED, 0, 1, 0, 2 * F)},
         {{0, 1, 0, 2 * F}, {1, 2, 2 * F, 6 * F}}},
    };
    for (const auto &c : cases) {
        static SurveyRecord survey;
        survey = SurveyRecord{};
        survey.segmentCount = static_cast<int32_t>(c.segments.size());
        std::copy(c.segments.begin(), c.segments.end(), survey.segments);
        const std::vector<TimecodeRange> ranges = TimecodeRanges(c.pictures, survey);
        ASSERT_EQ(ranges.size(), c.ranges.size()) << c.name;
        for (size_t i = 0; i < ranges.size(); i++) {
            EXPECT_EQ(ranges[i].firstFrame, c.ranges[i].firstFrame) << c.name << " range " << i;
            EXPECT_EQ(ranges[i].frames, c.ranges[i].frames) << c.name << " range " << i;
            EXPECT_EQ(ranges[i].startTicks, c.ranges[i].startTicks) << c.name << " range " << i;
            EXPECT_EQ(ranges[i].ticks, c.ranges[i].ticks) << c.name << " range " << i;
        }
    }
}

// The files' text: v2 in milliseconds to the nanosecond, v1 a rate a range.
TEST(TimecodeRule, FileText)
{
    const int64_t F = DISPLAY_TICKS_PER_SECOND * 1001 / 60000;
    const std::vector<TimecodeRange> ranges = {{0, 2, 0, 5 * F}, {2, 1, 5 * F, 2 * F}};
    EXPECT_EQ(TimecodeFileText(ranges, 2), "# timestamp format v2\n0.000000\n41.708333\n83.416667\n");
    EXPECT_EQ(TimecodeFileText(ranges, 1),
              "# timestamp format v1\nassume 23.976023976\n0,1,23.976023976\n2,2,29.97002997\n");
}

// A survey that sets a stream aside starts the pictures again from index 0:
// the file then holds the stream followed from there, as if it were alone.
TEST(TimecodeRule, FileOfAStreamAfterOneSetAside)
{
    const int64_t F = DISPLAY_TICKS_PER_SECOND * 1001 / 60000;
    const auto picture = [](int64_t index, int32_t type, int64_t ticks) {
        SurveyPicture made{};
        made.index = index;
        made.picture_coding_type = type;
        made.picture_structure = FRAME_PICTURE;
        made.ticks = ticks;
        return made;
    };
    const std::vector<SurveyPicture> setAside = {picture(0, 1, 2 * F), picture(1, 2, 2 * F), picture(2, 3, 2 * F)};
    const std::vector<SurveyPicture> followed = {picture(0, 1, 3 * F), picture(1, 2, 2 * F), picture(2, 3, 3 * F),
                                                 picture(3, 3, 2 * F)};
    static SurveyRecord survey;
    survey = SurveyRecord{};
    std::vector<CodedPicture> alone;
    for (const SurveyPicture &p : followed)
        alone.push_back({false, p.picture_coding_type == 3, p.ticks});
    for (int version : {1, 2}) {
        const TempFile file(Bytes{});
        {
            TimecodeFile timecodes(file.path());
            const SurveyObserver observer = timecodes.Observer();
            for (const auto *pictures : {&setAside, &followed})
                for (const SurveyPicture &p : *pictures)
                    observer.picture(observer.context, p);
            ASSERT_EQ(timecodes.Write(survey, version), 0);
        }
        std::ifstream written(file.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, TimecodeFileText(TimecodeRanges(alone, survey), version)) << version;
    }
}

// AVI files written by tests/avi_file.cpp: the video stream's chunks,
// wherever the file holds them, counted as the stream they were made from;
// the audio and index chunks, which read as headers, not.
AviOptions AviCodes(const std::string &handler, const std::string &compression)
{
    AviOptions options;
    options.handler = handler;
    options.compression = compression;
    return options;
}

struct AviCase {
    std::string name;
    Bytes video;
    AviOptions options;
    SurveyCounts counts;
    int32_t videoStream;
};

std::vector<AviCase> AviCases()
{
    const Built mpeg2 = ElementaryStream(MixedPictures());
    const Built mpeg1 = ElementaryStream(std::vector<Flags>(40, Flags{false, false, false, 3, 2}), false);
    AviOptions audioFirst;
    audioFirst.audioFirst = true;
    AviOptions extended;
    extended.extendedFrom = 50;
    AviOptions junk;
    junk.junk = true;
    AviOptions recLists;
    recLists.recLists = true;
    AviOptions oddChunks;
    oddChunks.frameBytes = 333;
    AviOptions everything = extended;
    everything.junk = everything.recLists = everything.audioFirst = true;
    everything.frameBytes = 7;
    return {
        {"AVI", mpeg2.data, {}, mpeg2.counts, 0},
        {"AVI, video the second stream", mpeg2.data, audioFirst, mpeg2.counts, 1},
        {"AVI with a RIFF AVIX", mpeg2.data, extended, mpeg2.counts, 0},
        {"AVI with JUNK chunks", mpeg2.data, junk, mpeg2.counts, 0},
        {"AVI with LIST rec", mpeg2.data, recLists, mpeg2.counts, 0},
        {"AVI, chunks of odd size, padded", mpeg2.data, oddChunks, mpeg2.counts, 0},
        {"AVI, AVIX, JUNK, LIST rec, 7-byte chunks", mpeg2.data, everything, mpeg2.counts, 1},
        {"AVI MPEG-1", mpeg1.data, AviCodes("mpg1", "mpg1"), mpeg1.counts, 0},
        {"AVI, MPEG by its compression alone", mpeg2.data, AviCodes("    ", "MPEG"), mpeg2.counts, 0},
        {"AVI, MPEG by its handler alone", mpeg2.data, AviCodes("MMES", std::string(4, '\0')), mpeg2.counts, 0},
        {"AVI, IMX code in small letters", mpeg2.data, AviCodes("mx3n", "mx3n"), mpeg2.counts, 0},
        {"AVI, MPEG-2 by its binary code", mpeg2.data, AviCodes("    ", std::string("\x02\0\0\x10", 4)), mpeg2.counts,
         0},
    };
}

TEST(SurveyAvi, CountsTheVideoStreamsChunks)
{
    for (const AviCase &c : AviCases()) {
        const SurveyRecord survey = SurveyBytes(AviFile(c.video, c.options));
        EXPECT_EQ(survey.ending, SURVEY_COMPLETE) << c.name;
        EXPECT_EQ(survey.method, SURVEY_AVI) << c.name;
        EXPECT_EQ(survey.videoStreamId, c.videoStream) << c.name;
        ExpectCounts(survey.counts, c.counts, c.name);
        EXPECT_EQ(survey.resyncs, 0) << c.name;
        EXPECT_EQ(survey.skippedBytes, 0) << c.name;
        EXPECT_FALSE(survey.truncated) << c.name;
    }
}

// Offset of the nth chunk with this ID in an AVI file.
size_t AviChunkOffset(const Bytes &data, const std::string &id, int n)
{
    for (size_t i = 0; i + 4 <= data.size(); i++)
        if (std::equal(id.begin(), id.end(), data.begin() + static_cast<std::ptrdiff_t>(i)) && n-- == 0)
            return i;
    return data.size();
}

uint32_t AviChunkSize(const Bytes &data, size_t at)
{
    return data[at + 4] | data[at + 5] << 8 | data[at + 6] << 16 | static_cast<uint32_t>(data[at + 7]) << 24;
}

// The video layer has each picture at its own offset in the file.
TEST(SurveyAvi, SegmentsStartAtTheirPicturesOffsets)
{
    const Bytes data = AviFile(ElementaryStream(MixedPictures()).data);
    const SurveyRecord survey = SurveyBytes(data);
    ASSERT_EQ(survey.segmentCount, 2);
    // Picture n begins its video chunk, or follows the sequence header there.
    const auto pictureOffset = [&data](int n) {
        const size_t at = AviChunkOffset(data, "00dc", n) + 8;
        return static_cast<int64_t>(at) +
               PictureOffset(Bytes(data.begin() + static_cast<std::ptrdiff_t>(at), data.end()), 0);
    };
    EXPECT_EQ(survey.segments[0].offset, pictureOffset(0));
    EXPECT_EQ(survey.segments[1].offset, pictureOffset(30));
}

TEST(SurveyAvi, NamesAFileWithoutMpegVideo)
{
    for (const AviOptions &options : {AviCodes("H264", "H264"), AviCodes("mpg4", "MP4V"), AviCodes("    ", "MPG")}) {
        const SurveyRecord survey = SurveyBytes(AviFile(ElementaryStream(MixedPictures()).data, options));
        EXPECT_EQ(survey.method, SURVEY_AVI) << options.compression;
        EXPECT_EQ(survey.counts.pictures, 0) << options.compression;
        EXPECT_EQ(survey.counts.sequenceHeaders, 0) << options.compression;
        EXPECT_EQ(survey.emptiness, SURVEY_NO_VIDEO_STREAM) << options.compression;
        EXPECT_EQ(survey.videoStreamId, -1) << options.compression;
    }
}

// A damaged chunk header is passed over to the next chunk, and counted: no
// video is lost when the damage is in a chunk of other data.
TEST(SurveyAvi, ResynchronisesOnTheNextChunk)
{
    const Built built = ElementaryStream(MixedPictures());
    AviOptions junk;
    junk.junk = true;
    const Bytes data = AviFile(built.data, junk);
    struct Damage {
        std::string name;
        std::string chunk;
        bool id;  // the ID damaged, else the size made larger than the list
    };
    for (const Damage &d :
         {Damage{"JUNK ID", "JUNK", true}, Damage{"audio ID", "01wb", true}, Damage{"audio size", "01wb", false}}) {
        Bytes damaged = data;
        const size_t at = AviChunkOffset(data, d.chunk, 4);
        ASSERT_LT(at, data.size()) << d.name;
        const uint32_t size = AviChunkSize(data, at);
        if (d.id)
            damaged[at] = damaged[at + 1] = 0x01;
        else
            damaged[at + 7] = 0x40;
        const SurveyRecord survey = SurveyBytes(damaged);
        EXPECT_EQ(survey.method, SURVEY_AVI) << d.name;
        ExpectCounts(survey.counts, built.counts, d.name);
        EXPECT_EQ(survey.resyncs, 1) << d.name;
        EXPECT_EQ(survey.skippedBytes, 8 + size + size % 2) << d.name;
        EXPECT_FALSE(survey.truncated) << d.name;
    }
}

TEST(SurveyAvi, SaysWhenTheFileIsCutOff)
{
    const Built built = ElementaryStream(MixedPictures());
    const Bytes data = AviFile(built.data);
    // In the middle of the 60th video chunk: 59 pictures before it, whole.
    const size_t at = AviChunkOffset(data, "00dc", 59);
    const SurveyRecord survey = SurveyBytes(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(at + 200)));
    EXPECT_EQ(survey.method, SURVEY_AVI);
    EXPECT_TRUE(survey.truncated);
    EXPECT_EQ(survey.counts.pictures, 60);
    EXPECT_EQ(survey.resyncs, 0);
}

// Read raw, picture codes in other data (PCM samples of low level, here)
// count apart from the pictures: an MPEG-2 sequence's pictures have their
// coding extensions, and every stream's pictures are I, P or B.
Bytes PcmWithPictureCodes(const std::vector<uint8_t> &codingTypes, bool extension)
{
    Bytes samples;
    for (const uint8_t type : codingTypes)
        samples = Concat({samples, Bytes{0x00, 0x00, 0x01, 0x00, 0x00, static_cast<uint8_t>(type << 3), 0xFF, 0x00},
                          extension ? StartCode(0xB5, {0x10, 0x00}) : Bytes{}, Bytes(40, 0x00), Bytes{0x02, 0x00}});
    return samples;
}

TEST(SurveyRaw, CountsOnlyWholePictures)
{
    const Built mpeg2 = ElementaryStream(MixedPictures());
    const Built mpeg1 = ElementaryStream(std::vector<Flags>(40, Flags{false, false, false, 3, 2}), false);
    struct RawCase {
        std::string name;
        const Built &stream;
        Bytes samples;
        int64_t unverified;  // picture codes in the samples a block
    };
    const std::vector<RawCase> cases = {
        {"MPEG-2, I, P and B codes without an extension", mpeg2, PcmWithPictureCodes({1, 2, 3}, false), 3},
        {"MPEG-2, codes of type 0 and D to 7", mpeg2, PcmWithPictureCodes({0, 4, 5, 6, 7}, false), 5},
        {"MPEG-2, a sequence extension after the code", mpeg2, PcmWithPictureCodes({2, 3}, true), 2},
        {"MPEG-1, codes of type 0 and D to 7", mpeg1, PcmWithPictureCodes({0, 4, 5, 6, 7}, false), 5},
    };
    for (const RawCase &c : cases) {
        // The samples before every seventh picture, as a file's audio
        // interleaved with the video; other data first, so it is read raw.
        Bytes data = Filler(100);
        std::vector<int64_t> pictureOffsets;
        int64_t blocks = 0;
        const Bytes &video = c.stream.data;
        for (size_t at = 0; at < video.size(); at++) {
            const bool picture = at + 4 <= video.size() && video[at] == 0 && video[at + 1] == 0 && video[at + 2] == 1 &&
                                 video[at + 3] == 0;
            if (picture && pictureOffsets.size() % 7 == 3) {
                data = Concat({data, c.samples});
                blocks++;
            }
            if (picture)
                pictureOffsets.push_back(static_cast<int64_t>(data.size()));
            data.push_back(video[at]);
        }
        std::vector<int64_t> counted;
        const SurveyObserver observer{[](void *context, const SurveyPicture &picture) {
                                          static_cast<std::vector<int64_t> *>(context)->push_back(picture.offset);
                                      },
                                      &counted};
        TempFile file(data);
        BitstreamSource source{};
        source.path = file.path();
        SurveyRecord survey;
        ASSERT_EQ(SurveyMpegVideoSource(TestReader(), source, survey, &observer), 0) << c.name;
        EXPECT_EQ(survey.method, SURVEY_RAW) << c.name;
        ExpectCounts(survey.counts, c.stream.counts, c.name);
        EXPECT_EQ(survey.counts.otherPictures, 0) << c.name;
        EXPECT_EQ(survey.counts.unverifiedPictures, c.unverified * blocks) << c.name;
        EXPECT_EQ(counted, pictureOffsets) << c.name;
    }
}

// A container's video is known to be video: its pictures count whatever
// their coding type, as the check reads them.
TEST(SurveyRaw, LeavesContainersPicturesCounted)
{
    // An I frame, then a picture of type D, each with its coding extension.
    const Bytes stream = Concat({SequenceHeader(), SequenceExtension(false), StartCode(0x00, {0x00, 0x0F, 0xFF, 0xF8}),
                                 PictureCodingExtension(false, false), StartCode(0x01, Filler(50, 0x5A)),
                                 StartCode(0x00, {0x00, 0x20, 0xFF, 0xF8}), PictureCodingExtension(false, false),
                                 StartCode(0x01, Filler(50, 0x5A))});
    for (const bool raw : {false, true}) {
        const SurveyRecord survey = SurveyBytes(raw ? Concat({Filler(10), stream}) : stream);
        EXPECT_EQ(survey.method, raw ? SURVEY_RAW : SURVEY_ES);
        EXPECT_EQ(survey.counts.pictures, raw ? 1 : 2) << raw;
        EXPECT_EQ(survey.counts.otherPictures, raw ? 0 : 1) << raw;
        EXPECT_EQ(survey.counts.unverifiedPictures, raw ? 1 : 0) << raw;
    }
}

// MXF files of tests/mxf_file.cpp, each written in one way that ffmpeg does
// not write: the video's counts, the track followed and how it was chosen.
struct MxfCase {
    std::string name;
    MxfOptions options;
    int32_t choice;  // MxfTrackChoice
};

std::vector<MxfCase> MxfCases()
{
    std::vector<MxfCase> cases;
    const auto add = [&cases](const std::string &name, int32_t choice, auto change) {
        MxfOptions options;
        change(options);
        cases.push_back({name, options, choice});
    };
    add("frame-wrapped, sound between", MXF_BY_DESCRIPTOR, [](MxfOptions &) {});
    add("clip-wrapped", MXF_BY_DESCRIPTOR, [](MxfOptions &o) { o.clipWrapped = true; });
    add("D-10 content packages", MXF_BY_DESCRIPTOR, [](MxfOptions &o) { o.d10 = true; });
    add("a run-in of 65,535 bytes", MXF_BY_DESCRIPTOR, [](MxfOptions &o) { o.runIn = 65535; });
    add("1-byte long-form lengths", MXF_BY_DESCRIPTOR, [](MxfOptions &o) {
        o.berBytes = 2;
        o.frameBytes = 200;
    });
    add("8-byte lengths, clip-wrapped", MXF_BY_DESCRIPTOR, [](MxfOptions &o) {
        o.berBytes = 8;
        o.clipWrapped = true;
    });
    add("fill after every KLV", MXF_BY_DESCRIPTOR, [](MxfOptions &o) { o.fill = true; });
    add("headers split across elements", MXF_BY_DESCRIPTOR, [](MxfOptions &o) { o.frameBytes = 7; });
    add("another picture track first", MXF_BY_DESCRIPTOR, [](MxfOptions &o) { o.otherPictureFirst = true; });
    add("no header metadata", MXF_BY_CONTAINER_LABEL, [](MxfOptions &o) { o.descriptor = false; });
    add("no header metadata, D-10", MXF_BY_CONTAINER_LABEL, [](MxfOptions &o) {
        o.descriptor = false;
        o.d10 = true;
    });
    add("neither metadata nor container label, another picture track first", MXF_BY_SEQUENCE_HEADER, [](MxfOptions &o) {
        o.descriptor = false;
        o.containerLabel = false;
        o.otherPictureFirst = true;
    });
    add("neither, clip-wrapped after a run-in", MXF_BY_SEQUENCE_HEADER, [](MxfOptions &o) {
        o.descriptor = false;
        o.containerLabel = false;
        o.clipWrapped = true;
        o.runIn = 100;
    });
    add("across the chunk boundary", MXF_BY_DESCRIPTOR,
        [](MxfOptions &o) { o.leadingFill = BITSTREAM_BUFFER_SIZE - 3000; });
    return cases;
}

TEST(SurveyMxf, CountsTheVideoTrackOnly)
{
    const Built built = ElementaryStream(MixedPictures());
    for (const MxfCase &c : MxfCases()) {
        const SurveyRecord survey = SurveyBytes(MxfFile(built.data, c.options));
        EXPECT_EQ(survey.ending, SURVEY_COMPLETE) << c.name;
        EXPECT_EQ(survey.method, SURVEY_MXF) << c.name;
        EXPECT_EQ(survey.containerOffset, static_cast<int64_t>(c.options.runIn)) << c.name;
        ExpectCounts(survey.counts, built.counts, c.name);
        EXPECT_EQ(survey.videoStreamId, static_cast<int32_t>(MxfVideoTrackNumber(c.options))) << c.name;
        EXPECT_EQ(survey.mxfTrackChoice, c.choice) << c.name;
        EXPECT_EQ(survey.resyncs, 0) << c.name;
        EXPECT_FALSE(survey.truncated) << c.name;
    }
}

// A run-in is at most 65,535 bytes: the header partition is not looked for
// further on.
TEST(SurveyMxf, LooksForTheHeaderPartitionInTheFirst64KiB)
{
    const Built built = ElementaryStream(MixedPictures());
    MxfOptions options;
    options.runIn = 65536;
    EXPECT_EQ(SurveyBytes(MxfFile(built.data, options)).method, SURVEY_RAW);
}

// Stray bytes where a key should be, as ffmpeg leaves them after header
// metadata it rewrote shorter, and a length that is no BER length: found
// again at the next key.
TEST(SurveyMxf, ResynchronisesAtTheNextKey)
{
    const Built built = ElementaryStream(MixedPictures());
    MxfOptions stray;
    stray.stray = Filler(13, 0x00);
    MxfOptions badLength;
    badLength.stray = Concat({{0x06, 0x0E, 0x2B, 0x34}, Filler(12, 0x01), {0x89}, Filler(9, 0x00)});
    for (const auto &[name, options, skipped] :
         {std::tuple{"stray bytes", stray, 13}, std::tuple{"a 9-byte length", badLength, 26}}) {
        const SurveyRecord survey = SurveyBytes(MxfFile(built.data, options));
        EXPECT_EQ(survey.method, SURVEY_MXF) << name;
        ExpectCounts(survey.counts, built.counts, name);
        EXPECT_EQ(survey.resyncs, 1) << name;
        EXPECT_EQ(survey.skippedBytes, skipped) << name;
    }
}

TEST(SurveyMxf, CountsWhatCameBeforeTheCut)
{
    const Built built = ElementaryStream(MixedPictures());
    const Bytes whole = MxfFile(built.data);
    for (const size_t cut : {whole.size() / 2, whole.size() - 5, size_t{200}}) {
        const SurveyRecord survey = SurveyBytes(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
        EXPECT_EQ(survey.method, SURVEY_MXF) << cut;
        EXPECT_TRUE(survey.truncated) << cut;
        EXPECT_LE(survey.counts.pictures, built.counts.pictures) << cut;
    }
}

// A picture track of other coding, and no MPEG video: nothing counted, and
// the survey says why.
TEST(SurveyMxf, NamesAFileWithoutMpegVideo)
{
    MxfOptions options;
    options.descriptor = false;
    options.containerLabel = false;
    const SurveyRecord survey = SurveyBytes(MxfFile(Filler(3000, 0x5A), options));
    EXPECT_EQ(survey.method, SURVEY_MXF);
    EXPECT_EQ(survey.counts.pictures, 0);
    EXPECT_EQ(survey.videoStreamId, -1);
    EXPECT_EQ(survey.mxfTrackChoice, MXF_NOT_CHOSEN);
    EXPECT_EQ(survey.emptiness, SURVEY_NO_VIDEO_STREAM);
}

TEST(SurveyMxf, HoldsItsInvariantsOnDamagedFiles)
{
    const Built built = ElementaryStream(MixedPictures());
    std::vector<std::pair<std::string, Bytes>> files = MxfSeeds();
    for (const MxfCase &c : MxfCases())
        if (c.options.runIn + c.options.leadingFill < 1000)
            files.emplace_back(c.name, MxfFile(built.data, c.options));
    ExpectInvariantsWhenDamaged(files, 25, 377);
}

// A frame-wrapped element's time, its place over the track's edit rate, is
// the PTS of the picture that begins in it where the header metadata says
// no picture is shown out of order (BPictureCount 0, under the primer's tag,
// or D-10); none with B pictures, without the count, for clip-wrapped
// essence and OP-Atom.
TEST(SurveyMxfTimes, GivesFrameWrappedPicturesTheirElementsTime)
{
    const Built built = ElementaryStream(MixedPictures());
    const size_t pictures = MixedPictures().size();
    struct TimesCase {
        std::string name;
        MxfOptions options;
        int64_t ticksEach;  // 90 kHz ticks an element; -1: no times
    };
    const auto with = [](void (*change)(MxfOptions &)) {
        MxfOptions options;
        options.editRate = {30000, 1001};
        options.bPictureCount = 0;
        change(options);
        return options;
    };
    const std::vector<TimesCase> cases = {
        {"no B pictures, 30000/1001", with([](MxfOptions &) {}), 3003},
        {"no B pictures, 25/1, long lengths and fill", with([](MxfOptions &o) {
             o.editRate = {25, 1};
             o.berBytes = 8;
             o.fill = true;
         }),
         3600},
        {"D-10, no count", with([](MxfOptions &o) {
             o.d10 = true;
             o.bPictureCount = -1;
             o.editRate = {25, 1};
         }),
         3600},
        {"two B pictures", with([](MxfOptions &o) { o.bPictureCount = 2; }), -1},
        {"no BPictureCount", with([](MxfOptions &o) { o.bPictureCount = -1; }), -1},
        {"no edit rate", with([](MxfOptions &o) {
             o.editRate = {0, 0};
         }),
         -1},
        {"clip-wrapped", with([](MxfOptions &o) { o.clipWrapped = true; }), -1},
        {"OP-Atom", with([](MxfOptions &o) { o.opAtom = true; }), -1},
        {"no header metadata", with([](MxfOptions &o) { o.descriptor = false; }), -1},
    };
    for (const TimesCase &c : cases) {
        std::vector<int64_t> expected;
        for (size_t k = 0; k < pictures; k++)
            expected.push_back(c.ticksEach < 0 ? -1 : static_cast<int64_t>(k) * c.ticksEach);
        SurveyRecord survey;
        EXPECT_EQ(ObservedPts(MxfFile(built.data, c.options), false, survey), expected) << c.name;
        ExpectCounts(survey.counts, built.counts, c.name);
        for (int i = 0; i < survey.segmentCount; i++)
            EXPECT_EQ(survey.segments[i].pts, expected[static_cast<size_t>(survey.segments[i].firstPicture)])
                << c.name << ", segment " << i;
    }
}

}  // namespace

// MOV files whose tables put runs of samples of one size before the reader,
// 2^32 of them at most: they are passed over at once, and the samples after
// them counted.
namespace {

Bytes Be32(uint32_t value)
{
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}

Bytes IsoBox(const std::string &type, const std::vector<Bytes> &parts)
{
    Bytes payload;
    for (const Bytes &part : parts)
        payload.insert(payload.end(), part.begin(), part.end());
    return Concat({Be32(static_cast<uint32_t>(payload.size() + 8)), Bytes(type.begin(), type.end()), payload});
}

// A full box of version 0: its flags, then 32-bit fields.
Bytes IsoFullBox(const std::string &type, uint32_t flags, const std::vector<uint32_t> &fields)
{
    std::vector<Bytes> parts{Be32(flags)};
    for (uint32_t field : fields)
        parts.push_back(Be32(field));
    return IsoBox(type, parts);
}

// Track 1, m2v1, with these sample tables.
Bytes IsoVideoTrak(const std::vector<Bytes> &tables)
{
    const Bytes tkhd = IsoFullBox("tkhd", 0, std::vector<uint32_t>(20, 0));
    Bytes tkhdWithId = tkhd;
    tkhdWithId[8 + 4 + 8 + 3] = 1;  // track_ID, after the version, flags and two times
    std::vector<Bytes> stbl{IsoBox("stsd", {Be32(0), Be32(1), IsoBox("m2v1", {Bytes(78, 0x00)})})};
    stbl.insert(stbl.end(), tables.begin(), tables.end());
    return IsoBox("trak", {tkhdWithId, IsoBox("mdia", {IsoBox("minf", {IsoBox("stbl", stbl)})})});
}

// A moov without samples, then a moof whose first trun holds 2^31 - 1
// samples of a byte without sizes, all before the moof, and whose second
// holds the video in one sample.
Bytes RunsBeforeTheMoof(const Bytes &video)
{
    const Bytes ftyp = IsoBox("ftyp", {Bytes{'i', 's', 'o', 'm', 0, 0, 0, 0}});
    const Bytes moov = IsoBox(
        "moov", {IsoVideoTrak({IsoFullBox("stsz", 0, {0, 0}), IsoFullBox("stsc", 0, {0}), IsoFullBox("stco", 0, {0})}),
                 IsoBox("mvex", {IsoFullBox("trex", 0, {1, 1, 0, 1, 0})})});
    const auto moof = [&](uint32_t videoOffset) {
        return IsoBox(
            "moof",
            {IsoBox("traf", {IsoFullBox("tfhd", 0x20000, {1}), IsoFullBox("trun", 0x1, {0x7FFFFFFF, 0x80000000}),
                             IsoFullBox("trun", 0x201, {1, videoOffset, static_cast<uint32_t>(video.size())})})});
    };
    const uint32_t mdatDataFromMoof = static_cast<uint32_t>(moof(0).size() + 8);
    return Concat({ftyp, moov, moof(mdatDataFromMoof), IsoBox("mdat", {video})});
}

// Chunks under stsz's one size of a byte: 3,000 chunks of 65,000 samples at
// offset 16, in the ftyp and the free box before the mdat, then the video in
// one chunk.
Bytes ChunksBeforeTheMdat(const Bytes &video)
{
    constexpr uint32_t CHUNKS = 3000, SAMPLES = 65000;
    const Bytes ftyp = IsoBox("ftyp", {Bytes{'i', 's', 'o', 'm', 0, 0, 0, 0}});
    const Bytes free = IsoBox("free", {Bytes(SAMPLES + 100, 0x00)});
    const uint32_t videoSamples = static_cast<uint32_t>(video.size());
    const auto moov = [&](uint32_t mdatData) {
        std::vector<uint32_t> offsets(CHUNKS, 16);
        offsets.insert(offsets.begin(), CHUNKS + 1);
        offsets.push_back(mdatData);
        return IsoBox("moov", {IsoVideoTrak({IsoFullBox("stsz", 0, {1, CHUNKS * SAMPLES + videoSamples}),
                                             IsoFullBox("stsc", 0, {2, 1, SAMPLES, 1, CHUNKS + 1, videoSamples, 1}),
                                             IsoFullBox("stco", 0, offsets)})});
    };
    const uint32_t mdatData = static_cast<uint32_t>(ftyp.size() + moov(0).size() + free.size() + 8);
    return Concat({ftyp, moov(mdatData), free, IsoBox("mdat", {video})});
}

}  // namespace

TEST(SurveyAttackMov, PassesRunsOfSamplesBeforeTheReaderAtOnce)
{
    const Built video = ElementaryStream(MixedPictures());
    for (const auto &[name, data] :
         std::vector<std::pair<std::string, Bytes>>{{"a trun before the moof", RunsBeforeTheMoof(video.data)},
                                                    {"chunks before the mdat", ChunksBeforeTheMdat(video.data)}}) {
        const SurveyRecord survey = SurveyBytes(data);
        EXPECT_EQ(survey.method, SURVEY_MOV) << name;
        EXPECT_EQ(survey.ending, SURVEY_COMPLETE) << name;
        ExpectCounts(survey.counts, video.counts, name);
    }
}

// Stray bytes before a key, of every length against the four bytes a key's
// first word is read in: the key after them is found, and only they are
// passed over.
TEST(SurveyAttackMxf, FindsTheKeyRightAfterStrayBytes)
{
    const Built built = ElementaryStream(MixedPictures());
    for (const size_t strayBytes : {1, 2, 3, 4, 5, 6, 7, 9}) {
        MxfOptions options;
        options.stray = Filler(strayBytes, 0x00);
        const SurveyRecord survey = SurveyBytes(MxfFile(built.data, options));
        EXPECT_EQ(survey.method, SURVEY_MXF) << strayBytes;
        ExpectCounts(survey.counts, built.counts, std::to_string(strayBytes) + " stray bytes");
        EXPECT_EQ(survey.resyncs, 1) << strayBytes;
        EXPECT_EQ(survey.skippedBytes, static_cast<int64_t>(strayBytes)) << strayBytes;
    }
}

// Written to a pipe, ffmpeg leaves the sizes of the RIFF chunks and of their
// movi lists at 0xFFFFFFFF, never filled in: each runs to the end of the
// list around it, or the file's, and the file is whole.
TEST(SurveyAttackAvi, ReadsListsOfUnknownSizeToTheirParentsEnd)
{
    const Built built = ElementaryStream(MixedPictures());
    AviOptions extended;
    extended.extendedFrom = 30;
    for (const auto &[name, options] : {std::pair{"one RIFF", AviOptions{}}, std::pair{"RIFF AVIX", extended}}) {
        Bytes data = AviFile(built.data, options);
        for (const std::string &id : {std::string("RIFF"), std::string("movi")})
            for (auto at = std::search(data.begin(), data.end(), id.begin(), id.end()); at != data.end();
                 at = std::search(at + 4, data.end(), id.begin(), id.end()))
                std::fill(id == "RIFF" ? at + 4 : at - 4, id == "RIFF" ? at + 8 : at, 0xFF);
        const SurveyRecord survey = SurveyBytes(data);
        EXPECT_EQ(survey.method, SURVEY_AVI) << name;
        ExpectCounts(survey.counts, built.counts, name);
        EXPECT_EQ(survey.resyncs, 0) << name;
        EXPECT_FALSE(survey.truncated) << name;
    }
}

// A moov after the mdat whose size runs past the file's end, as a file cut
// in its moov has it: its tracks are read as far as the file holds them, as
// ffmpeg reads them, and the file is cut off.
TEST(SurveyAttackMov, ReadsAMoovAfterTheSamplesThatRunsPastTheEnd)
{
    const Built built = ElementaryStream(MixedPictures());
    Bytes data = MovFile(built.data);
    const std::string moov = "moov";
    const auto at = std::search(data.begin(), data.end(), moov.begin(), moov.end());
    ASSERT_NE(at, data.end());
    std::fill(at - 4, at, 0xFF);
    const SurveyRecord survey = SurveyBytes(data);
    EXPECT_EQ(survey.method, SURVEY_MOV);
    ExpectCounts(survey.counts, built.counts, "moov of size 0xFFFFFFFF");
    EXPECT_TRUE(survey.truncated);
}

// A stray byte before a Cluster, 0x40: the first of a 2-byte ID, 0x401F,
// that takes the cluster's first byte and, with its size, two more. Where
// the stray byte is the last of the reader's buffer, that header is read
// whole across the refill, cannot stand, and the cluster that begins in it
// must still be found. Only the stray byte is skipped, wherever it lies.
TEST(SurveyAttackMatroska, FindsAClusterThatBeginsInALostHeader)
{
    const Built built = ElementaryStream(MixedPictures());
    const Bytes cluster = {0x1F, 0x43, 0xB6, 0x75};
    const auto firstCluster = [&](const Bytes &data) {
        return static_cast<size_t>(std::search(data.begin(), data.end(), cluster.begin(), cluster.end()) -
                                   data.begin());
    };
    constexpr size_t VOID_BYTES = BITSTREAM_BUFFER_SIZE - 3000;
    const size_t shift = BITSTREAM_BUFFER_SIZE - 1 - firstCluster(MatroskaFile(built.data, AfterVoid(VOID_BYTES)));
    for (const size_t voidBytes : {VOID_BYTES, VOID_BYTES + shift}) {
        Bytes data = MatroskaFile(built.data, AfterVoid(voidBytes));
        const size_t at = firstCluster(data);
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), 0x40);
        const SurveyRecord survey = SurveyBytes(data);
        const std::string name = "stray byte at " + std::to_string(at);
        EXPECT_EQ(survey.method, SURVEY_MKV) << name;
        ExpectCounts(survey.counts, built.counts, name);
        EXPECT_EQ(survey.resyncs, 1) << name;
        EXPECT_EQ(survey.skippedBytes, 1) << name;
    }
}
