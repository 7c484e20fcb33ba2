// The fast start-code search against the byte-by-byte one, which states the
// rule: same results and same reader state on many generated inputs. And each
// code scanner the CPU runs against the model of what a scanner returns.
#include "check_model.h"
#include "codescan.h"
#include "reader_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

// Writes the bytes to a temporary file and walks it with both searches. FirstSearchDifference
// gives the index of the first search that differs, or -1 when none does. The ASSERT leaves only
// this helper, so a caller's loop goes on to its next input after a failure.
void ExpectSameWalk(const Bytes &data, const SearchWalk &walk, const std::string &label)
{
    TempFile file(data);
    WalkRecord fast, reference;
    const int at = FirstSearchDifference(file.path(), walk, fast, reference);
    // GoogleTest evaluates the streamed message only on failure, so states is never indexed with
    // -1. The two counts can differ, hence a default ReaderState for the walk that has no search
    // at that index.
    ASSERT_EQ(at, -1) << label << ", " << data.size() << " bytes, code " << std::hex << walk.code << std::dec
                      << ", skip " << walk.skipBits << ": search " << at << " of " << fast.count << " (fast) and "
                      << reference.count << " (byte by byte): fast "
                      << (at < fast.count ? fast.states[at] : ReaderState{}) << ", byte by byte "
                      << (at < reference.count ? reference.states[at] : ReaderState{});
}

// Besides codes that begin 00 00 01, these hold values made of one repeated byte, which can match
// again one byte further on in a run of that byte.
const uint32_t CODES[] = {0x000001B5, 0x000001B3, 0x00000100, 0x00000000, 0xFFFFFFFF, 0x01B50001, 0xB5B5B5B5};

// Bytes drawn mostly from those that make up start codes.
Bytes DenseCodes(std::mt19937 &random, size_t size)
{
    // Three of the eight entries are 0x00, so 00 00 01 B5 turns up at a given place with chance
    // 3/8 * 3/8 * 1/8 * 1/8 = 9/4096, about once in 455 bytes. Uniform bytes would give it once in
    // 2^32.
    static const uint8_t alphabet[] = {0x00, 0x00, 0x00, 0x01, 0xB5, 0xB3, 0xFF, 0x80};
    Bytes data(size);
    for (auto &byte : data)
        byte = alphabet[random() % sizeof alphabet];
    return data;
}

Bytes RandomBytes(std::mt19937 &random, size_t size)
{
    Bytes data(size);
    for (auto &byte : data)
        byte = static_cast<uint8_t>(random());
    return data;
}

SearchWalk RandomWalk(std::mt19937 &random)
{
    // A braced list is evaluated left to right, so the three draws keep their order and a seed
    // gives the same walk everywhere. A skip of 0 to 11 bits starts on a byte boundary or inside
    // the first or second byte.
    return {static_cast<int32_t>(random() % 12), CODES[random() % (sizeof CODES / sizeof CODES[0])],
            static_cast<int32_t>(random() % 44)};
}

TEST(FastSearch, MatchesByteByByteOnSmallInputs)
{
    std::mt19937 random(20261222);
    for (int i = 0; i < 3000; i++) {
        // Sizes run from 0 to 299, so the empty file and files shorter than a code are among them.
        size_t size = random() % 300;
        Bytes data = (i % 2) ? DenseCodes(random, size) : RandomBytes(random, size);
        ExpectSameWalk(data, RandomWalk(random), "small input " + std::to_string(i));
    }
}

TEST(FastSearch, MatchesByteByByteWhenDataIsCutNearTheEnd)
{
    std::mt19937 random(7);
    // The base is 209 bytes with codes at 200 and 205. Cuts from 193 to 209 bytes therefore end
    // before the first code, inside either one, or just after it.
    Bytes base = Concat({RandomBytes(random, 200), {0x00, 0x00, 0x01, 0xB5, 0x8F, 0x00, 0x00, 0x01, 0xB5}});
    for (size_t cut = base.size() - 16; cut <= base.size(); cut++) {
        Bytes data(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(cut));
        // A skip of 203 * 8 bits lands on the first code's B5, so only the second code can still
        // match. With a cut of 203 bytes or fewer it reaches or passes the end of the file.
        for (int32_t skip : {0, 3, 8, 203 * 8})
            ExpectSameWalk(data, {skip, 0x000001B5, 4}, "cut at " + std::to_string(cut));
    }
}

TEST(FastSearch, MatchesByteByByteAtAndAcrossChunkBoundary)
{
    std::mt19937 random(11);
    const Bytes code = {0x00, 0x00, 0x01, 0xB5};
    // At -4 the code ends on the chunk's last byte, from -3 to -1 it is split, and at 0 it opens
    // the next chunk.
    for (int32_t offset = -8; offset <= 4; offset++) {
        // A code whose first byte is at BITSTREAM_BUFFER_SIZE + offset, in
        // files that end with it, just after it and a little later.
        for (size_t tail : {0, 1, 5}) {
            Bytes data = Concat({RandomBytes(random, BITSTREAM_BUFFER_SIZE + offset), code, RandomBytes(random, tail)});
            // A match for this code must end in B5. With B5 removed from the random bytes in
            // front, the planted code is certain to be the first match.
            for (auto &byte : data)
                if (&byte < &data[BITSTREAM_BUFFER_SIZE + offset] && byte == 0xB5)
                    byte = 0xB4;
            ExpectSameWalk(data, {0, 0x000001B5, 4}, "offset " + std::to_string(offset));
            ExpectSameWalk(data, {5, 0x000001B5, 0}, "offset " + std::to_string(offset) + ", mid-byte start");
        }
    }
}

TEST(FastSearch, MatchesByteByByteOnFilesAroundChunkSizes)
{
    std::mt19937 random(13);
    // The sizes just over one or two chunks leave 1, 3 or 2 bytes for the last chunk, fewer than
    // the four of a code.
    for (int32_t size : {BITSTREAM_BUFFER_SIZE - 1, BITSTREAM_BUFFER_SIZE, BITSTREAM_BUFFER_SIZE + 1,
                         BITSTREAM_BUFFER_SIZE + 3, 2 * BITSTREAM_BUFFER_SIZE, 2 * BITSTREAM_BUFFER_SIZE + 2}) {
        Bytes data = DenseCodes(random, static_cast<size_t>(size));
        ExpectSameWalk(data, {0, 0x000001B5, 0}, "dense, size " + std::to_string(size));
        ExpectSameWalk(Filler(static_cast<size_t>(size)), {0, 0x000001B3, 0}, "no code, size " + std::to_string(size));
    }
}

TEST(FastSearch, MatchesByteByByteOnChunkBoundaryCases)
{
    for (const ByteCase &c : ChunkBoundaryCases())
        for (uint32_t code : {0x000001B3u, 0x000001B5u})
            ExpectSameWalk(c.data, {0, code, 4}, c.name);
}

TEST(FastSearch, SearchFromEndOfDataFailsAtOnce)
{
    // The 32 skipped bits are the whole file, so the walk starts at the end, even for the code the
    // file holds.
    for (uint32_t code : CODES)
        ExpectSameWalk({0x00, 0x00, 0x01, 0xB5}, {32, code, 0}, "after end");
}

// Each scanner is its own test, skipped where the CPU lacks what it needs.
class Scanner : public testing::TestWithParam<CodeScannerVariant> {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so a scanner's instructions are never
        // executed on a CPU without them.
        if (!GetParam().isSupported())
            GTEST_SKIP() << "this CPU does not run the " << GetParam().name << " scanner";
    }
};

TEST_P(Scanner, AgreesWithModel)
{
    const CodeScanner scan = GetParam().scan;
    std::mt19937 random(17);
    for (int i = 0; i < 20000; i++) {
        Bytes data = (i % 3) ? DenseCodes(random, 3 + random() % 400) : RandomBytes(random, 3 + random() % 400);
        const int32_t size = static_cast<int32_t>(data.size());
        // A code's last byte is sought from here on, and the three bytes before it may be read, so
        // from is at least 3. It can equal size, which leaves an empty range.
        const int32_t from = 3 + static_cast<int32_t>(random() % (size - 2));
        const int32_t end = from + static_cast<int32_t>(random() % (size - from + 1));
        const uint32_t code = CODES[random() % (sizeof CODES / sizeof CODES[0])];
        ASSERT_EQ(scan(data.data(), from, end, code), ModelCodeEnd(data.data(), from, end, code))
            << "from " << from << ", end " << end << ", code " << std::hex << code;
    }
}

// Every place a code can end, from every alignment of the bytes against a
// 64-byte line, with the scan's end at the code's last byte and just after
// it: the vector scanners' heads and tails meet each one by construction.
TEST_P(Scanner, FindsACodeEndingAtEveryOffsetFromEveryAlignment)
{
    const CodeScanner scan = GetParam().scan;
    constexpr int32_t SIZE = 3 + 160;
    // The 64 spare bytes make room for the largest shift: 63 + 163 = 226 of the 227 bytes.
    alignas(64) static uint8_t line[64 + SIZE];
    const uint32_t code = 0x000001B5;
    for (int32_t alignment = 0; alignment < 64; alignment++) {
        uint8_t *bytes = line + alignment;
        for (int32_t last = 3; last < SIZE; last++) {
            // Refilling removes the code of the round before, and 0xFF is no byte of the code, so
            // exactly one match exists.
            std::fill(bytes, bytes + SIZE, 0xFF);
            const uint8_t codeBytes[] = {0x00, 0x00, 0x01, 0xB5};
            std::copy(codeBytes, codeBytes + 4, bytes + last - 3);
            // An end of last leaves B5 out, so nothing may be found. With last + 1 the code just
            // fits, and SIZE adds the filler behind it.
            for (const int32_t end : {last, last + 1, SIZE}) {
                ASSERT_EQ(scan(bytes, 3, end, code), ModelCodeEnd(bytes, 3, end, code))
                    << "alignment " << alignment << ", code ending at " << last << ", end " << end;
            }
        }
    }
}

TEST_P(Scanner, IgnoresCodesOutsideItsRange)
{
    // The bytes just outside [from - 3, end) would complete a code.
    const Bytes data = {0x00, 0x00, 0x01, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0x00, 0x00, 0x01, 0xB5};
    // Bytes 10 to 12 are 00 00 01 and the B5 that completes them is at 13, which is end and so out
    // of range. A scan without a match returns end.
    EXPECT_EQ(GetParam().scan(data.data(), 4, 13, 0x000001B5), 13);
}

// The names become part of the test names, so each table entry needs a distinct one made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(CodeScanner, Scanner, testing::ValuesIn(CODE_SCANNERS, CODE_SCANNERS + CODE_SCANNER_COUNT),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CodeScanner, DispatchTakesTheFastestThisCpuRuns)
{
    // Takes the first supported entry, so the table has to be ordered from fastest to slowest,
    // with the portable scanner last.
    const CodeScannerVariant *fastest =
        std::find_if(CODE_SCANNERS, CODE_SCANNERS + CODE_SCANNER_COUNT, [](const auto &v) { return v.isSupported(); });
    ASSERT_NE(fastest, CODE_SCANNERS + CODE_SCANNER_COUNT);
    EXPECT_EQ(SelectCodeScanner(), fastest->scan) << fastest->name;
    EXPECT_STREQ(CODE_SCANNERS[CODE_SCANNER_COUNT - 1].name, "portable");
}

}  // namespace
