/*
 * Checks FindStartCode against fixed expectations, both its result and where it leaves the reader.
 * Each test opens its bytes on the one reader that TestReader() returns, searches, and then reads
 * on or looks at the reader's state. Successive searches share that state, so each goes on from
 * where the last one stopped. A table covers short inputs, and files padded to the buffer size
 * cover codes at and across chunk boundaries.
 */
#include "reader_fixture.h"

#include <gtest/gtest.h>

namespace {

const uint32_t SEQUENCE_HEADER = 0x000001B3;
const uint32_t EXTENSION = 0x000001B5;

struct SearchCase {
    const char *name;
    Bytes data;
    int32_t skipBits;  // read before the first search
    uint32_t code;
    // One search is made per entry: 1 for found, 0 for not found.
    std::vector<int> results;  // of successive searches
    int nextByte;              // read after the last search; -1: at end
};

// In NibbleShiftedCodeNotFound the code's bits are present from bit 4 on, but only byte-aligned
// codes count. In OverlappingPrefixes the match is bytes 2 to 5, and the 01 B5 behind it has no
// zeros of its own left.
const SearchCase SEARCH_CASES[] = {
    {"CodeAloneEndsData", {0x00, 0x00, 0x01, 0xB3}, 0, SEQUENCE_HEADER, {1}, -1},
    {"WindowSlidesOneByte", {0x00, 0x00, 0x00, 0x01, 0xB3, 0x42}, 0, SEQUENCE_HEADER, {1}, 0x42},
    {"CodeAfterOtherBytes", {0xB3, 0x01, 0x00, 0x00, 0x00, 0x01, 0xB3, 0x07}, 0, SEQUENCE_HEADER, {1}, 0x07},
    {"NibbleShiftedCodeNotFound", {0x00, 0x00, 0x00, 0x1B, 0x3F}, 0, SEQUENCE_HEADER, {0}, -1},
    {"OtherCodeNotFound", {0x00, 0x00, 0x01, 0xB5, 0x00, 0x00, 0x01, 0xB8}, 0, SEQUENCE_HEADER, {0}, -1},
    {"FewerBytesThanWindow", {0x00, 0x01, 0xB3}, 0, SEQUENCE_HEADER, {0}, -1},
    {"EmptyWindowFromSearchAtEnd", {0x00, 0x00, 0x01, 0xB3}, 32, SEQUENCE_HEADER, {0}, -1},
    {"MidByteStartDropsRestOfByte", {0x00, 0x00, 0x01, 0xB3, 0x99}, 4, SEQUENCE_HEADER, {0}, -1},
    {"MidByteStartFindsNextAligned", {0xF0, 0x00, 0x00, 0x01, 0xB3, 0x99}, 1, SEQUENCE_HEADER, {1}, 0x99},
    {"SuccessiveSearchesFindEachOnce", {0x00, 0x00, 0x01, 0xB5, 0x00, 0x00, 0x01, 0xB5}, 0, EXTENSION, {1, 1, 0}, -1},
    {"OverlappingPrefixes", {0x00, 0x00, 0x00, 0x00, 0x01, 0xB5, 0x01, 0xB5, 0x3C}, 0, EXTENSION, {1, 0}, -1},
    {"SearchBeginsAfterEarlierMatch", {0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0xB5, 0x01}, 0, 0x00000100, {1, 0}, -1},
};

class Search : public testing::TestWithParam<SearchCase> {};

TEST_P(Search, FindsByteAlignedCodes)
{
    const SearchCase &c = GetParam();
    OpenedBitstream file(c.data);
    // Leaves the reader inside the first byte for a skip of 1 or 4, and at the end of a four-byte
    // file for 32.
    GetBits(TestReader(), c.skipBits);
    for (size_t i = 0; i < c.results.size(); i++)
        EXPECT_EQ(FindStartCode(TestReader(), c.code, 32), c.results[i]) << "search " << i;
    if (c.nextByte < 0) {
        EXPECT_TRUE(TestReader()->atEnd);
    } else {
        EXPECT_FALSE(TestReader()->atEnd);
        // Looked at before the read below changes it: eight bits left means the search stopped on
        // a byte boundary with the next byte untouched.
        EXPECT_EQ(TestReader()->bitsLeft, 8);
        EXPECT_EQ(GetBits(TestReader(), 8), static_cast<uint32_t>(c.nextByte));
    }
}

INSTANTIATE_TEST_SUITE_P(StartCode, Search, testing::ValuesIn(SEARCH_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(StartCode, NarrowWidthComparesLowBitsOnly)
{
    // The byte before the 24-bit code is AA, so a 32-bit comparison would see AA0001B3 and fail.
    // The match needs the upper eight bits ignored.
    OpenedBitstream file({0xAA, 0x00, 0x01, 0xB3, 0x77});
    EXPECT_EQ(FindStartCode(TestReader(), 0x0001B3, 24), 1);
    EXPECT_EQ(GetBits(TestReader(), 8), 0x77u);
}

// A code whose bytes lie on both sides of the chunk boundary, at each split.
class AcrossChunks : public testing::TestWithParam<int> {};

TEST_P(AcrossChunks, CodeSplitBetweenChunksIsFound)
{
    const int bytesBefore = GetParam();
    const Bytes code = {0x00, 0x00, 0x01, 0xB3};
    // The filler ends bytesBefore bytes short of the boundary, so that many code bytes fall in the
    // first chunk. With 4 the code ends the chunk and 5C stands alone in the next.
    Bytes data = Concat({Filler(BITSTREAM_BUFFER_SIZE - bytesBefore, 0xFF), code, {0x5C}});
    OpenedBitstream file(data);
    EXPECT_EQ(FindStartCode(TestReader(), SEQUENCE_HEADER, 32), 1);
    EXPECT_EQ(GetBits(TestReader(), 8), 0x5Cu);
    EXPECT_TRUE(TestReader()->atEnd);
}

INSTANTIATE_TEST_SUITE_P(StartCode, AcrossChunks, testing::Values(0, 1, 2, 3, 4));

TEST(StartCode, CodeEndingOnLastByteOfFullChunkIsFound)
{
    Bytes data = Concat({Filler(BITSTREAM_BUFFER_SIZE - 4, 0xFF), {0x00, 0x00, 0x01, 0xB3}});
    OpenedBitstream file(data);
    EXPECT_EQ(FindStartCode(TestReader(), SEQUENCE_HEADER, 32), 1);
    EXPECT_TRUE(TestReader()->atEnd);
    // The match used up the file's last byte, so a second search must fail and not report the same
    // code again.
    EXPECT_EQ(FindStartCode(TestReader(), SEQUENCE_HEADER, 32), 0);
}

TEST(StartCode, NoCodeInLargeFileEndsAtEnd)
{
    // Zeros match the code's first two bytes everywhere, but the 01 never comes. The 17 extra
    // bytes make the last chunk a partial one.
    OpenedBitstream file(Filler(2 * BITSTREAM_BUFFER_SIZE + 17, 0x00));
    EXPECT_EQ(FindStartCode(TestReader(), SEQUENCE_HEADER, 32), 0);
    EXPECT_TRUE(TestReader()->atEnd);
    EXPECT_EQ(TestReader()->bytePos, 0);
    EXPECT_EQ(TestReader()->bitsLeft, 8);
}

}  // namespace
