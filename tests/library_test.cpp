// The built library as a host sees it: loaded at run time, the check found by
// name, run on the bundled samples and the chunk-boundary streams.
#include "fixture.h"
#include "ravlo.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

using CheckFunction = int(RAVLO_CALL *)(const char *);

// Loads the library by its name alone and finds the check by name.
CheckFunction LoadCheck()
{
#ifdef _WIN32
    HMODULE library = LoadLibraryA(RAVLO_LIBRARY_NAME);
    return library ? reinterpret_cast<CheckFunction>(
                         reinterpret_cast<void *>(GetProcAddress(library, "CheckMpegVideoFormat")))
                   : nullptr;
#else
    void *library = dlopen(RAVLO_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
    return library ? reinterpret_cast<CheckFunction>(dlsym(library, "CheckMpegVideoFormat")) : nullptr;
#endif
}

TEST(Library, SamplesGiveExpectedResults)
{
    CheckFunction check = LoadCheck();
    ASSERT_NE(check, nullptr);
    auto expected = ExpectedSampleResults();
    ASSERT_FALSE(expected.empty());
    for (const auto &[name, result] : expected) {
        std::string path = (SampleDirectory() / name).string();
        EXPECT_EQ(check(path.c_str()), result) << name;
        EXPECT_EQ(check(path.c_str()), result) << name << ", second call";
    }
}

TEST(Library, MissingFileGivesMinusOne)
{
    CheckFunction check = LoadCheck();
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check((SampleDirectory() / "no-such-file.m2v").string().c_str()), -1);
    EXPECT_EQ(check(nullptr), -1);
}

TEST(Library, ChunkBoundaryStreamsGiveExpectedResults)
{
    CheckFunction check = LoadCheck();
    ASSERT_NE(check, nullptr);
    for (const ByteCase &c : ChunkBoundaryCases()) {
        TempFile file(c.data);
        EXPECT_EQ(check(file.path()), c.expected) << c.name;
    }
}

TEST(Library, ReadsPastFourGibibytes)
{
    CheckFunction check = LoadCheck();
    ASSERT_NE(check, nullptr);
    SparseFile file(PAST_FOUR_GIB_SIZE, PulldownStream());
    if (!file.made())
        GTEST_SKIP() << "cannot make a 5 GiB sparse file here";
    EXPECT_EQ(check(file.path()), 1);
}

#ifdef _WIN32
TEST(Library, OrdinalOneIsTheCheck)
{
    HMODULE library = LoadLibraryA(RAVLO_LIBRARY_NAME);
    ASSERT_NE(library, nullptr);
    FARPROC byName = GetProcAddress(library, "CheckMpegVideoFormat");
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(GetProcAddress(library, MAKEINTRESOURCEA(1)), byName);
    EXPECT_EQ(GetProcAddress(library, MAKEINTRESOURCEA(2)), nullptr);
}
#endif

}  // namespace
