// The built library as a host sees it: loaded at run time, the check found by
// name, run on the bundled samples and the chunk-boundary streams.
#include "fixture.h"
#include "ravlo.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <map>
#include <random>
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

// The bytes of a wide name in the ANSI code page, or "" where it cannot hold
// the name.
std::string AnsiName(const std::wstring &name)
{
    char bytes[MAX_PATH];
    BOOL lost = FALSE;
    int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name.c_str(), -1, bytes, MAX_PATH, nullptr, &lost);
    return size && !lost ? bytes : "";
}

// A host that passes UTF-8 reaches names outside the ANSI code page; ANSI
// names, and a path that opens in ANSI, keep their meaning. The files are
// made by their UTF-16 names, so neither reading of the call's bytes makes
// them.
TEST(Library, OpensUtf8NamesAfterAnsi)
{
    if (GetACP() == CP_UTF8)
        GTEST_SKIP() << "the ANSI code page is UTF-8: fopen itself opens every name here";
    CheckFunction check = LoadCheck();
    ASSERT_NE(check, nullptr);
    std::map<std::string, int> expected;
    for (const auto &[name, result] : ExpectedSampleResults())
        expected[name] = result;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("ravlo-test-names-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directory(dir);
    // "über.m2v" in UTF-8 (C3 BC), and the name fopen makes of those bytes.
    const std::string uberUtf8 = "\303\274ber.m2v";
    wchar_t uberAsAnsi[MAX_PATH];
    ASSERT_NE(MultiByteToWideChar(CP_ACP, 0, uberUtf8.c_str(), -1, uberAsAnsi, MAX_PATH), 0);
    const std::pair<std::wstring, const char *> files[] = {
        {L"\u6620\u753B.m2v", "pulldown.m2v"},
        {L"caf\u00E9.m2v", "film-no-pulldown.m2v"},
        {L"plain.m2v", "pulldown.vob"},
        // What a decoder that replaces bad bytes would make of "caf\xFF.m2v".
        {L"caf\uFFFD.m2v", "pulldown.m2v"},
        {L"\u00FCber.m2v", "film-no-pulldown.m2v"},
        {uberAsAnsi, "pulldown.m2v"},
    };
    for (const auto &[name, sample] : files)
        std::filesystem::copy_file(SampleDirectory() / sample, dir / name);

    const std::string cafeInAnsi = AnsiName(L"caf\u00E9.m2v");
    const struct {
        const char *what;
        std::string name;
        int expected;
    } cases[] = {
        {"CJK name as UTF-8", "\xE6\x98\xA0\xE7\x94\xBB.m2v", expected["pulldown.m2v"]},
        {"Latin name as UTF-8", "caf\xC3\xA9.m2v", expected["film-no-pulldown.m2v"]},
        {"Latin name in ANSI", cafeInAnsi, expected["film-no-pulldown.m2v"]},
        {"ASCII name", "plain.m2v", expected["pulldown.vob"]},
        {"neither UTF-8 nor an ANSI name", "caf\xFF.m2v", -1},
        {"missing UTF-8 name", "\xE6\x98\xA0.m2v", -1},
        {"UTF-8 bytes that name a file in ANSI", uberUtf8, expected["pulldown.m2v"]},
    };
    for (const auto &c : cases) {
        if (c.name.empty())
            continue;  // the ANSI code page has no such name
        EXPECT_EQ(check((dir.string() + "\\" + c.name).c_str()), c.expected) << c.what;
    }
    std::filesystem::remove_all(dir);
}
#endif

}  // namespace
