#include "bitstream.h"
#include "fixture.h"
#include "ravlo.h"

#include <gtest/gtest.h>

namespace {

class Check : public testing::TestWithParam<ByteCase> {};

TEST_P(Check, FollowsTheRule)
{
    const ByteCase &c = GetParam();
    TempFile file(c.data);
    const int openBefore = OpenFileCount();
    EXPECT_EQ(CheckMpegVideoFormat(file.path()), c.expected);
    EXPECT_EQ(gBitstream.file, nullptr) << "file left open";
    EXPECT_EQ(OpenFileCount(), openBefore);
    EXPECT_EQ(CheckMpegVideoFormat(file.path()), c.expected) << "second call";
}

INSTANTIATE_TEST_SUITE_P(Check, Check, testing::ValuesIn(CheckCases()),
                         [](const auto &info) { return info.param.name; });

class DecisionAcrossChunks : public testing::TestWithParam<ByteCase> {};

TEST_P(DecisionAcrossChunks, FollowsTheRule)
{
    TempFile file(GetParam().data);
    EXPECT_EQ(CheckMpegVideoFormat(file.path()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Check, DecisionAcrossChunks, testing::ValuesIn(ChunkBoundaryCases()),
                         [](const auto &info) { return info.param.name; });

}  // namespace
