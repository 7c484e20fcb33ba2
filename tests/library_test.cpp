// The built library as a host sees it: loaded at run time, the check found by
// name, run on the bundled samples; and ravlo-check on the same samples.
#include "fixture.h"
#include "ravlo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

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

struct ToolRun {
    std::string output;
    int status;
};

ToolRun RunTool(const std::string &arguments)
{
    std::string command = std::string("\"") + RAVLO_CHECK_TOOL + "\" " + arguments + " 2>&1";
#ifdef _WIN32
    // cmd.exe drops the outermost quotes of the line it is given.
    command = "\"" + command + "\"";
#endif
    ToolRun run{"", -1};
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        run.output.append(chunk, n);
    int status = pclose(pipe);
#ifdef _WIN32
    run.status = status;
#else
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    return run;
}

std::string Meaning(int result)
{
    switch (result) {
    case 1:
        return "repeated fields found: soft pulldown";
    case 0:
        return "no repeated fields found";
    default:
        return "unreadable or no MPEG video sequence header";
    }
}

TEST(Tool, PrintsOneLinePerFile)
{
    std::string arguments, expectedOutput;
    for (const auto &[name, result] : ExpectedSampleResults()) {
        std::string path = (SampleDirectory() / name).string();
        arguments += "\"" + path + "\" ";
        expectedOutput += path + ": " + std::to_string(result) + " " + Meaning(result) + "\n";
    }
    ToolRun run = RunTool(arguments);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, expectedOutput);
}

TEST(Tool, UsageErrorsExitTwoWithOneLine)
{
    for (const char *arguments : {"", "--bogus", "-x file"}) {
        ToolRun run = RunTool(arguments);
        EXPECT_EQ(run.status, 2) << arguments;
        EXPECT_EQ(run.output.rfind("ravlo-check: ", 0), 0u) << arguments << ": " << run.output;
        EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << arguments << ": " << run.output;
    }
}

TEST(Tool, HelpExplainsResultsAndExitsZero)
{
    ToolRun run = RunTool("--help");
    EXPECT_EQ(run.status, 0);
    for (const char *text : {"usage: ravlo-check FILE...", "soft pulldown", "no repeated fields found",
                             "no MPEG video sequence header", "2 on a usage error"})
        EXPECT_NE(run.output.find(text), std::string::npos) << text;
}

TEST(Tool, DashDashEndsOptions)
{
    ToolRun run = RunTool("-- --help");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "--help: -1 unreadable or no MPEG video sequence header\n");
}

}  // namespace
