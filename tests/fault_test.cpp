// Bad input and repeated use: every call returns a defined result, closes its
// file and leaves nothing behind for the next call.
#include "bitstream.h"
#include "fixture.h"
#include "ravlo.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace {

void ExpectMinusOneAndClosed(const char *path, const std::string &label)
{
    const int openBefore = OpenFileCount();
    EXPECT_EQ(CheckMpegVideoFormat(path), -1) << label;
    EXPECT_EQ(gBitstream.file, nullptr) << label;
    EXPECT_EQ(OpenFileCount(), openBefore) << label;
}

TEST(Fault, PathsThatGiveNoDataGiveMinusOne)
{
    const std::string directory = fs::temp_directory_path().string();
    const std::string missing = (fs::temp_directory_path() / "ravlo-no-such-file.m2v").string();
    const std::string tooLong(40000, 'a');
    ExpectMinusOneAndClosed(nullptr, "null path");
    ExpectMinusOneAndClosed("", "empty path");
    ExpectMinusOneAndClosed(directory.c_str(), "directory");
    ExpectMinusOneAndClosed(missing.c_str(), "missing file");
    ExpectMinusOneAndClosed(tooLong.c_str(), "path longer than the system allows");
#ifdef __linux__
    // Opens, but reading it from offset 0 fails.
    ExpectMinusOneAndClosed("/proc/self/mem", "file that cannot be read");
#endif
}

TEST(Fault, RepeatedCallsGiveSameResultAndLeakNoFiles)
{
    TempFile file(PulldownStream());
    const int openBefore = OpenFileCount();
    for (int i = 0; i < 10000; i++)
        ASSERT_EQ(CheckMpegVideoFormat(file.path()), 1) << "call " << i;
    EXPECT_EQ(OpenFileCount(), openBefore);
}

TEST(Fault, EachCallIsUnaffectedByTheOneBefore)
{
    TempFile pulldown(PulldownStream());
    TempFile interlaced(Concat({SequenceHeader(), OtherExtension(1), PictureCodingExtension(false, false)}));
    TempFile mpeg1(Concat({SequenceHeader(), PictureHeaders()}));
    TempFile empty({});
    TempFile longNoHeader(Filler(BITSTREAM_BUFFER_SIZE + 5));
    const std::pair<const TempFile *, int> calls[] = {
        {&pulldown, 1}, {&empty, -1},   {&pulldown, 1},   {&interlaced, 0}, {&pulldown, 1}, {&longNoHeader, -1},
        {&mpeg1, 0},    {&pulldown, 1}, {&interlaced, 0}, {&mpeg1, 0},      {&empty, -1},   {&interlaced, 0},
    };
    for (const auto &[file, expected] : calls)
        EXPECT_EQ(CheckMpegVideoFormat(file->path()), expected) << file->path();
    EXPECT_EQ(CheckMpegVideoFormat("/nonexistent/ravlo/sample.m2v"), -1);
    EXPECT_EQ(CheckMpegVideoFormat(pulldown.path()), 1);
}

#ifdef __linux__
long PeakResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}
#endif

TEST(Fault, SequenceHeaderPastFourGibibytes)
{
    SparseFile file(PAST_FOUR_GIB_SIZE, PulldownStream());
    if (!file.made())
        GTEST_SKIP() << "cannot make a 5 GiB sparse file here";
#ifdef __linux__
    // Touch the whole buffer once, so that any growth below is the check's.
    TempFile warmUp(Filler(BITSTREAM_BUFFER_SIZE + 1));
    CheckMpegVideoFormat(warmUp.path());
    const long peakBefore = PeakResidentKiB();
#endif
    EXPECT_EQ(CheckMpegVideoFormat(file.path()), 1);
#ifdef __linux__
    EXPECT_LT(PeakResidentKiB() - peakBefore, 1024) << "memory grew while reading 5 GiB";
#endif
}

}  // namespace
