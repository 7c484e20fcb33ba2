/*
 * Checks the bit reader against known bytes: the values read, the moment the end is declared, what
 * an open or a failed read leaves behind, and a stream supplied by a callback. The tests share the
 * reader from TestReader, so each closes it before another file is opened. OpenedBitstream does so
 * at the end of its scope; tests that open by hand close by hand.
 */
#include "reader_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace {

// At the end the position is back at the buffer's start with a full byte to go, whatever the size
// of the last chunk.
void ExpectAtEndState()
{
    EXPECT_TRUE(TestReader()->atEnd);
    EXPECT_EQ(TestReader()->bitsLeft, 8);
    EXPECT_EQ(TestReader()->bytePos, 0);
}

// A step of count ONE_BIT is a GetBit call; any other is GetBits(TestReader(), count).
// A step is done times times over, each read giving expected.
constexpr int32_t ONE_BIT = -1000;

// atEndAfter is checked after each of the repeated reads, so a read that reaches the end after
// others that did not needs its own step.
struct ReadStep {
    int32_t count;
    uint32_t expected;
    bool atEndAfter;
    int32_t times = 1;
};

// The steps must read the data to its end, which the test checks last. The name becomes the test's
// name, so it must be unique and fit an identifier.
struct ReadCase {
    const char *name;
    Bytes data;
    std::vector<ReadStep> steps;
};

// AB CD EF is 10101011 11001101 11101111: 3 bits give 101 (5), the next 16 give 0101111001101111
// (5E6F), the last 5 give 01111 (0F). A read past the end has zeros on the right: after 4 bits of
// FF, 8 more give F0.
const ReadCase READ_CASES[] = {
    {"MostSignificantBitFirst",
     {0xB5},
     {{ONE_BIT, 1, false},
      {ONE_BIT, 0, false},
      {ONE_BIT, 1, false},
      {ONE_BIT, 1, false},
      {ONE_BIT, 0, false},
      {ONE_BIT, 1, false},
      {ONE_BIT, 0, false},
      {ONE_BIT, 1, true}}},
    {"BitPathThenBytePath", {0x12, 0x34, 0x56}, {{4, 0x1, false}, {12, 0x234, false}, {8, 0x56, true}}},
    {"WholeBytesInOrder", {0x12, 0x34, 0x56, 0x78, 0x9A}, {{32, 0x12345678, false}, {8, 0x9A, true}}},
    {"UnalignedValueAcrossBytes", {0xAB, 0xCD, 0xEF}, {{3, 0x5, false}, {16, 0x5E6F, false}, {5, 0x0F, true}}},
    {"ReadCrossingEndFillsZerosOnBytePath", {0xAB, 0xCD}, {{32, 0xABCD0000, true}}},
    {"ReadCrossingEndFillsZerosOnBitPath", {0xFF}, {{4, 0xF, false}, {8, 0xF0, true}}},
    {"EveryReadAfterEndIsZero",
     {0xFF},
     {{8, 0xFF, true}, {ONE_BIT, 0, true}, {8, 0, true}, {5, 0, true}, {32, 0, true}}},
    {"ZeroAndNegativeCountsReadNothing", {0x80}, {{0, 0, false}, {-1, 0, false}, {ONE_BIT, 1, false}, {7, 0, true}}},
    {"OnlyLastThirtyTwoBitsKept", {0x01, 0x02, 0x03, 0x04, 0x05}, {{40, 0x02030405, true}}},
    // Across the refill of the buffer, on the byte path and on the bit path.
    {"ValuesStraddlingChunkBoundaryHaveNoGap",
     Concat({Filler(BITSTREAM_BUFFER_SIZE - 2, 0x00), {0x11, 0x22, 0x33, 0x44, 0xA5}}),
     {{8, 0x00, false, BITSTREAM_BUFFER_SIZE - 2}, {32, 0x11223344, false}, {8, 0xA5, true}}},
    {"BitPathCrossesChunkBoundary",
     Concat({Filler(BITSTREAM_BUFFER_SIZE - 1, 0x00), {0x0A, 0xBC}}),
     {{8, 0x00, false, BITSTREAM_BUFFER_SIZE - 1}, {4, 0x0, false}, {12, 0xABC, true}}},
};

class ReadSteps : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadSteps, GiveValuesAndEndFlag)
{
    const ReadCase &c = GetParam();
    OpenedBitstream file(c.data);
    for (size_t i = 0; i < c.steps.size(); i++) {
        const ReadStep &step = c.steps[i];
        for (int32_t read = 0; read < step.times; read++) {
            uint32_t value = step.count == ONE_BIT ? GetBit(TestReader()) : GetBits(TestReader(), step.count);
            ASSERT_EQ(value, step.expected) << "step " << i << ", read " << read;
            ASSERT_EQ(bool(TestReader()->atEnd), step.atEndAfter) << "step " << i << ", read " << read;
        }
    }
    ExpectAtEndState();
}

INSTANTIATE_TEST_SUITE_P(Reader, ReadSteps, testing::ValuesIn(READ_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// A failed open of an empty file still needs its close; the second close checks that closing a
// closed reader is tolerated.
TEST(Reader, EmptyFileFailsToOpenButStaysOpenUntilClosed)
{
    TempFile empty({});
    EXPECT_EQ(OpenBitstream(TestReader(), empty.path()), -1);
    EXPECT_TRUE(BitstreamIsOpen(TestReader()));
    EXPECT_TRUE(TestReader()->atEnd);
    CloseBitstream(TestReader());
    EXPECT_FALSE(BitstreamIsOpen(TestReader()));
    CloseBitstream(TestReader());
}

// A stream the caller assembles, three bytes a read: the bits run on across
// its reads, and the end and a failure are declared as for a file.
struct ThreeBytesAtATime {
    Bytes data;
    size_t at = 0;
    size_t failAt = SIZE_MAX;
};

int32_t ReadThreeBytes(void *context, uint8_t *buffer, int32_t size)
{
    ThreeBytesAtATime &source = *static_cast<ThreeBytesAtATime *>(context);
    // Tested only as a read begins, so a failAt of 3 lets the first three bytes through.
    if (source.at >= source.failAt) {
        errno = EIO;
        return -1;
    }
    // Once the data is used up the count is 0, which marks the end; a failure is -1 with errno
    // set.
    const size_t count = std::min({size_t{3}, static_cast<size_t>(size), source.data.size() - source.at});
    std::copy_n(source.data.begin() + static_cast<std::ptrdiff_t>(source.at), count, buffer);
    source.at += count;
    return static_cast<int32_t>(count);
}

TEST(Reader, ReadsAStreamTheCallerAssembles)
{
    ThreeBytesAtATime whole{{0x12, 0x34, 0x56, 0x78, 0x9A}};
    BitstreamSource source{};
    source.read = ReadThreeBytes;
    source.readContext = &whole;
    ASSERT_EQ(OpenBitstreamSource(TestReader(), source), 0);
    EXPECT_TRUE(BitstreamIsOpen(TestReader()));
    EXPECT_EQ(TestReader()->validBytes, 5) << "one chunk fills from several reads";
    EXPECT_EQ(GetBits(TestReader(), 4), 0x1u);
    EXPECT_EQ(GetBits(TestReader(), 28), 0x2345678u);
    EXPECT_FALSE(TestReader()->atEnd);
    EXPECT_EQ(GetBits(TestReader(), 8), 0x9Au);
    ExpectAtEndState();
    EXPECT_FALSE(TestReader()->readError);
    CloseBitstream(TestReader());
    EXPECT_FALSE(BitstreamIsOpen(TestReader()));

    // The first read gives three bytes and the second fails, so the open fails although data
    // arrived, and reports the error and the offset 3 where it struck.
    ThreeBytesAtATime failing{{0x12, 0x34, 0x56, 0x78, 0x9A}, 0, 3};
    source.readContext = &failing;
    EXPECT_EQ(OpenBitstreamSource(TestReader(), source), -1);
    EXPECT_EQ(TestReader()->openFailure, BITSTREAM_FIRST_READ_FAILED);
    EXPECT_EQ(TestReader()->systemError, EIO);
    EXPECT_EQ(TestReader()->failedReadOffset, 3);
    CloseBitstream(TestReader());
}

TEST(Reader, OpenResetsStateOfEarlierFile)
{
    {
        // The inner scope closes the first file before the second opens on the same reader.
        OpenedBitstream first({0xFF});
        GetBits(TestReader(), 3);
        GetBits(TestReader(), 5);
        ASSERT_TRUE(TestReader()->atEnd);
    }
    OpenedBitstream second({0x5A, 0x00});
    EXPECT_FALSE(TestReader()->atEnd);
    EXPECT_EQ(TestReader()->validBytes, 2);
    EXPECT_EQ(GetBits(TestReader(), 8), 0x5Au);
}

// Files around the chunk size: the end is declared by the read that consumes
// the last byte, whichever chunk it is in.
struct ChunkCase {
    const char *name;
    size_t size;
};

class ChunkBoundary : public testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkBoundary, EndComesWithLastByte)
{
    const size_t size = GetParam().size;
    Bytes data(size);
    // i * 7 alone repeats every 256 bytes as a byte; i / 251 breaks the pattern, so that byte 0 is
    // 0 but byte 256 is 1.
    for (size_t i = 0; i < size; i++)
        data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    OpenedBitstream file(data);
    EXPECT_EQ(TestReader()->validBytes, static_cast<int32_t>(std::min<size_t>(size, BITSTREAM_BUFFER_SIZE)));
    // Stops one short, so that the last byte's read is checked apart: it must declare the end
    // itself, even where the file ends exactly with a chunk.
    for (size_t i = 0; i + 1 < size; i++) {
        ASSERT_EQ(GetBits(TestReader(), 8), data[i]) << "byte " << i;
        ASSERT_FALSE(TestReader()->atEnd) << "byte " << i;
    }
    EXPECT_EQ(GetBits(TestReader(), 8), data[size - 1]);
    ExpectAtEndState();
    EXPECT_EQ(GetBits(TestReader(), 8), 0u);
}

INSTANTIATE_TEST_SUITE_P(Reader, ChunkBoundary,
                         testing::Values(ChunkCase{"OneByteShort", BITSTREAM_BUFFER_SIZE - 1},
                                         ChunkCase{"ExactlyOneChunk", BITSTREAM_BUFFER_SIZE},
                                         ChunkCase{"OneByteOver", BITSTREAM_BUFFER_SIZE + 1},
                                         ChunkCase{"TwoFullChunks", 2 * BITSTREAM_BUFFER_SIZE}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
