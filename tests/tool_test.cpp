// ravlo-check as its users run it: one table of cases, each a set of files in
// a scratch folder, the arguments (and standard input), and the standard
// output, standard error and exit status expected. Runs on Linux and, built
// for Windows, under Wine.
#include "fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// A file to make in the scratch folder: its bytes, or a symlink's target.
struct ScratchFile {
    std::string name;  // UTF-8, relative to the folder
    Bytes data;
    std::string linkTo = "";
};

struct ToolCase {
    std::string name;
    std::vector<ScratchFile> files;
    std::string arguments;  // as a shell takes them
    std::string expectedOut;
    std::string expectedErr;
    int expectedStatus;
    std::string input = "";  // standard input
    bool outputIsPrefix = false;
    bool anyLineOrder = false;
    std::string stdoutTo = "";  // instead of a file, where the system has it
    // Files named secret.* are made unreadable, and the tool runs as nobody
    // when the test runs as root, whom permissions do not stop.
    bool withSecret = false;
};

void PrintTo(const ToolCase &c, std::ostream *out)
{
    *out << c.name;
}

const std::string PULLDOWN = "repeated fields found: soft pulldown";
const std::string NO_PULLDOWN = "no repeated fields found";
const std::string NO_HEADER = "no MPEG video sequence header";

Bytes Interlaced()
{
    return Concat({SequenceHeader(), OtherExtension(1), PictureCodingExtension(false, false)});
}

Bytes Mpeg1()
{
    return Concat({SequenceHeader(), PictureHeaders()});
}

// The files most cases use.
std::vector<ScratchFile> Collection()
{
    return {
        {"a.m2v", PulldownStream()}, {"b.m2v", Interlaced()}, {"c.mpg", Mpeg1()}, {"d.png", Filler(64)}, {"e.vob", {}}};
}

std::vector<ScratchFile> Tree()
{
    return {{"rips/b/2.m2v", PulldownStream()},
            {"rips/a.m2v", Interlaced()},
            {"rips/b/1.vob", Mpeg1()},
            {"rips/c/readme.txt", Filler(10)},
            {"rips/C.m2v", PulldownStream()}};
}

std::string Lines(std::initializer_list<std::string> lines)
{
    std::string all;
    for (const std::string &line : lines)
        all += line + "\n";
    return all;
}

#ifdef _WIN32
const std::string SEP = "\\";
#else
const std::string SEP = "/";
#endif

Bytes Text(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

std::vector<ScratchFile> With(std::vector<ScratchFile> files, const std::vector<ScratchFile> &more)
{
    files.insert(files.end(), more.begin(), more.end());
    return files;
}

std::vector<ToolCase> ToolCases()
{
    std::vector<ToolCase> cases = {
        {"EachResultOnItsOwnLine", Collection(), "a.m2v b.m2v c.mpg d.png e.vob",
         Lines({"a.m2v: 1 " + PULLDOWN, "b.m2v: 0 " + NO_PULLDOWN, "c.mpg: 0 " + NO_PULLDOWN, "d.png: -1 " + NO_HEADER,
                "e.vob: -1 empty"}),
         "", 0},
        {"MissingFileIsAnError", Collection(), "a.m2v missing.vob",
         Lines({"a.m2v: 1 " + PULLDOWN, "missing.vob: -1 not found"}), "", 1},
        {"DirectoryWithoutRecursiveIsAnError", Tree(), "rips",
         Lines({"rips: -1 is a directory (use -r to check the files in it)"}), "", 1},
        {"RecursiveWalksInSortedOrder", Tree(), "-r rips",
         Lines({"rips" + SEP + "C.m2v: 1 " + PULLDOWN, "rips" + SEP + "a.m2v: 0 " + NO_PULLDOWN,
                "rips" + SEP + "b" + SEP + "1.vob: 0 " + NO_PULLDOWN, "rips" + SEP + "b" + SEP + "2.m2v: 1 " + PULLDOWN,
                "rips" + SEP + "c" + SEP + "readme.txt: -1 " + NO_HEADER}),
         "", 0},
        {"FilesFromList", With(Collection(), {{"list.txt", Text("a.m2v\nmissing.vob\n\nc.mpg\n")}}),
         "--files-from list.txt b.m2v",
         Lines({"b.m2v: 0 " + NO_PULLDOWN, "a.m2v: 1 " + PULLDOWN, "missing.vob: -1 not found",
                "c.mpg: 0 " + NO_PULLDOWN}),
         "", 1},
        {"FilesFromStandardInputNulSeparated", Collection(), "-0 --files-from -",
         Lines({"a.m2v: 1 " + PULLDOWN, "c.mpg: 0 " + NO_PULLDOWN}), "", 0, std::string("a.m2v\0c.mpg\0", 12)},
        {"Json", Collection(), "--format json a.m2v d.png e.vob missing.vob",
         Lines({R"({"path":"a.m2v","result":1,"meaning":"repeated fields found: soft pulldown"})",
                R"({"path":"d.png","result":-1,"meaning":"no MPEG video sequence header"})",
                R"({"path":"e.vob","result":-1,"meaning":"empty"})",
                R"({"path":"missing.vob","result":-1,"meaning":"unreadable","error":"not found"})"}),
         "", 1},
        {"Tsv", Collection(), "--format tsv a.m2v b.m2v missing.vob",
         Lines({"1\t" + PULLDOWN + "\ta.m2v", "0\t" + NO_PULLDOWN + "\tb.m2v", "-1\tnot found\tmissing.vob"}), "", 1},
        {"FilesWithPulldownOnly", Tree(), "-l -r rips",
         Lines({"rips" + SEP + "C.m2v", "rips" + SEP + "b" + SEP + "2.m2v"}), "", 0},
        {"Summary", Collection(), "--summary a.m2v b.m2v c.mpg d.png missing.vob",
         Lines({"a.m2v: 1 " + PULLDOWN, "b.m2v: 0 " + NO_PULLDOWN, "c.mpg: 0 " + NO_PULLDOWN, "d.png: -1 " + NO_HEADER,
                "missing.vob: -1 not found"}),
         "5 checked: 1 with repeated fields (1), 2 without (0), 1 not MPEG video (-1), 1 error\n", 1},
        {"Help", {}, "--help", "Checks each FILE", "", 0, "", true},
        {"NoFileIsAUsageError", {}, "", "", "ravlo-check: no FILE given (try --help)\n", 2},
        {"UnknownOptionIsAUsageError",
         {},
         "--bogus a.m2v",
         "",
         "ravlo-check: The following argument was not expected: --bogus (try --help)\n",
         2},
        {"UnknownFormatIsAUsageError", Collection(), "--format xml a.m2v", "",
         "ravlo-check: --format: xml not in {json,text,tsv} (try --help)\n", 2},
        {"MissingListIsAUsageError",
         {},
         "--files-from nolist.txt",
         "",
         "ravlo-check: cannot open nolist.txt: No such file or directory\n",
         2},
        {"DashDashEndsOptions", {}, "-- --help", Lines({"--help: -1 not found"}), "", 1},
        {"SlashStartsAPathNotAnOption",
         {},
         "/nonexistent-ravlo.m2v",
         Lines({"/nonexistent-ravlo.m2v: -1 not found"}),
         "",
         1},
        {"AwkwardNamesInText",
         {{"with space.m2v", PulldownStream()}, {"weird: 0 no.vob", Interlaced()}},
         "\"with space.m2v\" \"weird: 0 no.vob\"",
         Lines({"with space.m2v: 1 " + PULLDOWN, "weird: 0 no.vob: 0 " + NO_PULLDOWN}),
         "",
         0},
        {"AwkwardNamesInJson",
         {{"weird: 0 no.vob", Interlaced()}},
         "--format json \"weird: 0 no.vob\"",
         Lines({R"({"path":"weird: 0 no.vob","result":0,"meaning":"no repeated fields found"})"}),
         "",
         0},
#ifndef _WIN32
        {"NewlineTabAndBackslashEscapedInTsv",
         {{"line\nbreak.m2v", PulldownStream()}, {"tab\there.m2v", Interlaced()}, {"back\\slash.m2v", Mpeg1()}},
         "--format tsv 'line\nbreak.m2v' 'tab\there.m2v' 'back\\slash.m2v'",
         Lines({"1\t" + PULLDOWN + "\tline\\nbreak.m2v", "0\t" + NO_PULLDOWN + "\ttab\\there.m2v",
                "0\t" + NO_PULLDOWN + "\tback\\\\slash.m2v"}),
         "",
         0},
        {"NewlineInJsonIsEscaped",
         {{"line\nbreak.m2v", PulldownStream()}},
         "--format json 'line\nbreak.m2v'",
         Lines({R"({"path":"line\nbreak.m2v","result":1,"meaning":"repeated fields found: soft pulldown"})"}),
         "",
         0},
        {"NameNotUtf8",
         {{"bad\xff.m2v", PulldownStream()}},
         "'bad\xff.m2v' --format json",
         Lines({"{\"path\":\"bad\xEF\xBF\xBD.m2v\",\"result\":1,\"meaning\":\"repeated fields found: soft "
                "pulldown\",\"path_lossy\":true}"}),
         "",
         0},
        {"NameNotUtf8InTextAsGiven",
         {{"bad\xff.m2v", PulldownStream()}},
         "'bad\xff.m2v'",
         Lines({"bad\xff.m2v: 1 " + PULLDOWN}),
         "",
         0},
        {"SymlinkLoopEndsAndLinkedFilesAreChecked",
         {{"tree/a.m2v", PulldownStream()},
          {"tree/sub/b.m2v", Interlaced()},
          {"tree/sub/loop", {}, ".."},
          {"tree/link.m2v", {}, "sub/b.m2v"},
          {"tree/dangling.m2v", {}, "nowhere"}},
         "-r tree",
         Lines({"tree/a.m2v: 1 " + PULLDOWN, "tree/link.m2v: 0 " + NO_PULLDOWN, "tree/sub/b.m2v: 0 " + NO_PULLDOWN}),
         "",
         0},
        {"CharacterDeviceIsNotARegularFile", {}, "/dev/zero", Lines({"/dev/zero: -1 not a regular file"}), "", 1},
        {"ReadErrorGivesTheSystemsMessage",
         {},
         "/proc/self/mem",
         Lines({"/proc/self/mem: -1 cannot be read: Input/output error"}),
         "",
         1},
        {"PermissionDenied",
         {{"secret.m2v", PulldownStream()}, {"a.m2v", PulldownStream()}},
         "secret.m2v a.m2v",
         Lines({"secret.m2v: -1 permission denied", "a.m2v: 1 " + PULLDOWN}),
         "",
         1,
         "",
         false,
         false,
         "",
         true},
        {"WriteErrorExitsTwo", Collection(), "a.m2v", "",
         "ravlo-check: cannot write to standard output: No space left on device\n", 2, "", false, false, "/dev/full"},
#else
        {"WildcardsExpanded", Collection(), "*.m2v", Lines({"a.m2v: 1 " + PULLDOWN, "b.m2v: 0 " + NO_PULLDOWN}), "", 0,
         "", false, true},
        {"NamesOutsideTheAnsiCodePage",
         {{"\xE6\x98\xA0\xE7\x94\xBB.m2v", PulldownStream()}, {"caf\xC3\xA9.m2v", Interlaced()}},
         "\xE6\x98\xA0\xE7\x94\xBB.m2v caf\xC3\xA9.m2v",
         Lines({"\xE6\x98\xA0\xE7\x94\xBB.m2v: 1 " + PULLDOWN, "caf\xC3\xA9.m2v: 0 " + NO_PULLDOWN}),
         "",
         0},
        {"DeviceIsNotARegularFile", {}, "NUL", Lines({"NUL: -1 not a regular file"}), "", 1},
#endif
    };
    return cases;
}

// A folder of its own for each case, removed when the object goes.
class ScratchFolder {
public:
    explicit ScratchFolder(const ToolCase &c)
        : path_(fs::temp_directory_path() / ("ravlo-tool-" + std::to_string(std::rand()) + "-" + c.name))
    {
        fs::remove_all(path_);
        fs::create_directories(path_);
        for (const ScratchFile &file : c.files) {
            const fs::path path = path_ / fs::u8path(file.name);
            fs::create_directories(path.parent_path());
            if (!file.linkTo.empty()) {
                fs::create_symlink(fs::u8path(file.linkTo), path);
                continue;
            }
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char *>(file.data.data()),
                       static_cast<std::streamsize>(file.data.size()));
            if (file.name.rfind("secret.", 0) == 0)
                fs::permissions(path, fs::perms::none);
        }
        std::ofstream(path_ / "stdin.txt", std::ios::binary) << c.input;
        // Another user must be able to look in.
        fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

std::string ReadAll(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
#ifdef _WIN32
    // Standard error is in text mode on Windows.
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
#endif
    return text;
}

struct ToolRun {
    std::string out, err;
    int status;
};

ToolRun RunTool(const ToolCase &c, const fs::path &folder)
{
    const std::string out = c.stdoutTo.empty() ? "out.txt" : c.stdoutTo;
#ifdef _WIN32
    // cmd.exe drops the outermost quotes of the line it is given; the line is
    // UTF-16, so any name reaches the tool.
    const std::string command = "\"cd /d \"" + folder.u8string() + "\" && \"" RAVLO_CHECK_TOOL "\" " + c.arguments +
                                " <stdin.txt >" + out + " 2>err.txt\"";
    const int status = _wsystem(fs::u8path(command).wstring().c_str());
#else
    const std::string user =
        c.withSecret && geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    const std::string command = "cd '" + folder.string() + "' && " + user + "'" RAVLO_CHECK_TOOL "' " + c.arguments +
                                " <stdin.txt >" + out + " 2>err.txt";
    const int raw = std::system(command.c_str());
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
#endif
    return {c.stdoutTo.empty() ? ReadAll(folder / "out.txt") : "", ReadAll(folder / "err.txt"), status};
}

std::vector<std::string> SortedLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

class Tool : public testing::TestWithParam<ToolCase> {};

TEST_P(Tool, GivesOutputErrorsAndStatus)
{
    const ToolCase &c = GetParam();
    ScratchFolder folder(c);
    const ToolRun run = RunTool(c, folder.path());
    EXPECT_EQ(run.status, c.expectedStatus) << "stderr: " << run.err;
    if (c.outputIsPrefix)
        EXPECT_EQ(run.out.substr(0, c.expectedOut.size()), c.expectedOut) << run.out;
    else if (c.anyLineOrder)
        EXPECT_EQ(SortedLines(run.out), SortedLines(c.expectedOut));
    else
        EXPECT_EQ(run.out, c.expectedOut);
    EXPECT_EQ(run.err, c.expectedErr);
    // JSON Lines: each line a JSON object of its own, as a JSON parser reads it.
    if (c.arguments.find("--format json") != std::string::npos)
        for (const std::string &line : SortedLines(run.out)) {
            const auto record = nlohmann::json::parse(line, nullptr, false);
            ASSERT_TRUE(record.is_object()) << line;
            EXPECT_TRUE(record["path"].is_string() && record["result"].is_number_integer() &&
                        record["meaning"].is_string())
                << line;
            EXPECT_EQ(record.contains("error"), record["meaning"] == "unreadable") << line;
        }
}

// The version of the tool, and the file and version of the library it loaded.
TEST(ToolVersion, NamesTheLibraryItLoaded)
{
    const ToolCase c{"Version", {}, "--version", "", "", 0};
    ScratchFolder folder(c);
    const ToolRun run = RunTool(c, folder.path());
    EXPECT_EQ(run.status, 0) << run.err;
#ifdef _WIN32
    const std::string library = "ravlo.dll (version 1.0.0.0)\n";
#else
    const std::string library = "libravlo.so.1.0.0 (version 1.0.0)\n";
#endif
    const std::string first = "ravlo-check 1.0.0\nlibrary: ";
    EXPECT_EQ(run.out.substr(0, first.size()), first) << run.out;
    ASSERT_GE(run.out.size(), library.size());
    EXPECT_EQ(run.out.substr(run.out.size() - library.size()), library) << run.out;
    const size_t pathEnd = run.out.rfind(" (version ");
    EXPECT_TRUE(fs::exists(fs::u8path(run.out.substr(first.size(), pathEnd - first.size())))) << run.out;
}

INSTANTIATE_TEST_SUITE_P(ToolCases, Tool, testing::ValuesIn(ToolCases()),
                         [](const auto &info) { return info.param.name; });

}  // namespace
