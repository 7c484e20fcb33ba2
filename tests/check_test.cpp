/*
 * Writes each case's bytes to a temporary file and expects CheckMpegVideoFormat to give the case's
 * result on two calls in a row, with no file left open after the first.
 */
#include "bitstream.h"
#include "fixture.h"
#include "ravlo.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

// The rule's cases, and those whose deciding bytes lie at the chunk boundary.
std::vector<ByteCase> AllCheckCases()
{
    std::vector<ByteCase> cases = CheckCases();
    for (ByteCase &c : ChunkBoundaryCases())
        cases.push_back(std::move(c));
    return cases;
}

class Check : public testing::TestWithParam<ByteCase> {};

TEST_P(Check, FollowsTheRule)
{
    const ByteCase &c = GetParam();
    TempFile file(c.data);
    const int openBefore = OpenFileCount();
    EXPECT_EQ(CheckMpegVideoFormat(file.path()), c.expected);
    EXPECT_EQ(OpenFileCount(), openBefore);
    EXPECT_EQ(CheckMpegVideoFormat(file.path()), c.expected) << "second call";
}

// GoogleTest builds test names from these, so each must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Check, Check, testing::ValuesIn(AllCheckCases()),
                         [](const auto &info) { return info.param.name; });

}  // namespace
