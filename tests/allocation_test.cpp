// Counts the heap allocations one check makes, with the C library's allocator
// wrapped: none, since a path is read through its descriptor, a stream
// unbuffered, and the reader's buffer is static. read is wrapped too, to count
// the bytes a survey reads and the reads a check makes.
#include "bitstream.h"
#include "check.h"
#include "fixture.h"
#include "ravlo.h"
#include "survey.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *pointer);
ssize_t __read(int fd, void *into, size_t count);
}

static std::atomic<bool> gCounting{false};
static std::atomic<int> gAllocations{0};
static std::atomic<int64_t> gBytesRead{0};
static std::atomic<int> gReads{0};

static void CountAllocation()
{
    if (gCounting.load(std::memory_order_relaxed))
        gAllocations++;
}

extern "C" {
void *malloc(size_t size)
{
    CountAllocation();
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size)
{
    CountAllocation();
    return __libc_calloc(count, size);
}
void *realloc(void *pointer, size_t size)
{
    CountAllocation();
    return __libc_realloc(pointer, size);
}
void *memalign(size_t alignment, size_t size)
{
    CountAllocation();
    return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size)
{
    CountAllocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **pointer, size_t alignment, size_t size)
{
    CountAllocation();
    *pointer = __libc_memalign(alignment, size);
    return *pointer ? 0 : 12;
}
void free(void *pointer)
{
    __libc_free(pointer);
}
ssize_t read(int fd, void *into, size_t count)
{
    const ssize_t got = __read(fd, into, count);
    if (gCounting.load(std::memory_order_relaxed)) {
        gBytesRead += got > 0 ? got : 0;
        gReads++;
    }
    return got;
}
}

namespace {

int AllocationsOfOneCheck(const char *path, int expected)
{
    gAllocations = 0;
    gCounting = true;
    const int result = CheckMpegVideoFormat(path);
    gCounting = false;
    EXPECT_EQ(result, expected) << path;
    return gAllocations;
}

// A path is read through its descriptor, with no stream record.
TEST(Allocation, ACheckAllocatesNothing)
{
    // Several chunks, so that every read of the file is counted.
    TempFile longFile(Concat({Filler(3 * BITSTREAM_BUFFER_SIZE + 5), PulldownStream()}));
    TempFile noHeader(Filler(BITSTREAM_BUFFER_SIZE + 1));
    for (int call = 0; call < 3; call++) {
        EXPECT_EQ(AllocationsOfOneCheck(longFile.path(), 1), 0) << "call " << call;
        EXPECT_EQ(AllocationsOfOneCheck(noHeader.path(), -1), 0) << "call " << call;
    }
    EXPECT_EQ(AllocationsOfOneCheck(nullptr, -1), 0) << "a null path";
}

// A stream whose data is in a file, or in a pipe as standard input's may be:
// opened before the count, as the tool opens standard input's copy.
std::FILE *StreamOver(const TempFile &file, bool pipe)
{
    if (!pipe)
        return std::fopen(file.path(), "rb");
    int ends[2];
    if (::pipe(ends) != 0)
        return nullptr;
    // The data fits the pipe's buffer, and the writer is gone before the read.
    WriteAll(ends[1], FileBytes(file.path()));
    close(ends[1]);
    return fdopen(ends[0], "rb");
}

// A stream source (standard input; on Windows every file) is read straight
// into the reader's buffer: stdio allocates no buffer of its own for it, in
// the check or in the survey.
// The reader, in static storage: made without an allocation to count.
Bitstream gReader;

TEST(Allocation, AStreamSourceAllocatesNothing)
{
    TempFile longFile(Concat({Filler(3 * BITSTREAM_BUFFER_SIZE + 5), PulldownStream()}));
    TempFile shortFile(PulldownStream());
    const struct {
        const TempFile &file;
        bool pipe, survey;
        const char *label;
    } cases[] = {
        {longFile, false, false, "a file's stream, checked"},
        {shortFile, true, false, "a pipe, checked"},
        {longFile, false, true, "a file's stream, surveyed"},
        {shortFile, true, true, "a pipe, surveyed"},
    };
    static SurveyRecord survey;
    for (const auto &c : cases) {
        BitstreamSource source{};
        source.stream = StreamOver(c.file, c.pipe);
        ASSERT_NE(source.stream, nullptr) << c.label;
        gAllocations = 0;
        gCounting = true;
        const int result = c.survey ? SurveyMpegVideoSource(&gReader, source, survey)
                                    : CheckMpegVideoSource(&gReader, source, nullptr);
        gCounting = false;
        if (c.survey)
            EXPECT_TRUE(result == 0 && survey.counts.sequenceHeaders == 1) << c.label;
        else
            EXPECT_EQ(result, 1) << c.label;
        EXPECT_EQ(gAllocations, 0) << c.label;
    }
}

// Packs and nothing else: a program stream with no video, of count packs.
Bytes EmptyProgramStream(int count)
{
    const Bytes pack = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8};
    Bytes stream;
    for (int i = 0; i < count; i++)
        stream.insert(stream.end(), pack.begin(), pack.end());
    return stream;
}

// A survey of data in a file, with allocations and bytes read counted.
const SurveyRecord &CountedSurvey(const Bytes &data)
{
    TempFile file(data);
    BitstreamSource source{};
    source.path = file.path();
    static SurveyRecord survey;
    gAllocations = 0;
    gBytesRead = 0;
    gCounting = true;
    SurveyMpegVideoSource(&gReader, source, survey);
    gCounting = false;
    EXPECT_EQ(survey.ending, SURVEY_COMPLETE);
    return survey;
}

// The survey runs the check, then reads the file whole, allocating nothing
// whatever the file's size or container.
TEST(Allocation, ASurveyAllocatesNothing)
{
    for (const Bytes &data :
         {Concat({Filler(3 * BITSTREAM_BUFFER_SIZE + 5), PulldownStream()}), EmptyProgramStream(3000)}) {
        CountedSurvey(data);
        EXPECT_EQ(gAllocations, 0);
    }
}

// A file that is not MPEG video, with no sequence header code anywhere, is
// read once for a survey, by the check, and only its first chunk again, to
// tell what it is: read raw again, it could count nothing. A program stream
// without one is read again whole, as its packets may join one.
TEST(Allocation, ASurveyOfAFileWithoutSequenceHeaderReadsItOnce)
{
    const int64_t chunk = BITSTREAM_BUFFER_SIZE;
    for (const auto &[data, again] :
         {std::pair{Filler(3 * BITSTREAM_BUFFER_SIZE + 5), chunk}, std::pair{EmptyProgramStream(200000), int64_t{0}}}) {
        const SurveyRecord &survey = CountedSurvey(data);
        const int64_t size = static_cast<int64_t>(data.size());
        EXPECT_EQ(survey.counts.sequenceHeaders, 0);
        EXPECT_EQ(survey.bytesRead, size);
        EXPECT_EQ(gBytesRead, size + (again ? again : size)) << SurveyMethodName(survey.method);
    }
}

// Opened with endAtOpenedSize, a file is read in one read a chunk: the read
// that would find nothing after its last byte is left out, but for a file
// that ends a chunk, which may be followed by more. Without it, that read is
// made. (The file holds no sequence header: the check reads it whole.)
TEST(Allocation, AFileReadToItsOpenedSizeTakesNoReadPastIt)
{
    const int64_t chunk = BITSTREAM_BUFFER_SIZE;
    for (const int64_t size : {int64_t{16384}, chunk - 1, chunk, chunk + 5, 3 * chunk + 1}) {
        TempFile file(Filler(static_cast<size_t>(size)));
        const int chunks = static_cast<int>((size + chunk - 1) / chunk);
        for (const bool endAtOpenedSize : {false, true}) {
            BitstreamSource source{};
            source.path = file.path();
            source.endAtOpenedSize = endAtOpenedSize;
            CheckEvidence evidence;
            gReads = 0;
            gCounting = true;
            const int result = CheckMpegVideoSource(&gReader, source, &evidence);
            gCounting = false;
            EXPECT_EQ(result, -1) << size;
            EXPECT_EQ(evidence.bytesRead, size) << size;
            const bool endRead = !endAtOpenedSize || size % chunk == 0;
            EXPECT_EQ(gReads, chunks + (endRead ? 1 : 0)) << size << (endAtOpenedSize ? " to its size" : "");
        }
    }
}

}  // namespace
