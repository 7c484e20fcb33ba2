// The survey's reader: the chunks it hands out, mapped or read, against the
// core's reader's; and a file that shrinks or grows under its mapping.
#include "fixture.h"
#include "survey_reader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int64_t CHUNK = BITSTREAM_BUFFER_SIZE;

// Bytes that differ from chunk to chunk and page to page, so that a chunk
// handed out from the wrong offset shows.
Bytes Numbered(size_t size)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    return bytes;
}

struct Span {
    int64_t offset;
    Bytes bytes;
    bool operator==(const Span &other) const { return offset == other.offset && bytes == other.bytes; }
};

// Every chunk of a path as the core's reader gives it.
std::vector<Span> CopiedSpans(const char *path)
{
    static Bitstream reader;
    std::vector<Span> spans;
    if (OpenBitstream(&reader, path) != 0)
        return spans;
    for (BitstreamSpan span = PeekBitstreamSpan(&reader); span.size > 0; span = PeekBitstreamSpan(&reader)) {
        spans.push_back({span.offset, Bytes(span.bytes, span.bytes + span.size)});
        SkipBufferedBytes(&reader, span.size);
    }
    CloseBitstream(&reader);
    return spans;
}

// A survey's reader on a path, opened as the survey opens it.
struct OpenSurveyReader {
    Bitstream copying;
    SurveyReader reader;
    explicit OpenSurveyReader(const char *path)
    {
        BitstreamSource source{};
        source.path = path;
        EXPECT_EQ(OpenBitstreamSource(&copying, source), 0);
        BeginSurveyReader(reader, &copying);
    }
    ~OpenSurveyReader() { EndSurveyReader(reader); }
    // The rest of the chunks, each taken whole.
    std::vector<Span> Spans()
    {
        std::vector<Span> spans;
        for (BitstreamSpan span = PeekSurveySpan(&reader); span.size > 0; span = PeekSurveySpan(&reader)) {
            spans.push_back({span.offset, Bytes(span.bytes, span.bytes + span.size)});
            SkipSurveyBytes(&reader, span.size);
        }
        return spans;
    }
};

// Past the first chunk, whole windows of whole chunks: what is mapped.
int64_t MappedBytes(int64_t size)
{
    return size / CHUNK * CHUNK - CHUNK;
}

// A file is mapped from three windows of whole chunks past its first
// chunk on, and its chunks are the core's reader's either way: the same
// offsets, sizes and bytes, the last one read.
TEST(SurveyReader, HandsOutTheChunksTheCoreReaderDoes)
{
    const int64_t least = CHUNK + 3 * MAPPED_WINDOW_BYTES;
    for (const int64_t size : {least - 1, least, least + 5, least + CHUNK, 5 * MAPPED_WINDOW_BYTES + 3 * CHUNK + 77}) {
        TempFile file(Numbered(static_cast<size_t>(size)));
        OpenSurveyReader opened(file.path());
        EXPECT_EQ(opened.reader.mapped.active, MappedBytes(size) >= 3 * MAPPED_WINDOW_BYTES) << size;
        const std::vector<Span> spans = opened.Spans();
        EXPECT_TRUE(spans == CopiedSpans(file.path())) << size;
        const BitstreamOutcome outcome = GetSurveyReaderOutcome(opened.reader);
        EXPECT_FALSE(outcome.readError) << size;
        EXPECT_EQ(outcome.bytesRead, size) << size;
    }
}

// A file cut while mapped: the pages past its new end fault when touched,
// and the reader reports the read failed at the first of them (EIO), having
// handed out zeros from there to its window's end, rather than the process
// ending on SIGBUS. The cut falls in the window being read, in the window
// mapped ahead, and further on.
TEST(SurveyReader, AFileCutWhileMappedFailsTheRead)
{
    const int64_t page = sysconf(_SC_PAGESIZE);
    const int64_t size = CHUNK + 5 * MAPPED_WINDOW_BYTES;
    for (const int64_t cut : {3 * CHUNK + 100, MAPPED_WINDOW_BYTES + 2 * CHUNK + 1, 3 * MAPPED_WINDOW_BYTES}) {
        TempFile file(Numbered(static_cast<size_t>(size)));
        OpenSurveyReader opened(file.path());
        ASSERT_TRUE(opened.reader.mapped.active);
        // Into the mapped chunks before the cut.
        SkipSurveyBytes(&opened.reader, CHUNK);
        SkipSurveyBytes(&opened.reader, CHUNK);
        ASSERT_EQ(truncate(file.path(), cut), 0);
        const std::vector<Span> spans = opened.Spans();
        const BitstreamOutcome outcome = GetSurveyReaderOutcome(opened.reader);
        EXPECT_TRUE(outcome.readError) << cut;
        EXPECT_EQ(outcome.systemError, EIO) << cut;
        const int64_t firstPageGone = (cut + page - 1) / page * page;
        EXPECT_EQ(outcome.failedReadOffset, firstPageGone) << cut;
        ASSERT_FALSE(spans.empty()) << cut;
        const Span &last = spans.back();
        const int64_t inLast = firstPageGone - last.offset;
        ASSERT_TRUE(inLast >= 0 && inLast < static_cast<int64_t>(last.bytes.size())) << cut;
        EXPECT_EQ(Bytes(last.bytes.begin() + inLast, last.bytes.end()), Filler(last.bytes.size() - inLast, 0)) << cut;
    }
}

// A file that grows while mapped is read on past the size it had, as the
// core's reader would have read it.
TEST(SurveyReader, AFileThatGrowsIsReadToItsNewEnd)
{
    const int64_t size = CHUNK + 3 * MAPPED_WINDOW_BYTES + 10;
    const Bytes grown = Numbered(static_cast<size_t>(size + 2 * CHUNK + 7));
    TempFile file(Bytes(grown.begin(), grown.begin() + size));
    OpenSurveyReader opened(file.path());
    ASSERT_TRUE(opened.reader.mapped.active);
    FILE *appending = std::fopen(file.path(), "ab");
    ASSERT_NE(appending, nullptr);
    std::fwrite(grown.data() + size, 1, grown.size() - size, appending);
    std::fclose(appending);
    EXPECT_TRUE(opened.Spans() == CopiedSpans(file.path()));
    EXPECT_EQ(GetSurveyReaderOutcome(opened.reader).bytesRead, static_cast<int64_t>(grown.size()));
}

}  // namespace
