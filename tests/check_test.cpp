#include "bitstream.h"
#include "fixture.h"
#include "ravlo.h"

#include <gtest/gtest.h>

namespace {

Bytes Pce(bool repeat_first_field, bool progressive_frame)
{
    return PictureCodingExtension(repeat_first_field, progressive_frame);
}

// Progressive pictures without repeated fields, each with its headers.
Bytes UndecidedPictures(int count)
{
    Bytes all;
    for (int i = 0; i < count; i++)
        all = Concat({all, PictureHeaders(), Pce(false, true)});
    return all;
}

// A sequence header with its extensions, as an MPEG-2 stream begins.
Bytes Mpeg2Start()
{
    return Concat({SequenceHeader(), OtherExtension(1), OtherExtension(2)});
}

struct CheckCase {
    const char *name;
    Bytes data;
    int expected;
};

const CheckCase CHECK_CASES[] = {
    {"EmptyFile", {}, -1},
    {"NoSequenceHeader", Concat({Filler(100), Pce(true, true)}), -1},
    {"SequenceHeaderOffByteBoundary", {0x00, 0x00, 0x00, 0x1B, 0x30, 0x00, 0x00, 0x1B, 0x50, 0x8F}, -1},
    {"Mpeg1WithoutExtensions", Concat({SequenceHeader(), PictureHeaders(), PictureHeaders()}), 0},
    {"RepeatFirstFieldAfterSequenceExtensions", Concat({Mpeg2Start(), PictureHeaders(), Pce(true, true)}), 1},
    {"InterlacedFirstPicture", Concat({Mpeg2Start(), PictureHeaders(), Pce(false, false), Pce(true, true)}), 0},
    {"RepeatFirstFieldBeatsInterlaced", Concat({Mpeg2Start(), Pce(true, false)}), 1},
    {"RepeatedFieldsInTwelfthPicture", Concat({Mpeg2Start(), UndecidedPictures(11), Pce(true, true)}), 1},
    {"TwelfthUndecidedPictureEndsCheck", Concat({Mpeg2Start(), UndecidedPictures(12), Pce(true, true)}), 0},
    {"OtherExtensionsDoNotCount",
     Concat({Mpeg2Start(), UndecidedPictures(6), OtherExtension(3), OtherExtension(7), OtherExtension(2),
             UndecidedPictures(5), OtherExtension(1), Pce(true, true)}),
     1},
    {"DataEndsUndecided", Concat({Mpeg2Start(), UndecidedPictures(5)}), 0},
    {"FileEndsWithExtensionCode", Concat({SequenceHeader(), StartCode(0xB5)}), 0},
    {"FileEndsAfterSequenceHeaderCode", StartCode(0xB3), 0},
    {"CutBeforeRepeatFirstField", Concat({SequenceHeader(), StartCode(0xB5, {0x8F, 0xFF, 0xF3})}), 0},
    {"CutBeforeProgressiveFrame", Concat({SequenceHeader(), StartCode(0xB5, {0x8F, 0xFF, 0xF3, 0x41})}), 0},
    {"LaterSequenceHeadersAreScannedOver",
     Concat({SequenceHeader(), PictureHeaders(), Pce(false, true), SequenceHeader(), Pce(true, true)}), 1},
    {"ExtensionCodeInSeventhByteIsMissed",
     Concat({StartCode(0xB3, {0x2D, 0x01, 0xE0, 0x24, 0xFF, 0xFF}), StartCode(0xB5, {0x8F, 0xFF, 0xF3, 0x42})}), 0},
    {"ExtensionCodeInEighthByteIsFound",
     Concat({StartCode(0xB3, {0x2D, 0x01, 0xE0, 0x24, 0xFF, 0xFF, 0xE0}), StartCode(0xB5, {0x8F, 0xFF, 0xF3, 0x42})}),
     1},
    {"Byte4Is42", Concat({SequenceHeader(), StartCode(0xB5, {0x8F, 0xFF, 0xF3, 0x42, 0x80})}), 1},
    {"Byte4Is40Byte5Is00", Concat({SequenceHeader(), StartCode(0xB5, {0x8F, 0xFF, 0xF3, 0x40, 0x00}), Pce(true, true)}),
     0},
    {"PassedExtensionThenCodeRightAfterByte5",
     Concat({SequenceHeader(), StartCode(0xB5, {0x8F, 0xFF, 0xF3, 0x40, 0x80}), Pce(true, true)}), 1},
    // After an extension that is not a picture coding one the search goes on
    // from its second byte: a code starting there is found.
    {"CodeRightAfterOtherExtensionIdentifier", Concat({SequenceHeader(), StartCode(0xB5, {0x10}), Pce(true, true)}), 1},
    {"ContainerBytesAroundVideo",
     Concat({StartCode(0xBA, {0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8}),
             StartCode(0xE0, {0x07, 0xEC, 0x81, 0x80, 0x05}), Mpeg2Start(), PictureHeaders(), Pce(true, true)}),
     1},
};

class Check : public testing::TestWithParam<CheckCase> {};

TEST_P(Check, FollowsTheRule)
{
    const CheckCase &c = GetParam();
    TempFile file(c.data);
    const int openBefore = OpenFileCount();
    EXPECT_EQ(CheckMpegVideoFormat(file.path()), c.expected);
    EXPECT_EQ(gBitstream.file, nullptr) << "file left open";
    EXPECT_EQ(OpenFileCount(), openBefore);
    EXPECT_EQ(CheckMpegVideoFormat(file.path()), c.expected) << "second call";
}

INSTANTIATE_TEST_SUITE_P(Check, Check, testing::ValuesIn(CHECK_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Check, UnopenablePathsGiveMinusOne)
{
    EXPECT_EQ(CheckMpegVideoFormat(nullptr), -1);
    EXPECT_EQ(CheckMpegVideoFormat(""), -1);
    EXPECT_EQ(CheckMpegVideoFormat("/nonexistent/ravlo/sample.m2v"), -1);
    EXPECT_EQ(gBitstream.file, nullptr);
}

class DecisionAcrossChunks : public testing::TestWithParam<ByteCase> {};

TEST_P(DecisionAcrossChunks, FollowsTheRule)
{
    TempFile file(GetParam().data);
    EXPECT_EQ(CheckMpegVideoFormat(file.path()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Check, DecisionAcrossChunks, testing::ValuesIn(ChunkBoundaryCases()),
                         [](const auto &info) { return info.param.name; });

TEST(Check, FailedCallDoesNotAffectNext)
{
    TempFile pulldown(Concat({Mpeg2Start(), Pce(true, true)}));
    TempFile empty({});
    EXPECT_EQ(CheckMpegVideoFormat(empty.path()), -1);
    EXPECT_EQ(CheckMpegVideoFormat(pulldown.path()), 1);
    EXPECT_EQ(CheckMpegVideoFormat("/nonexistent/ravlo/sample.m2v"), -1);
    EXPECT_EQ(CheckMpegVideoFormat(pulldown.path()), 1);
}

}  // namespace
