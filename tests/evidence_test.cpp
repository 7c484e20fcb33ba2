// The evidence the check gives for its answer: how it ended, where the
// sequence header and each picture coding extension it examined stand, and
// their fields. Offsets are worked out from the sizes of the parts a stream
// is made of.
#include "check.h"
#include "fixture.h"
#include "ravlo.h"
#include "reader_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

namespace {

struct ExpectedPicture {
    int64_t offset;
    uint8_t top_field_first, repeat_first_field, progressive_frame;
    bool progressiveFrameKnown = true;
};

struct EvidenceCase {
    std::string name;
    Bytes data;
    int32_t ending;
    int64_t sequenceHeaderOffset;
    bool plausible;
    std::vector<ExpectedPicture> pictures;
};

void PrintTo(const EvidenceCase &c, std::ostream *out)
{
    *out << c.name;
}

const int64_t HEADER = static_cast<int64_t>(SequenceHeader().size());
const int64_t OTHER = static_cast<int64_t>(OtherExtension(1).size());
const int64_t HEADERS = static_cast<int64_t>(PictureHeaders().size());
const int64_t PICTURE = static_cast<int64_t>(PictureCodingExtension(false, true).size());

Bytes Undecided(int count)
{
    Bytes all;
    for (int i = 0; i < count; i++)
        all = Concat({all, PictureHeaders(), PictureCodingExtension(false, true)});
    return all;
}

std::vector<EvidenceCase> EvidenceCases()
{
    std::vector<ExpectedPicture> twelve;
    for (int i = 0; i < MAX_EXAMINED_PICTURES; i++)
        twelve.push_back({HEADER + (i + 1) * HEADERS + i * PICTURE, 1, 0, 1});
    // A picture whose progressive_frame byte is the first of the second chunk,
    // and one whose is the last of the first.
    const int64_t atBoundary = BITSTREAM_BUFFER_SIZE - 8;
    const int64_t beforeBoundary = BITSTREAM_BUFFER_SIZE - 9;
    return {
        {"RepeatedFieldAfterFillerAndOtherExtension",
         Concat({Filler(5), SequenceHeader(), OtherExtension(1), PictureHeaders(), PictureCodingExtension(true, true)}),
         CHECK_REPEATED_FIELD,
         5,
         true,
         {{5 + HEADER + OTHER + HEADERS, 1, 1, 1}}},
        {"InterlacedPicture",
         Concat({SequenceHeader(), PictureHeaders(), PictureCodingExtension(false, false, false)}),
         CHECK_INTERLACED_PICTURE,
         0,
         true,
         {{HEADER + HEADERS, 0, 0, 0}}},
        {"TwelfthPicturePasses", Concat({SequenceHeader(), Undecided(MAX_EXAMINED_PICTURES + 1)}),
         CHECK_TWELFTH_PICTURE, 0, true, twelve},
        {"DataEndsAfterUndecidedPicture",
         Concat({SequenceHeader(), Undecided(1)}),
         CHECK_DATA_ENDED,
         0,
         true,
         {{HEADER + HEADERS, 1, 0, 1}}},
        {"NoExtensionsAsMpeg1", Concat({SequenceHeader(), PictureHeaders()}), CHECK_DATA_ENDED, 0, true, {}},
        {"NoSequenceHeader",
         Concat({Filler(100), PictureCodingExtension(true, true)}),
         CHECK_NO_SEQUENCE_HEADER,
         -1,
         false,
         {}},
        {"HeaderOfZerosIsNotPlausible",
         Concat({Filler(3), StartCode(0xB3, Bytes(8, 0x00))}),
         CHECK_DATA_ENDED,
         3,
         false,
         {}},
        {"ProgressiveFrameInTheNextChunkIsNotRead",
         Concat({SequenceHeader(), Filler(atBoundary - HEADER), PictureCodingExtension(true, true)}),
         CHECK_REPEATED_FIELD,
         0,
         true,
         {{atBoundary, 1, 1, 0, false}}},
        {"ProgressiveFrameAtTheChunksEndIsRead",
         Concat({SequenceHeader(), Filler(beforeBoundary - HEADER), PictureCodingExtension(true, true)}),
         CHECK_REPEATED_FIELD,
         0,
         true,
         {{beforeBoundary, 1, 1, 1}}},
    };
}

class Evidence : public testing::TestWithParam<EvidenceCase> {};

TEST_P(Evidence, TellsHowTheCheckEndedAndWhatItSaw)
{
    const EvidenceCase &c = GetParam();
    TempFile file(c.data);
    BitstreamSource source{};
    source.path = file.path();
    CheckEvidence evidence;
    const int result = CheckMpegVideoSource(TestReader(), source, &evidence);
    EXPECT_EQ(result, CheckMpegVideoFormat(file.path()));
    EXPECT_EQ(evidence.ending, c.ending);
    // Every case decides or ends within the first chunk, which is all that is read.
    EXPECT_EQ(evidence.bytesRead, std::min<int64_t>(static_cast<int64_t>(c.data.size()), BITSTREAM_BUFFER_SIZE));
    EXPECT_EQ(evidence.sequenceHeaderOffset, c.sequenceHeaderOffset);
    if (c.sequenceHeaderOffset >= 0) {
        EXPECT_EQ(evidence.sequenceHeaderPlausible, c.plausible);
    }
    ASSERT_EQ(evidence.pictureCount, static_cast<int32_t>(c.pictures.size()));
    for (size_t i = 0; i < c.pictures.size(); i++) {
        const PictureEvidence &seen = evidence.pictures[i];
        const ExpectedPicture &expected = c.pictures[i];
        EXPECT_EQ(seen.offset, expected.offset) << "picture " << i;
        EXPECT_EQ(seen.picture_structure, 3) << "picture " << i;  // frame picture, as the builder writes
        EXPECT_EQ(seen.top_field_first, expected.top_field_first) << "picture " << i;
        EXPECT_EQ(seen.repeat_first_field, expected.repeat_first_field) << "picture " << i;
        EXPECT_EQ(seen.progressiveFrameKnown, expected.progressiveFrameKnown) << "picture " << i;
        if (expected.progressiveFrameKnown) {
            EXPECT_EQ(seen.progressive_frame, expected.progressive_frame) << "picture " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Check, Evidence, testing::ValuesIn(EvidenceCases()),
                         [](const auto &info) { return info.param.name; });

TEST(EvidenceFields, SequenceHeaderFieldsAsWritten)
{
    TempFile file(Concat({SequenceHeader(), PictureHeaders()}));
    BitstreamSource source{};
    source.path = file.path();
    CheckEvidence evidence;
    CheckMpegVideoSource(TestReader(), source, &evidence);
    // 2D 01 E0 24 FF FF E0: 720, 480, aspect 2, frame rate code 4, bit rate
    // value 0x3FFFF, marker bit 1.
    EXPECT_EQ(evidence.sequenceHeader.horizontal_size_value, 720u);
    EXPECT_EQ(evidence.sequenceHeader.vertical_size_value, 480u);
    EXPECT_EQ(evidence.sequenceHeader.aspect_ratio_information, 2u);
    EXPECT_EQ(evidence.sequenceHeader.frame_rate_code, 4u);
    EXPECT_EQ(evidence.sequenceHeader.bit_rate_value, 0x3FFFFu);
    EXPECT_EQ(evidence.sequenceHeader.marker_bit, 1u);
}

// Why a file gave -1 before any of it was read. An empty file was opened
// and read: it is not a file that could not be opened.
TEST(EvidenceFields, OpenFailuresAreToldApart)
{
    TempFile empty({});
    const std::string missing = (std::filesystem::temp_directory_path() / "ravlo-no-such-file.m2v").string();
    const struct {
        const char *path;
        int32_t ending;
        int32_t openFailure;
        int systemError;
    } cases[] = {
        {empty.path(), CHECK_EMPTY, BITSTREAM_EMPTY, 0},
        {missing.c_str(), CHECK_NOT_OPENED, BITSTREAM_CANNOT_OPEN, ENOENT},
        {nullptr, CHECK_NOT_OPENED, BITSTREAM_CANNOT_OPEN, EINVAL},
#ifdef _WIN32
        {"NUL", CHECK_NOT_OPENED, BITSTREAM_CHARACTER_DEVICE, 0},
#else
        {"/dev/zero", CHECK_NOT_OPENED, BITSTREAM_CHARACTER_DEVICE, 0},
#endif
    };
    for (const auto &c : cases) {
        BitstreamSource source{};
        source.path = c.path;
        CheckEvidence evidence;
        EXPECT_EQ(CheckMpegVideoSource(TestReader(), source, &evidence), -1);
        EXPECT_EQ(evidence.ending, c.ending) << (c.path ? c.path : "null");
        EXPECT_EQ(evidence.openFailure, c.openFailure) << (c.path ? c.path : "null");
        EXPECT_EQ(evidence.systemError, c.systemError) << (c.path ? c.path : "null");
    }
}

// The fields of a sequence header, each settable, the rest as SequenceHeader
// writes them.
struct SequenceHeaderFields {
    uint32_t horizontal_size_value = 720;
    uint32_t vertical_size_value = 480;
    uint32_t aspect_ratio_information = 2;
    uint32_t frame_rate_code = 4;
    uint32_t marker_bit = 1;
};

Bytes SequenceHeaderWith(const SequenceHeaderFields &f)
{
    uint64_t bits = 0;
    const auto put = [&bits](uint64_t value, int width) { bits = bits << width | (value & ((1ull << width) - 1)); };
    put(f.horizontal_size_value, 12);
    put(f.vertical_size_value, 12);
    put(f.aspect_ratio_information, 4);
    put(f.frame_rate_code, 4);
    put(0x3FFFF, 18);  // bit_rate_value
    put(f.marker_bit, 1);
    put(14, 10);  // vbv_buffer_size_value
    put(0, 3);    // constrained_parameters_flag, no quantiser matrices
    Bytes payload;
    for (int shift = 56; shift >= 0; shift -= 8)
        payload.push_back(static_cast<uint8_t>(bits >> shift));
    return StartCode(0xB3, payload);
}

struct PlausibilityCase {
    std::string name;
    SequenceHeaderFields fields;
    bool plausible;
};

// A header that can belong to MPEG video, then each condition broken alone,
// and the codes at the edges of the defined ranges. Codes as ISO/IEC 13818-2
// and 11172-2 define them: aspect_ratio_information 0 is forbidden and 15
// reserved in both (MPEG-1 defines 1 to 14); frame_rate_code 0 is forbidden
// and 9 to 15 reserved.
std::vector<PlausibilityCase> PlausibilityCases()
{
    std::vector<PlausibilityCase> cases = {
        {"Valid", {}, true},
        {"MarkerBitClear", {720, 480, 2, 4, 0}, false},
        {"HorizontalSizeZero", {0, 480, 2, 4, 1}, false},
        {"VerticalSizeZero", {720, 0, 2, 4, 1}, false},
        {"AspectRatioForbidden0", {720, 480, 0, 4, 1}, false},
        {"AspectRatio1", {720, 480, 1, 4, 1}, true},
        {"AspectRatio14OfMpeg1", {720, 480, 14, 4, 1}, true},
        {"AspectRatioReserved15", {720, 480, 15, 4, 1}, false},
        {"FrameRateForbidden0", {720, 480, 2, 0, 1}, false},
        {"FrameRate1", {720, 480, 2, 1, 1}, true},
        {"FrameRate8", {720, 480, 2, 8, 1}, true},
        {"LargestSizes", {4095, 4095, 2, 4, 1}, true},
    };
    for (uint32_t code = 9; code <= 15; code++)
        cases.push_back({"FrameRateReserved" + std::to_string(code), {720, 480, 2, code, 1}, false});
    return cases;
}

TEST(EvidenceFields, HeaderBuilderWritesWhatSequenceHeaderWrites)
{
    EXPECT_EQ(SequenceHeaderWith({}), SequenceHeader());
}

// Each condition decides plausibility alone, and none changes the result:
// the pulldown picture after the header gives 1 either way.
TEST(EvidenceFields, EachPlausibilityConditionAlone)
{
    for (const PlausibilityCase &c : PlausibilityCases()) {
        TempFile file(Concat(
            {SequenceHeaderWith(c.fields), OtherExtension(1), PictureHeaders(), PictureCodingExtension(true, true)}));
        BitstreamSource source{};
        source.path = file.path();
        CheckEvidence evidence;
        EXPECT_EQ(CheckMpegVideoSource(TestReader(), source, &evidence), 1) << c.name;
        EXPECT_EQ(CheckMpegVideoFormat(file.path()), 1) << c.name;
        EXPECT_EQ(evidence.ending, CHECK_REPEATED_FIELD) << c.name;
        EXPECT_EQ(evidence.sequenceHeaderOffset, 0) << c.name;
        EXPECT_EQ(evidence.sequenceHeader.horizontal_size_value, c.fields.horizontal_size_value) << c.name;
        EXPECT_EQ(evidence.sequenceHeader.vertical_size_value, c.fields.vertical_size_value) << c.name;
        EXPECT_EQ(evidence.sequenceHeader.aspect_ratio_information, c.fields.aspect_ratio_information) << c.name;
        EXPECT_EQ(evidence.sequenceHeader.frame_rate_code, c.fields.frame_rate_code) << c.name;
        EXPECT_EQ(evidence.sequenceHeader.marker_bit, c.fields.marker_bit) << c.name;
        EXPECT_EQ(evidence.sequenceHeaderPlausible, c.plausible) << c.name;
    }
}

// Offsets past 4 GiB, where a 32-bit count would wrap.
TEST(EvidenceFields, OffsetsPastFourGibibytes)
{
    SparseFile file(PAST_FOUR_GIB_SIZE, PulldownStream());
    if (!file.made())
        GTEST_SKIP() << "cannot make a 5 GiB sparse file here";
    BitstreamSource source{};
    source.path = file.path();
    CheckEvidence evidence;
    EXPECT_EQ(CheckMpegVideoSource(TestReader(), source, &evidence), 1);
    const int64_t start = static_cast<int64_t>(PAST_FOUR_GIB_SIZE - PulldownStream().size());
    EXPECT_EQ(evidence.sequenceHeaderOffset, start);
    ASSERT_EQ(evidence.pictureCount, 1);
    EXPECT_EQ(evidence.pictures[0].offset, start + HEADER + OTHER + HEADERS);
    EXPECT_EQ(evidence.bytesRead, static_cast<int64_t>(PAST_FOUR_GIB_SIZE));
}

}  // namespace
