// ravlo-check as its users run it: one table of cases, each a set of files in
// a scratch folder, the arguments (and standard input), and the standard
// output, standard error and exit status expected. Runs on Linux and, built
// for Windows, under Wine.
#include "fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#ifdef _WIN32
#include <process.h>
#include <windows.h>

#include <tlhelp32.h>
#else
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#endif

namespace fs = std::filesystem;

namespace {

// A file to make in the scratch folder: its bytes, or a symlink's target,
// or a FIFO; or the permissions to give a folder made for the files in it.
struct ScratchFile {
    std::string name;  // UTF-8, relative to the folder
    Bytes data;
    std::string linkTo = "";
    fs::perms mode = fs::perms::unknown;  // set once every file is made
    bool fifo = false;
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
    std::string setupPython = "";  // run in the folder before the tool, for trees the table cannot spell
    bool inputPiped = false;       // standard input from a pipe, not the file (on Linux: cmd's type is not binary)
#ifdef _WIN32
    std::wstring wideArgument = L"";  // after the arguments: one UTF-8 cannot spell
#endif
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

// H.264 in an MP4-like file: an ftyp box, then an mdat box whose first NAL
// length field reads 00 00 01 B3, a NAL of 435 bytes, at byte 32. Read as a
// sequence header, the NAL's bytes give aspect_ratio_information 0, which is
// forbidden; no 00 00 01 B5 follows, so by the rule the result is 0.
Bytes ChanceMatchMp4()
{
    const Bytes ftyp = Concat({{0x00, 0x00, 0x00, 0x18}, Text("ftypisom"), {0x00, 0x00, 0x02, 0x00}, Text("isomavc1")});
    const Bytes idrSlice = Concat({{0x65, 0x88, 0x84, 0x00}, Filler(431, 0xAB)});
    return Concat({ftyp, {0x00, 0x00, 0x01, 0xBF}, Text("mdat"), {0x00, 0x00, 0x01, 0xB3}, idrSlice});
}

const std::string CHANCE_MATCH = "; the sequence header at byte 32 is not valid MPEG video, likely a chance match";

// A progressive picture that decides nothing, then an interlaced one that
// decides 0: the header at byte 0 (12 bytes), the pictures at 12 and 47 (the
// headers between them 26 bytes), 56 bytes in all.
Bytes TwoPictures()
{
    return Concat({SequenceHeader(), PictureCodingExtension(false, true), PictureHeaders(),
                   PictureCodingExtension(false, false)});
}

const std::string SEQUENCE_HEADER_FIELDS =
    "horizontal_size_value 720, vertical_size_value 480, aspect_ratio_information "
    "2, frame_rate_code 4, bit_rate_value 262143, marker_bit 1";
const std::string SEQUENCE_HEADER_JSON =
    R"({"offset":0,"horizontal_size_value":720,"vertical_size_value":480,"aspect_ratio_information":2,)"
    R"("frame_rate_code":4,"bit_rate_value":262143,"marker_bit":1,"valid":true})";

std::string AsText(const Bytes &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

std::vector<ScratchFile> With(std::vector<ScratchFile> files, const std::vector<ScratchFile> &more)
{
    files.insert(files.end(), more.begin(), more.end());
    return files;
}

#ifndef _WIN32
// The case with its standard input from a pipe.
ToolCase Piped(ToolCase c)
{
    c.inputPiped = true;
    return c;
}

// The case run as a user whom permissions stop.
ToolCase AsNobody(ToolCase c)
{
    c.withSecret = true;
    return c;
}

// Files at depths 0, 1, 1500, 2500 and 5000 of a chain of folders named d:
// the walk lists them all, deepest first ("d" sorts before "f.m2v"); the
// names of the two deepest are longer than PATH_MAX (4096) and cannot be
// opened.
ToolCase DeeperThanPathMax()
{
    const std::string setup = R"(import os
data = open("seed.m2v", "rb").read()
os.mkdir("tree")
folder = os.open("tree", os.O_RDONLY)
for depth in range(5001):
    if depth in (0, 1, 1500, 2500, 5000):
        file = os.open("f.m2v", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=folder)
        os.write(file, data)
        os.close(file)
    if depth < 5000:
        os.mkdir("d", dir_fd=folder)
        deeper = os.open("d", os.O_RDONLY, dir_fd=folder)
        os.close(folder)
        folder = deeper
)";
    std::string expected;
    for (int depth : {5000, 2500, 1500, 1, 0}) {
        std::string name = "tree";
        for (int i = 0; i < depth; i++)
            name += "/d";
        name += "/f.m2v";
        expected += name + (name.size() < 4096 ? ": 1 " + PULLDOWN : ": -1 name too long to open") + "\n";
    }
    ToolCase c{"DeeperThanPathMax", {{"seed.m2v", PulldownStream()}}, "-r tree", expected, "", 1};
    c.setupPython = setup;
    return c;
}
// What a walk passes over, each kind counted, the records of the rest as
// they were, and the summary counting them apart.
ToolCase WalkSkipsAndCountsEachKind()
{
    ToolCase c{"WalkSkipsAndCountsEachKind",
               {{"dir/a.m2v", PulldownStream()},
                {"dir/dangling.m2v", {}, "nowhere"},
                {"dir/pipe", {}, "", fs::perms::unknown, true},
                {"dir/pipe-link", {}, "pipe"},
                {"dir/self", {}, "."},
                {"dir/up", {}, ".."},
                {"dir/null", {}, "/dev/null"}},
               "--summary -r dir",
               Lines({"dir/a.m2v: 1 " + PULLDOWN, "dir/dangling.m2v: -1 dangling symlink"}),
               "ravlo-check: 6 skipped: 2 symlinks to directories, 2 FIFOs, 1 socket, 1 device\n"
               "1 checked: 1 with repeated fields (1), 0 without (0), 0 not MPEG video (-1); 1 could not be checked; 6 "
               "skipped\n",
               1};
    c.setupPython = "import socket\nsocket.socket(socket.AF_UNIX).bind('dir/socket')\n";
    return c;
}
#else
Bytes Utf16Le(const std::wstring &text)
{
    Bytes bytes;
    for (wchar_t unit : text) {
        bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return bytes;
}

// A file 30 folders of 10 letters down: its whole name is longer than
// MAX_PATH (260).
ToolCase DeeperThanMaxPath()
{
    std::string made = "deep", shown = "deep";
    for (int i = 0; i < 30; i++) {
        made += "/abcdefghij";
        shown += "\\abcdefghij";
    }
    return {"FolderDeeperThanMaxPath",
            {{made + "/f.m2v", PulldownStream()}},
            "-r deep",
            Lines({shown + "\\f.m2v: 1 " + PULLDOWN}),
            "",
            0};
}

// A name with a surrogate out of its pair, which UTF-8 cannot spell: shown
// as its own three bytes, and reported; in JSON each byte is U+FFFD, as
// Python's bytes.decode("utf-8", "replace") has it, and the path is lossy.
ToolCase UnpairedSurrogateArgument(bool json)
{
    ToolCase c{json ? "UnpairedSurrogateArgumentInJson" : "UnpairedSurrogateArgument",
               Collection(),
               json ? "--format json " : "a.m2v ",
               json ? Lines({"{\"path\":\"bad\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.m2v\",\"result\":-1,\"meaning\":"
                             "\"unreadable\",\"error\":\"name cannot be decoded as Unicode\",\"path_lossy\":true}"})
                    : Lines({"a.m2v: 1 " + PULLDOWN, "bad\xED\xA0\x80.m2v: -1 name cannot be decoded as Unicode"}),
               "",
               1};
    c.wideArgument = L"bad\xD800.m2v";
    return c;
}
#endif

// A tree for the walk to work at: some 900 folders up to 7 deep, wide and
// narrow, holding a few files each or none, empty ones among them; with
// errors, links and an unreadable folder in the middle of it (Linux). The records
// are those of a sorted depth-first walk, spelt here as the tree is made:
// each folder's entries are named e00, e01... in the order they are made.
ToolCase WalkHeavyTree(bool withErrors)
{
    const struct {
        Bytes data;
        std::string says;
    } kinds[] = {{PulldownStream(), "1 " + PULLDOWN},
                 {Interlaced(), "0 " + NO_PULLDOWN},
                 {Filler(100), "-1 " + NO_HEADER},
                 {{}, "-1 empty"}};
    ToolCase c{withErrors ? "WalkHeavyTreeWithErrors" : "WalkHeavyTree", {}, "--summary -r tree", "", "", 0};
    uint32_t seed = 2026;
    const auto random = [&seed](uint32_t below) {
        seed = seed * 1103515245 + 12345;
        return (seed >> 16) % below;
    };
    size_t folders = 0, results[3] = {0, 0, 0}, errors = 0, links = 0;
    std::function<void(const std::string &, const std::string &, int)> make = [&](const std::string &made,
                                                                                  const std::string &shown, int depth) {
        folders++;
        const uint32_t entries = depth == 0 ? 60 : depth >= 7 ? 0 : random(depth < 4 ? 10 : 6);
        if (entries == 0)
            c.files.push_back({made + "/", {}});
        for (uint32_t i = 0; i < entries; i++) {
            char name[8];
            std::snprintf(name, sizeof name, "e%02u", i);
            const std::string path = made + "/" + name, show = shown + SEP + name;
            const uint32_t kind = random(12);
            if (kind < 5) {
                make(path, show, depth + 1);
            } else if (kind < 9 || !withErrors) {
                const auto &file = kinds[kind % 4];
                c.files.push_back({path + ".m2v", file.data});
                c.expectedOut += show + ".m2v: " + file.says + "\n";
                results[file.says[0] == '1' ? 1 : file.says[0] == '0' ? 0 : 2]++;
            } else if (kind == 9) {
                c.files.push_back({path + ".m2v", {}, "nowhere"});
                c.expectedOut += show + ".m2v: -1 dangling symlink\n";
                errors++;
            } else if (kind == 10) {
                c.files.push_back({path, {}, ".."});
                links++;
            } else {
                // A folder that cannot be listed: one record, its files unseen.
                c.files.push_back({path + "/hidden.m2v", PulldownStream()});
                c.files.push_back({path, {}, "", fs::perms::none});
                c.expectedOut += show + ": -1 permission denied\n";
                errors++;
            }
        }
    };
    make("tree", "tree", 0);
    const std::string skipped = std::to_string(links) + " skipped";
    c.expectedErr = (links ? "ravlo-check: " + skipped + ": " + std::to_string(links) +
                                 (links == 1 ? " symlink to a directory\n" : " symlinks to directories\n")
                           : "") +
                    std::to_string(results[0] + results[1] + results[2]) + " checked: " + std::to_string(results[1]) +
                    " with repeated fields (1), " + std::to_string(results[0]) + " without (0), " +
                    std::to_string(results[2]) + " not MPEG video (-1); " + std::to_string(errors) +
                    " could not be checked; " + skipped + "\n";
    c.expectedStatus = errors ? 1 : 0;
    EXPECT_GT(folders, 250u) << folders;
#ifdef _WIN32
    return c;
#else
    return withErrors ? AsNobody(c) : c;
#endif
}

std::vector<ToolCase> ToolCases()
{
    std::vector<ToolCase> cases = {
        WalkHeavyTree(false),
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
         "ravlo-check: 1 skipped: 1 empty line in a list\n", 1},
        {"FilesFromStandardInputNulSeparated", Collection(), "-0 --files-from -",
         Lines({"a.m2v: 1 " + PULLDOWN, "c.mpg: 0 " + NO_PULLDOWN}), "", 0, std::string("a.m2v\0c.mpg\0", 12)},
        {"Json", Collection(), "--format json a.m2v d.png e.vob missing.vob",
         Lines(
             {R"({"path":"a.m2v","result":1,"meaning":"repeated fields found: soft pulldown","sequence_header_valid":true})",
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
         "4 checked: 1 with repeated fields (1), 2 without (0), 1 not MPEG video (-1); 1 could not be checked; 0 "
         "skipped\n",
         1},
        {"HelpBeginsWithUsage",
         {},
         "--help",
         "Usage: ravlo-check [OPTIONS] [FILE...]\n\nChecks each FILE",
         "",
         0,
         "",
         true},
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
         Lines(
             {R"({"path":"weird: 0 no.vob","result":0,"meaning":"no repeated fields found","sequence_header_valid":true})"}),
         "",
         0},
        {"ChanceMatchIsFlagged",
         {{"clip.mp4", ChanceMatchMp4()}},
         "clip.mp4",
         Lines({"clip.mp4: 0 " + NO_PULLDOWN + CHANCE_MATCH}),
         "",
         0},
        {"ChanceMatchIsFlaggedInJson",
         {{"clip.mp4", ChanceMatchMp4()}, {"a.m2v", PulldownStream()}},
         "--format json clip.mp4 a.m2v",
         Lines(
             {R"({"path":"clip.mp4","result":0,"meaning":"no repeated fields found","sequence_header_valid":false})",
              R"({"path":"a.m2v","result":1,"meaning":"repeated fields found: soft pulldown","sequence_header_valid":true})"}),
         "",
         0},
        {"ExplainShowsTheEvidence",
         {{"two.m2v", TwoPictures()}},
         "--explain two.m2v",
         Lines({"two.m2v: 0 " + NO_PULLDOWN, "  sequence header at byte 0: " + SEQUENCE_HEADER_FIELDS,
                "  picture coding extension at byte 12: picture_structure 3, top_field_first 1, repeat_first_field 0, "
                "progressive_frame 1",
                "  picture coding extension at byte 47: picture_structure 3, top_field_first 1, repeat_first_field 0, "
                "progressive_frame 0  <- decides",
                "  56 bytes read; the marked picture is interlaced (progressive_frame 0)"}),
         "",
         0},
        {"ExplainInJson",
         {{"two.m2v", TwoPictures()}},
         "--explain --format json two.m2v missing.vob",
         Lines({R"({"path":"two.m2v","result":0,"meaning":"no repeated fields found","sequence_header_valid":true,)"
                R"("evidence":{"bytes_read":56,"ending":"interlaced_picture","sequence_header":)" +
                    SEQUENCE_HEADER_JSON +
                    R"(,"pictures":[{"offset":12,"picture_structure":3,"top_field_first":1,"repeat_first_field":0,)"
                    R"("progressive_frame":1},{"offset":47,"picture_structure":3,"top_field_first":1,)"
                    R"("repeat_first_field":0,"progressive_frame":0}],"deciding_picture":1}})",
                R"({"path":"missing.vob","result":-1,"meaning":"unreadable","error":"not found","evidence":)"
                R"({"bytes_read":0,"ending":"not_opened","sequence_header":null,"pictures":[],"deciding_picture":null,)"
                R"("errno":2}})"}),
         "",
         1},
        // Opened and read: an empty file is a result, not a file left unopened.
        {"ExplainSaysAnEmptyFileIsEmpty", Collection(), "--explain e.vob",
         Lines({"e.vob: -1 empty", "  0 bytes read; the file is empty"}), "", 0},
        {"ExplainInJsonSaysAnEmptyFileIsEmpty", Collection(), "--explain --format json e.vob",
         Lines({R"({"path":"e.vob","result":-1,"meaning":"empty","evidence":{"bytes_read":0,"ending":"empty",)"
                R"("sequence_header":null,"pictures":[],"deciding_picture":null}})"}),
         "", 0},
        {"DashIsStandardInput", Collection(), "b.m2v -", Lines({"b.m2v: 0 " + NO_PULLDOWN, "-: 1 " + PULLDOWN}), "", 0,
         AsText(PulldownStream())},
        {"JobsNotAWholeNumberIsAUsageError", Collection(), "-j abc a.m2v", "",
         "ravlo-check: -j takes a whole number from 1 to 256, not 'abc' (try --help)\n", 2},
        {"JobsZeroIsAUsageError", Collection(), "-j 0 a.m2v", "",
         "ravlo-check: -j takes a whole number from 1 to 256, not '0' (try --help)\n", 2},
        {"JobsAboveTheLimitIsAUsageError", Collection(), "--jobs 257 a.m2v", "",
         "ravlo-check: -j takes a whole number from 1 to 256, not '257' (try --help)\n", 2},
        {"JobsNotDecimalIsAUsageError", Collection(), "-j +4 a.m2v", "",
         "ravlo-check: -j takes a whole number from 1 to 256, not '+4' (try --help)\n", 2},
        {"JobsAtTheLimit", Collection(), "-j 256 a.m2v b.m2v",
         Lines({"a.m2v: 1 " + PULLDOWN, "b.m2v: 0 " + NO_PULLDOWN}), "", 0},
        {"TimeoutZeroIsAUsageError", Collection(), "--timeout 0 a.m2v", "",
         "ravlo-check: --timeout takes a number of seconds above 0, such as 2 or 0.5, not '0' (try --help)\n", 2},
        {"TimeoutNotANumberIsAUsageError", Collection(), "--timeout 1e3 a.m2v", "",
         "ravlo-check: --timeout takes a number of seconds above 0, such as 2 or 0.5, not '1e3' (try --help)\n", 2},
        {"TimeoutNegativeIsAUsageError", Collection(), "--timeout -1 a.m2v", "",
         "ravlo-check: --timeout takes a number of seconds above 0, such as 2 or 0.5, not '-1' (try --help)\n", 2},
        {"IsolatedTimeoutNotReachedChangesNothing", Collection(), "--timeout 600 --isolate -j 1 a.m2v b.m2v",
         Lines({"a.m2v: 1 " + PULLDOWN, "b.m2v: 0 " + NO_PULLDOWN}), "", 0},
        {"TimeoutNotReachedChangesNothing", Collection(), "--timeout 600.5 a.m2v b.m2v",
         Lines({"a.m2v: 1 " + PULLDOWN, "b.m2v: 0 " + NO_PULLDOWN}), "", 0},
        {"IsolatedChecksGiveTheSameRecords", Collection(), "--isolate -j 2 a.m2v b.m2v",
         Lines({"a.m2v: 1 " + PULLDOWN, "b.m2v: 0 " + NO_PULLDOWN}), "", 0},
        {"NulInAListEntryIsAnError",
         With(Collection(), {{"list.txt", Text(std::string("a.m2v\0/no/such/file\nb.m2v\n", 26))}}),
         "--files-from list.txt", Lines({"a.m2v\\0/no/such/file: -1 name holds a NUL byte", "b.m2v: 0 " + NO_PULLDOWN}),
         "", 1},
        {"EmptyListChecksNothing", {}, "-0 --files-from -", "", "", 0},
        {"EmptyListFileChecksNothing",
         {{"list.txt", {}}},
         "--summary --files-from list.txt",
         "",
         "0 checked: 0 with repeated fields (1), 0 without (0), 0 not MPEG video (-1); 0 could not be checked; 0 "
         "skipped\n",
         0},
        // - is standard input on the command line only: in a list, on
        // standard input too, it is a file, as it is in a walk.
        {"DashInAListIsAFile",
         {{"-", PulldownStream()}, {"list.txt", Text("-\n")}},
         "- --files-from list.txt",
         Lines({"-: 0 " + NO_PULLDOWN, "-: 1 " + PULLDOWN}),
         "",
         0,
         AsText(Interlaced())},
        {"DashInAListOnStandardInputIsAFile",
         {{"-", PulldownStream()}},
         "--files-from -",
         Lines({"-: 1 " + PULLDOWN}),
         "",
         0,
         "-\n"},
        {"WalkedFileNamedDash",
         {{"dir/-", PulldownStream()}},
         "-r dir",
         Lines({"dir" + SEP + "-: 1 " + PULLDOWN}),
         "",
         0,
         AsText(Interlaced())},
        {"EmptyLinesOfAListAreCounted", With(Collection(), {{"list.txt", Text("\na.m2v\n\n\nb.m2v\n")}}),
         "--files-from list.txt", Lines({"a.m2v: 1 " + PULLDOWN, "b.m2v: 0 " + NO_PULLDOWN}),
         "ravlo-check: 3 skipped: 3 empty lines in a list\n", 0},
        {"EmptyEntriesOfANulSeparatedListAreCounted", Collection(), "-0 --files-from -",
         Lines({"a.m2v: 1 " + PULLDOWN}), "ravlo-check: 2 skipped: 2 empty entries in a list\n", 0,
         std::string("\0a.m2v\0\0", 8)},
        {"EmptyArgumentIsAPathNotASkip", {}, "\"\"", Lines({": -1 not found"}), "", 1},
        {"NulWithoutListIsAUsageError", Collection(), "-0 a.m2v", "",
         "ravlo-check: -0 goes with --files-from or -l (try --help)\n", 2},
        {"ListWithoutNameIsAUsageError", Collection(), "--files-from \"\" a.m2v", "",
         "ravlo-check: --files-from: the list has no name (try --help)\n", 2},
        {"ReportWithoutNameIsAUsageError", Collection(), "--report \"\" a.m2v", "",
         "ravlo-check: --report: the page has no name (try --help)\n", 2},
        {"ReportOverAPathToCheckIsAUsageError", Collection(), "--report ." + SEP + "a.m2v b.m2v a.m2v", "",
         "ravlo-check: --report: ." + SEP + "a.m2v is also a path to check (try --help)\n", 2},
        {"FilesWithPulldownReportsErrorsOnStandardError", Collection(), "-l a.m2v missing.vob b.m2v", Lines({"a.m2v"}),
         "ravlo-check: missing.vob: not found\n", 1},
        {"FilesWithPulldownNulTerminated", Tree(), "-l -0 -r rips",
         std::string("rips") + SEP + "C.m2v" + '\0' + "rips" + SEP + "b" + SEP + "2.m2v" + '\0', "", 0},
        {"FilesWithPulldownTakesNoFormat", Collection(), "-l --format json a.m2v", "",
         "ravlo-check: -l prints names only: it takes neither --format nor --explain (try --help)\n", 2},
        {"ExplainTakesNoTsv", Collection(), "--explain --format tsv a.m2v", "",
         "ravlo-check: --explain goes with text or json output (try --help)\n", 2},
#ifndef _WIN32
        // A worker's standard input is its channel to the tool: names of the
        // tool's descriptors are read by the tool, in their turn.
        {"StandardInputByName", With(Collection(), {{"in.m2v", {}, "/dev/stdin"}}),
         "/dev/stdin b.m2v /dev/fd/0 /proc/self/fd/0 in.m2v -",
         Lines({"/dev/stdin: 1 " + PULLDOWN, "b.m2v: 0 " + NO_PULLDOWN, "/dev/fd/0: 1 " + PULLDOWN,
                "/proc/self/fd/0: 1 " + PULLDOWN, "in.m2v: 1 " + PULLDOWN, "-: 1 " + PULLDOWN}),
         "", 0, AsText(PulldownStream())},
        // A symlink to one is read by the tool too, not by a worker, whose
        // standard input is its channel.
        {"StandardInputByALinkIsolated", With(Collection(), {{"in.m2v", {}, "/dev/stdin"}}),
         "--isolate -j 2 b.m2v in.m2v a.m2v",
         Lines({"b.m2v: 0 " + NO_PULLDOWN, "in.m2v: 1 " + PULLDOWN, "a.m2v: 1 " + PULLDOWN}), "", 0,
         AsText(PulldownStream())},
        // From a pipe, the first name read takes the whole stream; the
        // later ones find its end.
        Piped({"StandardInputByNameFromAPipe", Collection(), "b.m2v /dev/stdin b.m2v /proc/self/fd/0 -",
               Lines({"b.m2v: 0 " + NO_PULLDOWN, "/dev/stdin: 1 " + PULLDOWN, "b.m2v: 0 " + NO_PULLDOWN,
                      "/proc/self/fd/0: -1 empty", "-: -1 empty"}),
               "", 0, AsText(PulldownStream())}),
        // So from a list: the names are read by the tool in their turn,
        // whichever thread looked at them.
        Piped({"StandardInputByNameInAListFromAPipe",
               With(Collection(), {{"list.txt", Text("b.m2v\n/dev/stdin\nb.m2v\n/proc/self/fd/0\na.m2v\n")}}),
               "--files-from list.txt",
               Lines({"b.m2v: 0 " + NO_PULLDOWN, "/dev/stdin: 1 " + PULLDOWN, "b.m2v: 0 " + NO_PULLDOWN,
                      "/proc/self/fd/0: -1 empty", "a.m2v: 1 " + PULLDOWN}),
               "", 0, AsText(PulldownStream())}),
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
         Lines(
             {R"({"path":"line\nbreak.m2v","result":1,"meaning":"repeated fields found: soft pulldown","sequence_header_valid":true})"}),
         "",
         0},
        {"NameNotUtf8",
         {{"bad\xff.m2v", PulldownStream()}},
         "'bad\xff.m2v' --format json",
         Lines({"{\"path\":\"bad\xEF\xBF\xBD.m2v\",\"result\":1,\"meaning\":\"repeated fields found: soft "
                "pulldown\",\"sequence_header_valid\":true,\"path_lossy\":true}"}),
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
         Lines({"tree/a.m2v: 1 " + PULLDOWN, "tree/dangling.m2v: -1 dangling symlink",
                "tree/link.m2v: 0 " + NO_PULLDOWN, "tree/sub/b.m2v: 0 " + NO_PULLDOWN}),
         "ravlo-check: 1 skipped: 1 symlink to a directory\n",
         1},
        // One reason for one condition, however the path was met: named,
        // listed or walked.
        {"LinksThatLeadNowhereGiveOneReasonWherever",
         {{"tree/dangling.m2v", {}, "nowhere"},
          {"tree/a.m2v", PulldownStream()},
          {"tree/through-a-file.m2v", {}, "a.m2v/x"},
          {"tree/loop.m2v", {}, "loop.m2v"},
          {"list.txt", Text("tree/dangling.m2v\ntree/through-a-file.m2v\ntree/loop.m2v\n")}},
         "tree/dangling.m2v tree/through-a-file.m2v tree/loop.m2v --files-from list.txt -r tree",
         Lines({"tree/dangling.m2v: -1 dangling symlink", "tree/through-a-file.m2v: -1 dangling symlink",
                "tree/loop.m2v: -1 symlink loop", "tree/a.m2v: 1 " + PULLDOWN, "tree/dangling.m2v: -1 dangling symlink",
                "tree/loop.m2v: -1 symlink loop", "tree/through-a-file.m2v: -1 dangling symlink",
                "tree/dangling.m2v: -1 dangling symlink", "tree/through-a-file.m2v: -1 dangling symlink",
                "tree/loop.m2v: -1 symlink loop"}),
         "",
         1},
        {"CharacterDeviceIsNotARegularFile", {}, "/dev/zero", Lines({"/dev/zero: -1 not a regular file"}), "", 1},
        {"ReadErrorGivesTheSystemsMessage",
         {},
         "/proc/self/mem",
         Lines({"/proc/self/mem: -1 cannot be read at byte 0: Input/output error"}),
         "",
         1},
        AsNobody({"PermissionDenied",
                  {{"secret.m2v", PulldownStream()}, {"a.m2v", PulldownStream()}},
                  "secret.m2v a.m2v",
                  Lines({"secret.m2v: -1 permission denied", "a.m2v: 1 " + PULLDOWN}),
                  "",
                  1}),
        {"WriteErrorExitsTwo", Collection(), "a.m2v", "",
         "ravlo-check: cannot write to standard output: No space left on device\n", 2, "", false, false, "/dev/full"},
        {"HelpThatCannotBeWrittenExitsTwo",
         {},
         "--help",
         "",
         "ravlo-check: cannot write the help: No space left on device\n",
         2,
         "",
         false,
         false,
         "/dev/full"},
        WalkSkipsAndCountsEachKind(),
        AsNobody({"UnsearchableDirectoriesAreErrors",
                  {{"tree/closed/x.m2v", PulldownStream()},
                   {"tree/closed", {}, "", fs::perms::none},
                   {"tree/locked/y.m2v", PulldownStream()},
                   {"tree/locked", {}, "", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read},
                   {"tree/ok.m2v", PulldownStream()}},
                  "-r tree",
                  Lines({"tree/closed: -1 permission denied", "tree/locked/y.m2v: -1 permission denied",
                         "tree/ok.m2v: 1 " + PULLDOWN}),
                  "",
                  1}),
        DeeperThanPathMax(),
        WalkHeavyTree(true),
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
        {"TrailingDotsKeepTheirOwnFiles",
         {{"dots/x.", PulldownStream()}, {"dots/x", Mpeg1()}, {"dots/z.", PulldownStream()}},
         "-r dots dots\\x.",
         Lines({"dots\\x: 0 " + NO_PULLDOWN, "dots\\x.: 1 " + PULLDOWN, "dots\\z.: 1 " + PULLDOWN,
                "dots\\x.: 1 " + PULLDOWN}),
         "",
         0},
        {"FolderLinkLoopIsNotFollowed",
         {{"tree/a.m2v", PulldownStream()}, {"tree/sub/b.m2v", Interlaced()}, {"tree/sub/loop", {}, ".."}},
         "--summary -r tree",
         Lines({"tree\\a.m2v: 1 " + PULLDOWN, "tree\\sub\\b.m2v: 0 " + NO_PULLDOWN}),
         "ravlo-check: 1 skipped: 1 symlink to a directory\n"
         "2 checked: 1 with repeated fields (1), 1 without (0), 0 not MPEG video (-1); 0 could not be checked; 1 "
         "skipped\n",
         0},
        {"EmptyLinesOfACrLfListAreCounted", With(Collection(), {{"list.txt", Text("a.m2v\r\n\r\nb.m2v\r\n\r\n")}}),
         "--files-from list.txt", Lines({"a.m2v: 1 " + PULLDOWN, "b.m2v: 0 " + NO_PULLDOWN}),
         "ravlo-check: 2 skipped: 2 empty lines in a list\n", 0},
        DeeperThanMaxPath(),
        {"Utf16ListWithByteOrderMark",
         With(Collection(), {{"list.txt", Utf16Le(L"\xFEFF"
                                                  L"a.m2v\r\nc.mpg\r\n")}}),
         "--files-from list.txt", Lines({"a.m2v: 1 " + PULLDOWN, "c.mpg: 0 " + NO_PULLDOWN}), "", 0},
        {"Utf8ListWithByteOrderMark",
         With(Collection(), {{"list.txt", Text("\xEF\xBB\xBF"
                                               "a.m2v\r\nb.m2v\r\n")}}),
         "--files-from list.txt", Lines({"a.m2v: 1 " + PULLDOWN, "b.m2v: 0 " + NO_PULLDOWN}), "", 0},
        {"ListEntryNotUtf8IsAnError", With(Collection(), {{"list.txt", Text("bad\xFF.m2v\na.m2v\n")}}),
         "--files-from list.txt", Lines({"bad\xFF.m2v: -1 name cannot be decoded as Unicode", "a.m2v: 1 " + PULLDOWN}),
         "", 1},
        {"NulSeparatedEntryNotUtf8IsAnError", Collection(), "-0 --files-from -",
         Lines({"bad\xFF.m2v: -1 name cannot be decoded as Unicode", "a.m2v: 1 " + PULLDOWN}), "", 1,
         std::string("bad\xFF.m2v\0a.m2v\0", 15)},
        UnpairedSurrogateArgument(false),
        UnpairedSurrogateArgument(true),
#endif
    };
    // The skipped line comes once, at the end, whatever the records look like.
    const struct {
        std::string name, format, record;
    } formats[] = {
        {"Text", "", "a.m2v: 1 " + PULLDOWN},
        {"Json", "--format json",
         R"({"path":"a.m2v","result":1,"meaning":"repeated fields found: soft pulldown","sequence_header_valid":true})"},
        {"Tsv", "--format tsv", "1\t" + PULLDOWN + "\ta.m2v"},
        {"NamesOnly", "-l", "a.m2v"}};
    for (const auto &format : formats)
        cases.push_back({"SkippedLineWith" + format.name,
                         {{"a.m2v", PulldownStream()}, {"links/self", {}, "."}, {"list.txt", Text("\n")}},
                         format.format + " a.m2v -r links --files-from list.txt",
                         Lines({format.record}),
                         "ravlo-check: 2 skipped: 1 symlink to a directory, 1 empty line in a list\n",
                         0});
    return cases;
}

// The name the system keeps for a path: on Windows the \\?\ form of an
// absolute path, which takes any length and keeps a trailing dot or space.
fs::path Exact(const fs::path &absolute)
{
#ifdef _WIN32
    return L"\\\\?\\" + absolute.lexically_normal().make_preferred().native();
#else
    return absolute;
#endif
}

#ifdef _WIN32
// Wine 8 answers CreateSymbolicLinkW without making a link, and shows a Unix
// symlink as a reparse point that Windows calls cannot remove: there links
// are made and removed by ln and rm, which Wine starts as it starts a
// Windows program. Wine does not wait for a Unix process: the link is looked
// at until it has come or gone. False if it has not.
bool RunOnUnixName(const std::wstring &command, const fs::path &link, bool linkWanted)
{
    using UnixName = char *(CDECL *)(const wchar_t *);
    const auto unixName = reinterpret_cast<UnixName>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    char *name = unixName ? unixName(link.c_str()) : nullptr;
    if (!name)
        return false;
    std::wstring line = command + L" " + fs::u8path(name).wstring();
    HeapFree(GetProcessHeap(), 0, name);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    for (int tries = 0; tries < 1000; tries++) {
        if ((GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) == linkWanted)
            return true;
        Sleep(10);
    }
    return false;
}

// MinGW's std::filesystem makes no symlinks; Windows tells links to folders
// from links to files.
void MakeSymlink(const fs::path &target, const fs::path &link)
{
    const DWORD kind = fs::is_directory(link.parent_path() / target) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
    const bool made =
        CreateSymbolicLinkW(link.c_str(), target.c_str(), kind | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
        GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (!made && !RunOnUnixName(L"Z:\\bin\\ln -s " + target.generic_wstring(), link, true))
        ADD_FAILURE() << "cannot make the symlink " << link.u8string();
}

// A link removed before its folder: MinGW's remove_all takes a link to a
// folder for the folder, and under Wine follows a loop without end.
void RemoveSymlink(const fs::path &link)
{
    if (!RemoveDirectoryW(link.c_str()) && !DeleteFileW(link.c_str()))
        RunOnUnixName(L"Z:\\bin\\rm", link, false);
}
#else
void MakeSymlink(const fs::path &target, const fs::path &link)
{
    fs::create_symlink(target, link);
}
#endif

int ProcessId()
{
#ifdef _WIN32
    return _getpid();
#else
    return getpid();
#endif
}

// A folder of its own for each case, removed when the object goes; named by
// process and case, so that runs side by side keep apart.
class ScratchFolder {
public:
    explicit ScratchFolder(const ToolCase &c)
        : path_(fs::temp_directory_path() /
                ("ravlo-tool-" + std::to_string(ProcessId()) + "-" + std::to_string(serial_++) + "-" + c.name))
    {
        fs::create_directories(path_);
        for (const ScratchFile &file : c.files)
            Make(file);
        std::ofstream(path_ / "stdin.txt", std::ios::binary) << c.input;
        if (!c.setupPython.empty()) {
            std::ofstream(path_ / "setup.py", std::ios::binary) << c.setupPython;
            if (std::system(("cd \"" + path_.string() + "\" && python3 setup.py").c_str()) != 0)
                ADD_FAILURE() << "setup failed: " << c.name;
        }
        // Another user must be able to look in.
        fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        for (const auto &[path, mode] : modes_)
            fs::permissions(path, mode);
    }
    ~ScratchFolder()
    {
        std::error_code error;
        for (const auto &mode : modes_)
            fs::permissions(mode.first, fs::perms::owner_all, error);
#ifdef _WIN32
        for (const fs::path &link : links_)
            RemoveSymlink(link);
#endif
        fs::remove_all(Exact(path_), error);
#ifndef _WIN32
        // A tree deeper than PATH_MAX is beyond remove_all; rm walks it by parts.
        if (error)
            std::system(("rm -rf '" + path_.string() + "'").c_str());
#endif
    }
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
    const fs::path &path() const
    {
        return path_;
    }

private:
    void Make(const ScratchFile &file)
    {
        const fs::path path = Exact(path_ / fs::u8path(file.name));
        // A name ending in / is an empty folder.
        if (file.name.back() == '/') {
            fs::create_directories(path);
            return;
        }
        if (file.mode != fs::perms::unknown) {
            modes_.emplace_back(path, file.mode);
            if (fs::is_directory(path))
                return;
        }
        fs::create_directories(path.parent_path());
        if (file.fifo) {
#ifndef _WIN32
            mkfifo(path.c_str(), 0644);
#endif
        } else if (!file.linkTo.empty()) {
            MakeSymlink(fs::u8path(file.linkTo), path);
            links_.push_back(path);
        } else {
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char *>(file.data.data()),
                       static_cast<std::streamsize>(file.data.size()));
            if (file.name.rfind("secret.", 0) == 0)
                fs::permissions(path, fs::perms::none);
        }
    }

    static std::atomic<int> serial_;
    fs::path path_;
    std::vector<std::pair<fs::path, fs::perms>> modes_;
    std::vector<fs::path> links_;
};

std::atomic<int> ScratchFolder::serial_{0};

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
    const std::wstring command =
        fs::u8path("\"cd /d \"" + folder.u8string() + "\" && \"" RAVLO_CHECK_TOOL "\" " + c.arguments).wstring() +
        c.wideArgument + fs::u8path(" <stdin.txt >" + out + " 2>err.txt\"").wstring();
    // Wine, busy with other suites, now and then cannot start cmd.exe at all
    // (-1), or its cmd.exe does not find the tool (9009, "Can't recognize"):
    // the tool never ran, and that is tried again.
    const int CMD_CANNOT_FIND = 9009;
    int status = _wsystem(command.c_str());
    for (int retry = 0; (status == -1 || status == CMD_CANNOT_FIND) && retry < 3; retry++)
        status = _wsystem(command.c_str());
#else
    const std::string user =
        c.withSecret && geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    const std::string command = "cd '" + folder.string() + "' && " + (c.inputPiped ? "cat stdin.txt | " : "") + user +
                                "'" RAVLO_CHECK_TOOL "' " + c.arguments + (c.inputPiped ? "" : " <stdin.txt") + " >" +
                                out + " 2>err.txt";
    const int raw = std::system(command.c_str());
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
#endif
    std::string err = ReadAll(folder / "err.txt");
#ifdef _WIN32
    // Wine, busy with other suites, now and then fails a worker's start; the
    // tool then warns once and goes on with the others, and the case's
    // records must still be what they are. That warning is the machine's,
    // not the case's.
    const std::string workerWarning = "\nravlo-check: worker processes could not always be started (";
    err.insert(0, "\n");
    for (size_t at; c.expectedErr.find(workerWarning.substr(1)) == std::string::npos &&
                    (at = err.find(workerWarning)) != std::string::npos;)
        err.erase(at, err.find('\n', at + 1) - at);
    err.erase(0, 1);
#endif
    return {c.stdoutTo.empty() ? ReadAll(folder / "out.txt") : "", err, status};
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

// Options that cannot go together, or a folder that cannot be had: a usage
// error naming the option, before any file is read.
struct Refusal {
    std::string arguments, err;  // err without "ravlo-check: " and " (try --help)"
};

void ExpectRefused(const std::string &name, const std::vector<ScratchFile> &files, const std::vector<Refusal> &refused)
{
    for (const Refusal &r : refused) {
        const ToolCase c{name, files, r.arguments, "", "ravlo-check: " + r.err + " (try --help)\n", 2};
        ScratchFolder folder(c);
        const ToolRun run = RunTool(c, folder.path());
        EXPECT_EQ(run.err, c.expectedErr) << r.arguments;
        EXPECT_EQ(run.out, "") << r.arguments;
        EXPECT_EQ(run.status, 2) << r.arguments;
    }
}

// A survey's walk of the case's tree, writing outputs, at each of jobs (run
// in turn in one folder): the case's records, nothing on standard error,
// status 0; then after, if given, looks at the folder.
void ExpectSurveyWalkAtJobs(const ToolCase &c, const std::string &outputs, const std::vector<std::string> &jobs,
                            const std::function<void(const fs::path &, const std::string &)> &after = {})
{
    ScratchFolder folder(c);
    for (const std::string &each : jobs) {
        ToolCase run = c;
        run.arguments = "--survey " + each + " " + outputs + " -r tree";
        const ToolRun done = RunTool(run, folder.path());
        EXPECT_EQ(done.out, c.expectedOut) << each;
        EXPECT_EQ(done.err, "") << each;
        EXPECT_EQ(done.status, 0) << each;
        if (after)
            after(folder.path(), each);
    }
}

// Any number of jobs gives what one job gives, byte for byte: every case of
// the table, its errors and awkward names included, with -j 1 and -j 4.
TEST_P(Tool, GivesWithFourJobsWhatOneJobGives)
{
    ToolCase one = GetParam(), four = GetParam();
    one.arguments = "-j 1 " + one.arguments;
    four.arguments = "-j 4 " + four.arguments;
    ScratchFolder folder(one);
    const ToolRun serial = RunTool(one, folder.path());
    const ToolRun parallel = RunTool(four, folder.path());
    EXPECT_EQ(parallel.status, serial.status);
    EXPECT_EQ(parallel.out, serial.out);
    EXPECT_EQ(parallel.err, serial.err);
}

// Walk-heavy trees at job counts from two to past the CPUs, in threads and
// in worker processes: every record as one job gives it, byte for byte.
TEST(ToolJobs, WalkHeavyTreesComeOutAsOneJobGives)
{
#ifdef _WIN32
    const bool withErrors = false;
#else
    const bool withErrors = true;
#endif
    const ToolCase tree = WalkHeavyTree(withErrors);
    ScratchFolder folder(tree);
    for (const std::string jobs : {"-j 1", "-j 2", "-j 3", "-j 8", "-j 15", "-j 64", "--isolate -j 3"}) {
        ToolCase c = tree;
        c.arguments = jobs + " " + c.arguments;
        const ToolRun run = RunTool(c, folder.path());
        EXPECT_EQ(run.status, c.expectedStatus) << jobs;
        const size_t differs =
            std::mismatch(run.out.begin(), run.out.end(), c.expectedOut.begin(), c.expectedOut.end()).first -
            run.out.begin();
        EXPECT_TRUE(run.out == c.expectedOut)
            << jobs << ": the records differ from the tree's at: " << run.out.substr(differs, 200);
        EXPECT_EQ(run.err, c.expectedErr) << jobs;
    }
}

// Files in three folders of a tree, and a list of them with paths that are
// missing, and, withSkips, a symlink to a folder in each folder and empty
// lines in the list: the case, and the records of -r tree --files-from
// list.txt, as the files' contents say, and what --summary adds on stderr.
struct ManyPathsCase {
    ToolCase c;
    std::string records;
    std::string summary;
};

ManyPathsCase ManyPaths(const std::string &name, int eachFolder, bool withSkips)
{
    const struct {
        Bytes data;
        int result;
        std::string says;
    } kinds[] = {{PulldownStream(), 1, "1 " + PULLDOWN},
                 {Interlaced(), 0, "0 " + NO_PULLDOWN},
                 {Filler(100), -1, "-1 " + NO_HEADER},
                 {{}, -1, "-1 empty"}};
    ToolCase c{name, {}, "", "", "", 1};
    std::string walked, listed, list;
    std::map<int, int> results;
    int missing = 0, links = 0, emptyLines = 0;
    for (int folder = 0; folder < 3; folder++) {
        if (withSkips) {
            c.files.push_back({"tree/d" + std::to_string(folder) + "/up", {}, ".."});
            links++;
        }
        for (int i = 0; i < eachFolder; i++) {
            char name[64];
            std::snprintf(name, sizeof name, "tree/d%d/f %04d.m2v", folder, i);
            const auto &kind = kinds[(i * 7 + folder) % 4];
            c.files.push_back({name, kind.data});
            std::string shown = name;
            std::replace(shown.begin(), shown.end(), '/', SEP[0]);
            walked += shown + ": " + kind.says + "\n";
            if (i % 50 == 0) {
                list += std::string(name) + ".missing\n";
                listed += std::string(name) + ".missing: -1 not found\n";
                missing++;
            }
            if (withSkips && i % 100 == 25) {
                list += "\n";
                emptyLines++;
            }
            list += std::string(name) + "\n";
            listed += std::string(name) + ": " + kind.says + "\n";
            results[kind.result] += 2;
        }
    }
    c.files.push_back({"list.txt", Text(list)});
    const std::string skipped = std::to_string(links + emptyLines) + " skipped";
    const std::string skippedLine = withSkips ? "ravlo-check: " + skipped + ": " + std::to_string(links) +
                                                    " symlinks to directories, " + std::to_string(emptyLines) +
                                                    " empty lines in a list\n"
                                              : "";
    return {c, walked + listed,
            skippedLine + std::to_string(results[1] + results[0] + results[-1]) +
                " checked: " + std::to_string(results[1]) + " with repeated fields (1), " + std::to_string(results[0]) +
                " without (0), " + std::to_string(results[-1]) + " not MPEG video (-1); " + std::to_string(missing) +
                " could not be checked; " + skipped + "\n"};
}

// More paths than the jobs' window holds, in folders and a list with paths
// that are missing: each record in its place, as the files' contents say,
// and the summary counting each, the links and empty lines skipped too.
TEST(ToolJobs, ManyPathsComeOutInOrder)
{
    auto [c, expected, summary] = ManyPaths("ManyPaths", 400, true);
    ScratchFolder folder(c);
    for (const std::string jobs : {"1", "4"}) {
        c.arguments = "-j " + jobs + " --summary -r tree --files-from list.txt";
        const ToolRun run = RunTool(c, folder.path());
        EXPECT_EQ(run.status, 1) << jobs << " jobs: " << run.err;
        EXPECT_TRUE(run.out == expected) << jobs << " jobs: the records are not the files' in order";
        EXPECT_EQ(run.err, summary) << jobs << " jobs";
    }
}

// A long list of every kind of entry, in turn: files, empty lines, missing
// names, folders (walked with -r, each with a FIFO and a link to its
// parent, both passed over), and, where the system has them, dangling
// links, standard input by name and by a link, and the run's own page.
// Long enough that the list's names are looked at both by the thread that
// reads it and by those that check: at any number of jobs, threads or
// processes, each record in its place, the skipped line's counts and the
// summary as the entries' kinds say.
TEST(ToolJobs, ListOfEveryKindOfEntryComesOutInOrder)
{
    const std::string pageIsToCheck = "is this run's report page: not checked, and the page is not written";
    ToolCase files{"ListOfEveryKind", {}, "", "", "", 0, AsText(PulldownStream())};
    for (const bool recursive : {false, true})
        for (const bool page : {false, true}) {
            SCOPED_TRACE(std::string(recursive ? "-r" : "no -r") + (page ? ", the page listed" : ""));
            ToolCase c = files;
            std::string list, records;
            size_t pulldown = 0, without = 0, errors = 0, emptyLines = 0, fifos = 0, links = 0;
            for (int i = 0; i < 3000; i++) {
                const std::string n = std::to_string(i);
                switch (i % 8) {
                case 0:
                    c.files.push_back({"f" + n + ".m2v", PulldownStream()});
                    list += "f" + n + ".m2v\n";
                    records += "f" + n + ".m2v: 1 " + PULLDOWN + "\n";
                    pulldown++;
                    break;
                case 1:
                    list += "\n";
                    emptyLines++;
                    break;
                case 2:
                    list += "missing" + n + ".m2v\n";
                    records += "missing" + n + ".m2v: -1 not found\n";
                    errors++;
                    break;
                case 3:
                    c.files.push_back({"d" + n + "/b.m2v", Interlaced()});
                    list += "d" + n + "\n";
                    if (!recursive) {
                        records += "d" + n + ": -1 is a directory (use -r to check the files in it)\n";
                        errors++;
                        break;
                    }
                    records += "d" + n + SEP + "b.m2v: 0 " + NO_PULLDOWN + "\n";
                    without++;
#ifndef _WIN32
                    c.files.push_back({"d" + n + "/fifo", {}, "", fs::perms::unknown, true});
                    c.files.push_back({"d" + n + "/up", {}, ".."});
                    fifos++;
                    links++;
#endif
                    break;
                case 4:
                    if (page && i == 1004) {
                        list += "page.html\n";
                        records += "page.html: -1 " + pageIsToCheck + "\n";
                        errors++;
                    }
                    break;
#ifndef _WIN32
                case 5:
                    c.files.push_back({"dangling" + n + ".m2v", {}, "nowhere"});
                    list += "dangling" + n + ".m2v\n";
                    records += "dangling" + n + ".m2v: -1 dangling symlink\n";
                    errors++;
                    break;
                case 6:
                    if (i % 48 == 6) {
                        list += "/dev/stdin\n";
                        records += "/dev/stdin: 1 " + PULLDOWN + "\n";
                    } else {
                        c.files.push_back({"in" + n + ".m2v", {}, "/dev/stdin"});
                        list += "in" + n + ".m2v\n";
                        records += "in" + n + ".m2v: 1 " + PULLDOWN + "\n";
                    }
                    pulldown++;
                    break;
#endif
                }
            }
            c.files.push_back({"list.txt", Text(list)});
            const size_t skipped = emptyLines + fifos + links;
            std::string kinds = links ? std::to_string(links) + " symlinks to directories, " : "";
            kinds += fifos ? std::to_string(fifos) + " FIFOs, " : "";
            const std::string expectedErr =
                "ravlo-check: " + std::to_string(skipped) + " skipped: " + kinds + std::to_string(emptyLines) +
                " empty lines in a list\n" + std::to_string(pulldown + without) +
                " checked: " + std::to_string(pulldown) + " with repeated fields (1), " + std::to_string(without) +
                " without (0), 0 not MPEG video (-1); " + std::to_string(errors) + " could not be checked; " +
                std::to_string(skipped) + " skipped\n" +
                (page ? "ravlo-check: --report: page.html is also a path to check: the page is not written\n" : "");
            ScratchFolder folder(c);
            for (const std::string jobs : {"-j 1", "-j 2", "-j 8", "--isolate -j 1", "--isolate -j 3"}) {
                c.arguments = jobs + " --summary" + (recursive ? " -r" : "") + (page ? " --report page.html" : "") +
                              " --files-from list.txt";
                const ToolRun run = RunTool(c, folder.path());
                EXPECT_EQ(run.status, page ? 2 : 1) << jobs << ": " << run.err;
                const size_t differs =
                    std::mismatch(run.out.begin(), run.out.end(), records.begin(), records.end()).first -
                    run.out.begin();
                EXPECT_TRUE(run.out == records)
                    << jobs << ": the records differ from the list's at: " << run.out.substr(differs, 200);
                // The summary and the page's line in any order: Windows
                // writes the summary through a buffer of its own.
                EXPECT_EQ(SortedLines(run.err), SortedLines(expectedErr)) << jobs;
                EXPECT_FALSE(fs::exists(folder.path() / "page.html")) << jobs;
            }
        }
}

// The lines of JSON Lines output that are whole JSON objects, sorted: a
// run's records as sort gives them, whatever else the file holds.
std::vector<std::string> SortedRecords(const std::string &text)
{
    std::vector<std::string> records;
    for (const std::string &line : SortedLines(text))
        if (nlohmann::json::parse(line, nullptr, false).is_object())
            records.push_back(line);
    return records;
}

// The shard --shard K/N puts a name in: FNV-1a 64 of its bytes, mod N, plus 1.
uint64_t ShardOfName(const std::string &name, uint64_t shards)
{
    uint64_t hash = 0xcbf29ce484222325;
    for (const unsigned char byte : name)
        hash = (hash ^ byte) * 0x100000001b3;
    return hash % shards + 1;
}

// A tree walked and listed (each file named twice), with missing paths, links
// to folders and empty lines, as one whole JSON run checks it.
ToolCase SelectionCase(const std::string &name)
{
    ToolCase c = ManyPaths(name, 40, true).c;
    c.arguments = "--format json -r tree --files-from list.txt";
    return c;
}

const char *const SELECTION_JOBS[] = {"-j 1", "-j 4", "--isolate -j 3"};

// A run stopped after some records, its last one cut off (and a line that is
// no record among them), completed by a run with --resume appended to its
// output: the records together are one whole run's, each path once, those
// named twice (walked and listed) twice.
TEST(ToolSelection, ResumeCompletesAStoppedRun)
{
    ToolCase c = SelectionCase("Resume");
    ScratchFolder folder(c);
    const ToolRun whole = RunTool(c, folder.path());
    ASSERT_EQ(whole.status, 1) << whole.err;
    std::vector<std::string> lines;
    std::istringstream in(whole.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line + "\n");
    ASSERT_GT(lines.size(), 100u);
    for (const std::string jobs : SELECTION_JOBS)
        for (const size_t kept : {size_t(0), size_t(1), lines.size() / 2, lines.size() - 1, lines.size()}) {
            std::string earlier = kept > 0 ? "not a record\n" : "";
            for (size_t i = 0; i < kept; i++)
                earlier += lines[i];
            if (kept < lines.size())
                earlier += lines[kept].substr(0, lines[kept].size() / 2);
            std::ofstream(folder.path() / "earlier.jsonl", std::ios::binary) << earlier;
            ToolCase resumed = c;
            resumed.arguments = jobs + " " + c.arguments + " --resume earlier.jsonl";
            const ToolRun run = RunTool(resumed, folder.path());
            const std::string at = jobs + ", " + std::to_string(kept) + " records kept";
            EXPECT_EQ(run.status, kept < lines.size() - 1 ? 1 : 0) << at << ": " << run.err;
            EXPECT_TRUE(SortedRecords(earlier + run.out) == SortedLines(whole.out))
                << at << ": the records together are not one whole run's";
        }
}

// Three shards' records together are one whole run's, each record in the
// shard its name's hash gives, at every number of jobs; what the walks and
// the list passed over is told once, by the first shard.
TEST(ToolSelection, ShardsTogetherAreOneRun)
{
    ToolCase c = SelectionCase("Shards");
    ScratchFolder folder(c);
    const ToolRun whole = RunTool(c, folder.path());
    ASSERT_EQ(whole.status, 1) << whole.err;
    ASSERT_FALSE(whole.err.empty());
    for (const std::string jobs : SELECTION_JOBS) {
        std::string together;
        for (int shard = 1; shard <= 3; shard++) {
            ToolCase part = c;
            part.arguments = jobs + " " + c.arguments + " --shard " + std::to_string(shard) + "/3";
            const ToolRun run = RunTool(part, folder.path());
            const std::string at = jobs + ", shard " + std::to_string(shard);
            EXPECT_EQ(run.err, shard == 1 ? whole.err : "") << at;
            for (const std::string &line : SortedLines(run.out)) {
                const std::string path = nlohmann::json::parse(line)["path"];
                EXPECT_EQ(ShardOfName(path, 3), shard) << at << ": " << path;
            }
            together += run.out;
        }
        EXPECT_TRUE(SortedLines(together) == SortedLines(whole.out)) << jobs << ": the shards are not one whole run";
    }
    ToolCase one = c;
    one.arguments = c.arguments + " --shard 1/1";
    EXPECT_EQ(RunTool(one, folder.path()).out, whole.out);
}

TEST(ToolSelection, UsageErrors)
{
    const std::string shard = "ravlo-check: --shard takes K/N, whole numbers with 1 <= K <= N <= 1000000, such as "
                              "2/8, not '";
    const std::string json =
        "ravlo-check: --resume reads JSON records and writes them: it goes with --format json (try --help)\n";
    const struct {
        std::string arguments, err;
    } cases[] = {
        {"--shard 0/3 a", shard + "0/3' (try --help)\n"},
        {"--shard 4/3 a", shard + "4/3' (try --help)\n"},
        {"--shard 1/0 a", shard + "1/0' (try --help)\n"},
        {"--shard 3 a", shard + "3' (try --help)\n"},
        {"--shard 1/3/ a", shard + "1/3/' (try --help)\n"},
        {"--shard +1/3 a", shard + "+1/3' (try --help)\n"},
        {"--shard \" 1/3\" a", shard + " 1/3' (try --help)\n"},
        {"--shard 1/1000001 a", shard + "1/1000001' (try --help)\n"},
        {"--shard 1/18446744073709551617 a", shard + "1/18446744073709551617' (try --help)\n"},
        {"--resume done.jsonl a", json},
        {"--resume done.jsonl --format tsv a", json},
        {"--resume done.jsonl -l a", json},
        {"--resume \"\" --format json a", "ravlo-check: --resume: the earlier run's output has no name (try --help)\n"},
        {"--resume missing.jsonl --format json a",
         "ravlo-check: cannot read missing.jsonl: No such file or directory\n"},
    };
    ToolCase c{"SelectionUsage", {{"a", PulldownStream()}, {"done.jsonl", Text("")}}, "", "", "", 2};
    ScratchFolder folder(c);
    for (const auto &usage : cases) {
        c.arguments = usage.arguments;
        const ToolRun run = RunTool(c, folder.path());
        EXPECT_EQ(run.status, 2) << usage.arguments;
        EXPECT_EQ(run.out, "") << usage.arguments;
        EXPECT_EQ(run.err, usage.err) << usage.arguments;
    }
    c.arguments = "--format json --shard 1000000/1000000 a";
    EXPECT_EQ(RunTool(c, folder.path()).status, 0);
}

// Files and a list for a run held up at a gate, a path on the list that a
// worker opens and then waits in reading.
ToolCase GatedCase(const std::string &name, const std::string &gate)
{
    return ToolCase{name,
                    {{"a.m2v", PulldownStream()},
                     {"c.m2v", Interlaced()},
                     {"d.m2v", PulldownStream()},
                     {"list.txt", Text("a.m2v\n" + gate + "\nc.m2v\nd.m2v\n")}},
                    "",
                    "",
                    "",
                    1};
}

// The output of a gated run whose gate has the record given.
std::string GatedOutput(const std::string &gateRecord)
{
    return Lines({"a.m2v: 1 " + PULLDOWN, gateRecord, "c.m2v: 0 " + NO_PULLDOWN, "d.m2v: 1 " + PULLDOWN});
}

#ifndef _WIN32
// ravlo-check started in a folder, its output to out.txt there; on the CPUs
// given, if any.
pid_t StartTool(const fs::path &folder, const std::vector<std::string> &arguments, const cpu_set_t *cpus = nullptr)
{
    const pid_t pid = fork();
    if (pid == 0) {
        // As a shell's foreground command has it, whatever the test inherited.
        signal(SIGINT, SIG_DFL);
        const int out = open((folder / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(folder.c_str()) != 0 || out < 0 || dup2(out, 1) < 0 ||
            (cpus && sched_setaffinity(0, sizeof *cpus, cpus) != 0))
            _exit(127);
        std::vector<char *> argv{const_cast<char *>(RAVLO_CHECK_TOOL)};
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        execv(RAVLO_CHECK_TOOL, argv.data());
        _exit(127);
    }
    return pid;
}

std::vector<pid_t> ChildrenOf(pid_t parent)
{
    std::vector<pid_t> children;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat;
        // A process that ends while it is read fails the read (ESRCH), and
        // the stream throws for it: it is no child any more.
        try {
            std::ifstream in(entry.path() / "stat");
            stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure &) {
            continue;
        }
        const size_t end = stat.rfind(')');
        if (end == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(end + 2));
        std::string state;
        pid_t ppid = 0;
        fields >> state >> ppid;
        if (ppid == parent)
            children.push_back(std::stoi(name));
    }
    return children;
}

// The processes working in a folder, as the tool's workers do in its own:
// they are found even once the tool has ended and they belong to init.
std::vector<pid_t> ProcessesIn(const fs::path &folder)
{
    std::vector<pid_t> found;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        std::error_code error;
        if (name.find_first_not_of("0123456789") == std::string::npos &&
            fs::read_symlink(entry.path() / "cwd", error) == folder)
            found.push_back(std::stoi(name));
    }
    return found;
}

// The child of the tool that has path open, or with threads the tool (in
// any thread's table of descriptors); 0 if none has within ten seconds.
pid_t ChildWithOpen(pid_t tool, const fs::path &path)
{
    for (int tries = 0; tries < 1000; tries++) {
        std::vector<pid_t> holders = ChildrenOf(tool);
        holders.push_back(tool);
        for (pid_t holder : holders) {
            std::error_code error;
            for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(holder) + "/task", error))
                for (const auto &fd : fs::directory_iterator(task.path() / "fd", error))
                    if (fs::read_symlink(fd.path(), error) == path)
                        return holder;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// A FIFO whose writer the test holds open: the job that checks it waits in
// a read, the one place where it stays long enough to be found.
class HeldFifo {
public:
    explicit HeldFifo(const fs::path &path) : path_(path) { mkfifo(path.c_str(), 0644); }
    ~HeldFifo()
    {
        if (writer_ >= 0)
            close(writer_);
    }
    HeldFifo(const HeldFifo &) = delete;
    HeldFifo &operator=(const HeldFifo &) = delete;
    // Opens the writing end once a reader has the FIFO open.
    bool Hold()
    {
        for (int tries = 0; tries < 1000 && writer_ < 0; tries++) {
            writer_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer_ < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return writer_ >= 0;
    }

private:
    fs::path path_;
    int writer_ = -1;
};

// ravlo-check --isolate -j N on a list of files and a FIFO, gate: the run
// stands with one of its workers waiting in the FIFO's read.
class GatedRun {
public:
    GatedRun(const std::string &name, int jobs)
        : folder_(GatedCase(name, "gate")), gate_(folder_.path() / "gate"),
          tool_(StartTool(folder_.path(), {"--isolate", "-j", std::to_string(jobs), "--files-from", "list.txt"}))
    {
        if (gate_.Hold())
            waiting_ = ChildWithOpen(tool_, folder_.path() / "gate");
    }
    pid_t tool() const { return tool_; }
    pid_t waiting() const { return waiting_; }  // the worker in the read; 0 if none came
    std::string Output() const { return ReadAll(folder_.path() / "out.txt"); }
    const fs::path &folder() const { return folder_.path(); }

private:
    ScratchFolder folder_;
    HeldFifo gate_;
    pid_t tool_;
    pid_t waiting_ = 0;
};

// A worker killed while it checks a file: that file's record says so, every
// other path has its record, in order, and the exit status is 1.
TEST(ToolJobs, AKilledWorkerLosesNoPath)
{
    GatedRun run("KilledWorker", 2);
    ASSERT_NE(run.waiting(), 0) << "no worker has the FIFO open";
    kill(run.waiting(), SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(run.tool(), &status, 0), run.tool());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_EQ(run.Output(), GatedOutput("gate: -1 the check's process died: killed by signal 9 (Killed)"));
}

// SIGINT, as the tool alone gets it from kill: it ends the workers too.
TEST(ToolJobs, InterruptLeavesNoWorkerBehind)
{
    GatedRun run("Interrupted", 3);
    ASSERT_NE(run.waiting(), 0) << "no worker has the FIFO open";
    const std::vector<pid_t> workers = ChildrenOf(run.tool());
    kill(run.tool(), SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(run.tool(), &status, 0), run.tool());
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
    for (pid_t worker : workers)
        EXPECT_NE(kill(worker, 0), 0) << "worker " << worker << " is still there";
    // Nor one started as the others were ended.
    EXPECT_EQ(ProcessesIn(run.folder()).size(), 0u);
}

// The threads waiting in a check, or with --isolate the workers, that a run
// with the default job count starts, on the CPUs given: it checks a list of
// FIFOs that nobody writes, so that each job waits in the open of one and
// stays. Counted once the tool has started as many as expected, or for ten
// seconds, and again a while after.
size_t JobsStartedByDefault(const fs::path &folder, const cpu_set_t &cpus, size_t expected, bool isolate)
{
    std::vector<std::string> arguments{"--files-from", "list.txt"};
    if (isolate)
        arguments.insert(arguments.begin(), "--isolate");
    const pid_t tool = StartTool(folder, arguments, &cpus);
    const auto count = [&] {
        if (isolate)
            return ChildrenOf(tool).size();
        // The threads waiting for a FIFO's writer, in poll (a sanitizer's
        // own thread waits elsewhere).
        std::error_code error;
        size_t threads = 0;
        for (fs::directory_iterator task("/proc/" + std::to_string(tool) + "/task", error), end; task != end;
             task.increment(error)) {
            long call = -1;
            std::ifstream(task->path() / "syscall") >> call;
#ifdef SYS_poll
            threads += call == SYS_poll;
#endif
            threads += call == SYS_ppoll;
        }
        return threads;
    };
    for (int tries = 0; tries < 1000 && count() < expected; tries++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t started = count();
    kill(tool, SIGTERM);
    waitpid(tool, nullptr, 0);
    const std::vector<pid_t> left = ProcessesIn(folder);
    EXPECT_EQ(left.size(), 0u) << "workers left after SIGTERM";
    for (pid_t worker : left)
        kill(worker, SIGKILL);
    return started;
}

// By default one job for each CPU the tool may run on, threads or worker
// processes: on two of the test's CPUs and on all of them (more FIFOs than
// this machine has CPUs).
TEST(ToolJobs, DefaultIsOneJobForEachCpu)
{
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) < 2)
        GTEST_SKIP() << "one CPU: the default is one job";
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0; CPU_COUNT(&two) < 2; cpu++)
        if (CPU_ISSET(cpu, &all))
            CPU_SET(cpu, &two);
    ToolCase c{"DefaultJobs", {}, "", "", "", 0};
    std::string list;
    const int gates = CPU_COUNT(&all) + 1;
    for (int i = 0; i < gates; i++) {
        c.files.push_back({"gate" + std::to_string(i), {}, "", fs::perms::unknown, true});
        list += "gate" + std::to_string(i) + "\n";
    }
    c.files.push_back({"list.txt", Text(list)});
    ScratchFolder folder(c);
    for (const bool isolate : {false, true})
        for (const cpu_set_t *cpus : {&two, &all}) {
            const size_t expected = CPU_COUNT(cpus);
            EXPECT_EQ(JobsStartedByDefault(folder.path(), *cpus, expected, isolate), expected)
                << "on " << CPU_COUNT(cpus) << " CPUs" << (isolate ? ", isolated" : "");
        }
}

// ravlo-check run in a folder with at most limit descriptors open, none
// inherited past standard error, which goes to err.txt; its exit status.
int RunWithDescriptorLimit(const fs::path &folder, const std::vector<std::string> &arguments, rlim_t limit)
{
    const std::string out = (folder / "out.txt").string(), err = (folder / "err.txt").string();
    std::vector<char *> argv{const_cast<char *>(RAVLO_CHECK_TOOL)};
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY), to = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                  errors = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = limit;
        if (in < 0 || to < 0 || errors < 0 || dup2(in, 0) < 0 || dup2(to, 1) < 0 || dup2(errors, 2) < 0 ||
            chdir(folder.c_str()) != 0 || close_range(3, ~0U, 0) != 0 || setrlimit(RLIMIT_NOFILE, &files) != 0)
            _exit(127);
        execv(RAVLO_CHECK_TOOL, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Workers that cannot be started for want of descriptors: the run goes on
// with those that did start, or, with none, in the tool itself; every record
// is the file's, in order, and one line on stderr says so.
TEST(ToolJobs, WorkersThatCannotStartCostNoRecord)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's own thread start fails at these limits now and then, and runs the new "
                    "thread on a freed state (UBSan: invalid vptr in std::thread); the plain build tests the limits";
#endif
    const ManyPathsCase many = ManyPaths("DescriptorLimit", 200, false);
    const ToolCase &c = many.c;
    const std::string &expected = many.records;
    ScratchFolder folder(c);
    // Standard input, output and error, the list and the walk's one or two
    // leave 8 of 14 descriptors, for a few workers and 4 to spare; of 8 they
    // leave too few for one.
    // The warning: before and after the number of workers that ran, if it
    // names one (from 1 to 9).
    struct Limit {
        rlim_t descriptors;
        std::string before, after;
    };
    const Limit limits[] = {
        {14, "ravlo-check: worker processes could not always be started (Too many open files): at most ",
         " of 16 ran at once\n"},
        {8,
         "ravlo-check: no worker process could be started (Too many open files): the files were checked in this "
         "process, one at a time\n",
         ""}};
    for (const auto &[limit, before, after] : limits) {
        const int status = RunWithDescriptorLimit(
            folder.path(), {"--isolate", "-j", "16", "-r", "tree", "--files-from", "list.txt"}, limit);
        const std::string out = ReadAll(folder.path() / "out.txt"), err = ReadAll(folder.path() / "err.txt");
        EXPECT_EQ(status, 1) << limit << " descriptors";
        const size_t differs =
            std::mismatch(out.begin(), out.end(), expected.begin(), expected.end()).first - out.begin();
        EXPECT_TRUE(out == expected) << limit << " descriptors: the records differ from the files' at: "
                                     << out.substr(differs, 200);
        const std::string ran = err.size() >= before.size() + after.size() &&
                                        err.compare(0, before.size(), before) == 0 &&
                                        err.compare(err.size() - after.size(), after.size(), after) == 0
                                    ? err.substr(before.size(), err.size() - before.size() - after.size())
                                    : "?";
        EXPECT_TRUE(after.empty() ? ran.empty() : ran.size() == 1 && ran[0] >= '1' && ran[0] <= '9')
            << limit << " descriptors, stderr: " << err.substr(0, 500);
    }
}

// Each thread's table of descriptors holds only standard input, output and
// error beside its own: none copied from a thread that had a file or folder
// open as it started another. With 5 descriptors a thread has exactly those
// and the two a listing takes, so one held in its copy makes a listing or
// a check fail; every record is the file's, at any -j.
TEST(ToolJobs, ThreadsCopyNoDescriptorOfAnother)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's own thread start fails at these limits now and then; the plain build tests "
                    "the limits";
#endif
    const ManyPathsCase many = ManyPaths("ThreadDescriptors", 100, false);
    const std::string walked = many.records.substr(0, many.records.find(".missing"));
    const std::string expected = walked.substr(0, walked.rfind('\n') + 1);
    ScratchFolder folder(many.c);
    for (const std::string jobs : {"1", "4", "16"})
        for (int round = 0; round < 5; round++) {
            const int status = RunWithDescriptorLimit(folder.path(), {"-j", jobs, "-r", "tree"}, 5);
            const std::string out = ReadAll(folder.path() / "out.txt"), err = ReadAll(folder.path() / "err.txt");
            EXPECT_EQ(status, 0) << jobs << " jobs, stderr: " << err.substr(0, 300);
            const size_t differs =
                std::mismatch(out.begin(), out.end(), expected.begin(), expected.end()).first - out.begin();
            ASSERT_TRUE(out == expected) << jobs << " jobs: the records differ from the files' at: "
                                         << out.substr(differs, 200);
        }
}

// The folder a walk begins at, once walked, open in at most the one table
// of descriptors of the thread that listed it: each thread started while
// another held it open closes its copy, which it would otherwise hold to its
// end. The run stands, its walk done, with a thread waiting in a FIFO's read.
TEST(ToolJobs, AWalkedFolderStaysOpenInNoCopy)
{
    const ManyPathsCase many = ManyPaths("WalkedFolderCopies", 20, false);
    const std::string walked = many.records.substr(0, many.records.find(".missing"));
    const std::string expected = walked.substr(0, walked.rfind('\n') + 1);
    ScratchFolder folder(many.c);
    const fs::path root = fs::canonical(folder.path() / "tree");
    for (const std::string jobs : {"4", "16"}) {
        HeldFifo gate(folder.path() / "gate");
        const pid_t tool = StartTool(folder.path(), {"--no-progress", "-j", jobs, "-r", "tree", "gate"});
        ASSERT_TRUE(gate.Hold()) << jobs << " jobs";
        for (int tries = 0; tries < 1000 && ReadAll(folder.path() / "out.txt") != expected; tries++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(ReadAll(folder.path() / "out.txt"), expected) << jobs << " jobs";
        int holders = 0;
        std::error_code error;
        for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(tool) + "/task", error))
            for (const auto &fd : fs::directory_iterator(task.path() / "fd", error))
                holders += fs::read_symlink(fd.path(), error) == root;
        EXPECT_LE(holders, 1) << jobs << " jobs: threads with the walked folder open";
        kill(tool, SIGKILL);
        waitpid(tool, nullptr, 0);
        fs::remove(folder.path() / "gate");
    }
}

// Runs the tool with jobs jobs on the folder's tree, which must end within
// 20 seconds (else it is ended), with status 0 and the records expected.
void ExpectRunEndsWith(const fs::path &folder, const std::string &jobs, const std::string &expected)
{
    const pid_t tool = StartTool(folder, {"--no-progress", "-j", jobs, "-r", "tree"});
    int status = 0;
    pid_t ended = 0;
    for (int tries = 0; tries < 2000 && ended == 0; tries++) {
        ended = waitpid(tool, &status, WNOHANG);
        if (ended == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == 0) {
        kill(tool, SIGKILL);
        waitpid(tool, nullptr, 0);
        ADD_FAILURE() << jobs << " jobs: the run did not end in 20 seconds";
        return;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << jobs << " jobs: status " << status;
    EXPECT_TRUE(ReadAll(folder / "out.txt") == expected) << jobs << " jobs: the records differ";
}

// A walk whose window fills while directories are listed ahead: a chain of
// folders one inside the next, and more files beside it than the window
// holds. A listing waiting for room must not hold up the checks and the
// listing the records wait on; the run ends with every record in order.
TEST(ToolJobs, FullWindowHoldsNoWalkUp)
{
    ToolCase c{"FullWindow", {}, "", "", "", 0};
    std::string expected;
    for (int folder = 0; folder < 3; folder++)
        for (int i = 0; i < 1500; i++) {
            char name[64];
            std::snprintf(name, sizeof name, "tree/d%d/f%04d", folder, i);
            c.files.push_back({name, {}});
            expected += std::string(name) + ": -1 empty\n";
        }
    std::string deep = "tree/deep";
    for (int depth = 0; depth < 300; depth++)
        deep += "/d";
    c.files.push_back({deep + "/f", {}});
    expected += deep + "/f: -1 empty\n";
    ScratchFolder folder(c);
    for (const std::string jobs : {"2", "8", "16"})
        ExpectRunEndsWith(folder.path(), jobs, expected);
}

// A directory first inside one larger than the window and than the names
// the walk reads ahead (65,536): the larger one is still being listed, a
// slice at a time as the window has room, when the writing comes to the
// first, and holds the window and its names until the writing has passed
// it, so no directory is read ahead. The one the writing waits on is
// listed all the same, and so is each of a chain of folders inside it.
TEST(ToolJobs, TheFolderWaitedOnIsListedWhileTheWindowIsFull)
{
    ToolCase c{"WaitedOn", {}, "", "", "", 0};
    std::string chain = "tree/big/0chain";
    for (int depth = 0; depth < 50; depth++)
        chain += "/d";
    c.files.push_back({chain + "/f", {}});
    std::string expected = chain + "/f: -1 empty\n";
    for (int i = 0; i < 70000; i++) {
        char name[64];
        std::snprintf(name, sizeof name, "tree/big/f%05d", i);
        c.files.push_back({name, {}});
        expected += std::string(name) + ": -1 empty\n";
    }
    ScratchFolder folder(c);
    for (const std::string jobs : {"1", "4", "16"})
        ExpectRunEndsWith(folder.path(), jobs, expected);
}

long PeakResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Whether a file has come to hold lines lines, within ten seconds.
bool HasLines(const fs::path &path, size_t lines)
{
    for (int tries = 0; tries < 1000; tries++) {
        const std::string text = ReadAll(path);
        if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The tool's peak resident memory, in KiB, for a walk of files in folders of
// folderFiles each, with the options given. It is read while the tool
// waits on a FIFO named after the tree, once the tree's records are
// written: a thread may open the FIFO before the tree is listed, but its
// record comes after the tree's. It is read from the tool's own accounting
// (a forked child's counts its parent's pages until its exec).
long PeakMemoryOfWalk(int files, int folderFiles, const std::vector<std::string> &options)
{
    ToolCase c{"Memory" + std::to_string(files) + "-" + std::to_string(folderFiles), {}, "", "", "", 0};
    for (int i = 0; i < files; i++)
        c.files.push_back({"tree/" + std::to_string(i / folderFiles) + "/" + std::to_string(i) + ".m2v", {}});
    ScratchFolder folder(c);
    HeldFifo gate(folder.path() / "gate");
    std::vector<std::string> arguments = options;
    for (const char *argument : {"-r", "tree", "gate"})
        arguments.push_back(argument);
    const pid_t tool = StartTool(folder.path(), arguments);
    const long peak = gate.Hold() && ChildWithOpen(tool, folder.path() / "gate") &&
                              HasLines(folder.path() / "out.txt", static_cast<size_t>(files))
                          ? PeakResidentKiB(tool)
                          : -1;
    kill(tool, SIGKILL);
    waitpid(tool, nullptr, 0);
    return peak;
}

// A walk holds the names of the folders it is in (some 25 bytes a file
// here), a slice of each one's entries and the jobs' window, not a record
// for each file, however the threads are scheduled: six times the files,
// in folders of a hundred or in one, take no more than 64 bytes for each
// file more, and the window, which the fewer files may not fill: its 4,096
// slots of about 400 bytes, left in the memory of whichever of the three
// threads of -j 2 made them. (The figures for large folders are the
// benchmark's.)
TEST(ToolJobs, MemoryDoesNotGrowWithTheTree)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer holds freed memory in quarantine, so memory grows with what is freed; the test "
                    "runs in the plain builds";
#endif
    const int small = 5000, large = 30000;
    const long bound = (large - small) * 64 / 1024 + 3 * 4096 * 400 / 1024;
    const struct {
        int folderFiles;
        std::vector<std::string> options;
    } walks[] = {
        {100, {"-j", "2"}}, {large, {"-j", "2"}}, {100, {"--isolate", "-j", "2"}}, {large, {"--isolate", "-j", "2"}}};
    for (const auto &walk : walks) {
        const std::string name =
            (walk.folderFiles == large ? "one folder, " : "folders of 100, ") + testing::PrintToString(walk.options);
        const long fewer = PeakMemoryOfWalk(small, walk.folderFiles, walk.options);
        const long more = PeakMemoryOfWalk(large, walk.folderFiles, walk.options);
        ASSERT_GT(fewer, 0) << name;
        ASSERT_GT(more, 0) << name;
        RecordProperty(name + ": peak KiB, " + std::to_string(small) + " and " + std::to_string(large) + " files",
                       std::to_string(fewer) + " " + std::to_string(more));
        EXPECT_LT(more, fewer + bound) << name << ": " << small << " files: " << fewer << " KiB, " << large
                                       << " files: " << more << " KiB";
    }
}
#else
// A named pipe listed as a path: the worker that checks it opens it and
// waits in its read, the Windows form of the FIFO gate.
class PipeGate {
public:
    PipeGate()
        : name_(L"\\\\.\\pipe\\ravlo-gate-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(serial_++)),
          pipe_(CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, 4096,
                                 4096, 0, nullptr)),
          connected_(CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
    }
    ~PipeGate()
    {
        CloseHandle(pipe_);
        CloseHandle(connected_);
    }
    PipeGate(const PipeGate &) = delete;
    PipeGate &operator=(const PipeGate &) = delete;
    std::string name() const { return fs::path(name_).u8string(); }
    // The process that opened the pipe, once one has (within ten seconds);
    // 0 if none came.
    DWORD WaitForClient()
    {
        OVERLAPPED overlapped{};
        overlapped.hEvent = connected_;
        if (!ConnectNamedPipe(pipe_, &overlapped)) {
            const DWORD error = GetLastError();
            if (error == ERROR_IO_PENDING && WaitForSingleObject(connected_, 10000) != WAIT_OBJECT_0) {
                CancelIo(pipe_);
                return 0;
            }
            if (error != ERROR_IO_PENDING && error != ERROR_PIPE_CONNECTED)
                return 0;
        }
        ULONG client = 0;
        return GetNamedPipeClientProcessId(pipe_, &client) ? client : 0;
    }

private:
    static int serial_;
    std::wstring name_;
    HANDLE pipe_, connected_;
};

int PipeGate::serial_ = 0;

// ravlo-check --isolate -j 2 on a list of files and a pipe gate, standing
// with one of its workers waiting in the pipe's read.
class GatedRun {
public:
    explicit GatedRun(const std::string &name) : folder_(GatedCase(name, gate_.name()))
    {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE out = CreateFileW((folder_.path() / "out.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                 CREATE_ALWAYS, 0, nullptr);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        std::wstring command = fs::u8path("\"" RAVLO_CHECK_TOOL "\" --isolate -j 2 --files-from list.txt").wstring();
        PROCESS_INFORMATION process{};
        if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, folder_.path().c_str(),
                           &startup, &process)) {
            CloseHandle(process.hThread);
            tool_ = process.hProcess;
            const DWORD client = gate_.WaitForClient();
            if (client)
                waiting_ = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, client);
        }
        CloseHandle(out);
    }
    ~GatedRun()
    {
        for (HANDLE process : {tool_, waiting_})
            if (process) {
                TerminateProcess(process, 1);
                CloseHandle(process);
            }
    }
    GatedRun(const GatedRun &) = delete;
    GatedRun &operator=(const GatedRun &) = delete;
    HANDLE tool() const { return tool_; }
    HANDLE waiting() const { return waiting_; }  // the worker in the read; null if none came
    std::string gate() const { return gate_.name(); }
    // Waits for the tool to end; its exit code, or -1 after ten seconds.
    long Finish() const
    {
        DWORD code = 0;
        if (WaitForSingleObject(tool_, 10000) != WAIT_OBJECT_0 || !GetExitCodeProcess(tool_, &code))
            return -1;
        return static_cast<long>(code);
    }
    std::string Output() const { return ReadAll(folder_.path() / "out.txt"); }

private:
    PipeGate gate_;
    ScratchFolder folder_;
    HANDLE tool_ = nullptr;
    HANDLE waiting_ = nullptr;
};

// A worker ended while it checks a file: that file's record says so, every
// other path has its record, in order, and the exit status is 1.
TEST(ToolJobs, AKilledWorkerLosesNoPath)
{
    GatedRun run("KilledWorker");
    ASSERT_NE(run.waiting(), nullptr) << "no worker opened the pipe";
    ASSERT_TRUE(TerminateProcess(run.waiting(), 9));
    EXPECT_EQ(run.Finish(), 1);
    EXPECT_EQ(run.Output(), GatedOutput(run.gate() + ": -1 the check's process died: ended with exit code 0x00000009"));
}

// The processes that parent started that are still there.
// When a process began, as a count of 100 ns; 0 when it cannot be told.
ULONGLONG CreationTime(DWORD id)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    FILETIME created{}, exited, kernel, user;
    const bool told = process && GetProcessTimes(process, &created, &exited, &kernel, &user);
    if (process)
        CloseHandle(process);
    return told ? ULONGLONG{created.dwHighDateTime} << 32 | created.dwLowDateTime : 0;
}

// The processes whose parent is the process numbered parent, begun after it:
// Wine soon gives an ended process's number to the next, and a process that
// an earlier holder of the number started still names it as its parent.
std::vector<DWORD> ProcessesStartedBy(DWORD parent)
{
    std::vector<DWORD> found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return found;
    const ULONGLONG parentBegan = CreationTime(parent);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (entry.th32ParentProcessID == parent && CreationTime(entry.th32ProcessID) >= parentBegan)
            found.push_back(entry.th32ProcessID);
    CloseHandle(snapshot);
    return found;
}

// The tool ended however it ends (here at once, as by Task Manager; a
// console's Ctrl-C ends it the same way): its workers end with it, the one
// waiting in the pipe's read and any other, even one being started.
TEST(ToolJobs, EndingTheToolLeavesNoWorkerBehind)
{
    GatedRun run("ToolEnded");
    ASSERT_NE(run.waiting(), nullptr) << "no worker opened the pipe";
    const DWORD tool = GetProcessId(run.tool());
    ASSERT_TRUE(TerminateProcess(run.tool(), 1));
    EXPECT_EQ(WaitForSingleObject(run.waiting(), 10000), WAIT_OBJECT_0) << "the worker is still there";
    std::vector<DWORD> left = ProcessesStartedBy(tool);
    for (int waited = 0; waited < 100 && !left.empty(); waited++) {
        Sleep(100);
        left = ProcessesStartedBy(tool);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " workers still there ten seconds after the tool ended";
}

// The workers a run with --isolate and the default job count starts on the
// CPUs of the mask given: it checks a list of pipes that nobody writes, more
// than the CPUs, so that each worker waits in a read of one and stays.
// Counted once the tool has started as many as expected, or for ten seconds,
// and again a while after.
size_t WorkersStartedByDefault(DWORD_PTR cpus, size_t expected)
{
    std::vector<std::unique_ptr<PipeGate>> gates;
    std::string list;
    for (size_t i = 0; i <= std::max<size_t>(expected, 16); i++) {
        gates.push_back(std::make_unique<PipeGate>());
        list += gates.back()->name() + "\n";
    }
    ToolCase c{"DefaultJobs", {{"list.txt", Text(list)}}, "", "", "", 0};
    ScratchFolder folder(c);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    std::wstring command =
        fs::u8path("\"" RAVLO_CHECK_TOOL "\" --isolate --no-progress --files-from list.txt").wstring();
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                        folder.path().c_str(), &startup, &process))
        return 0;
    size_t started = 0;
    if (SetProcessAffinityMask(process.hProcess, cpus) && ResumeThread(process.hThread) != static_cast<DWORD>(-1)) {
        for (int tries = 0; tries < 1000 && ProcessesStartedBy(process.dwProcessId).size() < expected; tries++)
            Sleep(10);
        Sleep(300);
        started = ProcessesStartedBy(process.dwProcessId).size();
    }
    TerminateProcess(process.hProcess, 1);  // its job ends the workers
    WaitForSingleObject(process.hProcess, 10000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return started;
}

// By default one job for each CPU the tool may run on (the count threads
// take too): on two of the test's CPUs and on all of them.
TEST(ToolJobs, DefaultIsOneJobForEachCpu)
{
    DWORD_PTR all = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &all, &system));
    const auto count = [](DWORD_PTR mask) {
        size_t cpus = 0;
        for (; mask != 0; mask &= mask - 1)
            cpus++;
        return cpus;
    };
    if (count(all) < 2)
        GTEST_SKIP() << "one CPU: the default is one job, checked in the tool's own process";
    const DWORD_PTR lowest = all & (~all + 1), two = lowest | ((all & ~lowest) & (~(all & ~lowest) + 1));
    for (const DWORD_PTR cpus : {two, all}) {
        const size_t expected = count(cpus);
        EXPECT_EQ(WorkersStartedByDefault(cpus, expected), expected) << "on " << count(cpus) << " CPUs";
    }
}
#endif

// ravlo-check with its standard output a pipe whose reader the test closes
// once it has read the first line, as `| head -1` does; its standard error
// to err.txt.
class ToolOnPipe {
public:
    ToolOnPipe(const fs::path &folder, const std::vector<std::string> &arguments);
    ~ToolOnPipe();
    ToolOnPipe(const ToolOnPipe &) = delete;
    ToolOnPipe &operator=(const ToolOnPipe &) = delete;
    // The first line, newline included; what came before the end if none.
    std::string FirstLine();
    void CloseReader();
    // How many workers the tool has now.
    size_t Workers();
    // The exit status; -1 if the tool died by a signal or was still there
    // after twenty seconds.
    int Wait();
    // Whether a worker seen by Workers is still there, ten seconds after the tool ended.
    bool WorkerLeft();

private:
#ifdef _WIN32
    HANDLE process_ = nullptr, reader_ = nullptr;
    DWORD id_ = 0;
    // The workers seen, held open: once the tool has ended, its number may
    // be another process's, whose workers are not the tool's.
    std::vector<HANDLE> workers_;
#else
    pid_t pid_ = -1;
    int reader_ = -1;
    std::vector<pid_t> workers_;
#endif
};

#ifdef _WIN32
ToolOnPipe::ToolOnPipe(const fs::path &folder, const std::vector<std::string> &arguments)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE writer = nullptr;
    if (!CreatePipe(&reader_, &writer, &inherit, 0))
        return;
    SetHandleInformation(reader_, HANDLE_FLAG_INHERIT, 0);
    HANDLE err =
        CreateFileW((folder / "err.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writer;
    startup.hStdError = err;
    std::string line = "\"" RAVLO_CHECK_TOOL "\"";
    for (const std::string &argument : arguments)
        line += " " + argument;
    std::wstring command = fs::u8path(line).wstring();
    PROCESS_INFORMATION process{};
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, folder.c_str(), &startup,
                       &process)) {
        CloseHandle(process.hThread);
        process_ = process.hProcess;
        id_ = process.dwProcessId;
    }
    CloseHandle(writer);
    CloseHandle(err);
}

ToolOnPipe::~ToolOnPipe()
{
    CloseReader();
    if (process_) {
        TerminateProcess(process_, 1);
        WaitForSingleObject(process_, 10000);
        CloseHandle(process_);
    }
    for (HANDLE worker : workers_)
        CloseHandle(worker);
}

std::string ToolOnPipe::FirstLine()
{
    std::string line;
    char c = 0;
    DWORD got = 0;
    while (c != '\n' && ReadFile(reader_, &c, 1, &got, nullptr) && got == 1)
        line += c;
    return line;
}

void ToolOnPipe::CloseReader()
{
    if (reader_)
        CloseHandle(reader_);
    reader_ = nullptr;
}

size_t ToolOnPipe::Workers()
{
    const std::vector<DWORD> found = ProcessesStartedBy(id_);
    for (DWORD id : found)
        if (HANDLE worker = OpenProcess(SYNCHRONIZE, FALSE, id))
            workers_.push_back(worker);
    return found.size();
}

int ToolOnPipe::Wait()
{
    DWORD code = 0;
    if (!process_ || WaitForSingleObject(process_, 20000) != WAIT_OBJECT_0 || !GetExitCodeProcess(process_, &code))
        return -1;
    return static_cast<int>(code);
}

bool ToolOnPipe::WorkerLeft()
{
    const ULONGLONG until = GetTickCount64() + 10000;
    for (HANDLE worker : workers_) {
        const ULONGLONG now = GetTickCount64();
        if (WaitForSingleObject(worker, now < until ? static_cast<DWORD>(until - now) : 0) != WAIT_OBJECT_0)
            return true;
    }
    return false;
}
#else
ToolOnPipe::ToolOnPipe(const fs::path &folder, const std::vector<std::string> &arguments)
{
    int ends[2];
    if (pipe(ends) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        // As a shell's command has them, whatever the test inherited.
        signal(SIGPIPE, SIG_DFL);
        const int err = open((folder / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(folder.c_str()) != 0 || err < 0 || dup2(ends[1], 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        close(ends[0]);
        close(ends[1]);
        std::vector<char *> argv{const_cast<char *>(RAVLO_CHECK_TOOL)};
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        execv(RAVLO_CHECK_TOOL, argv.data());
        _exit(127);
    }
    close(ends[1]);
    reader_ = ends[0];
}

ToolOnPipe::~ToolOnPipe()
{
    CloseReader();
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string ToolOnPipe::FirstLine()
{
    std::string line;
    char c = 0;
    while (c != '\n' && read(reader_, &c, 1) == 1)
        line += c;
    return line;
}

void ToolOnPipe::CloseReader()
{
    if (reader_ >= 0)
        close(reader_);
    reader_ = -1;
}

size_t ToolOnPipe::Workers()
{
    workers_ = ChildrenOf(pid_);
    return workers_.size();
}

int ToolOnPipe::Wait()
{
    int status = 0;
    for (int waited = 0; waited < 2000; waited++) {
        const pid_t ended = waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

bool ToolOnPipe::WorkerLeft()
{
    // The tool waits for its workers: none may be there once it has ended.
    for (pid_t worker : workers_)
        if (kill(worker, 0) == 0)
            return true;
    return false;
}
#endif

// A reader that goes away after the first record: the tool stops at once,
// quietly, ends its workers and exits with the status its records written
// had earned: 1 for an error record read, 0 for one never written.
TEST(ToolPipe, AReaderThatGoesAwayEndsTheRunQuietly)
{
    struct PipeCase {
        int jobs;
        std::string missingAt;  // in the list of paths: "first", "last" or ""
        int status;
        bool isolate;  // worker processes, which must not outlive the tool
    };
    const PipeCase cases[] = {{1, "", 0, false},      {4, "", 0, false},      {4, "", 0, true},
                              {1, "first", 1, false}, {4, "first", 1, false}, {4, "first", 1, true},
                              {1, "last", 0, false},  {4, "last", 0, false},  {4, "last", 0, true}};
    // 20,000 paths, about 900 KiB of records: far more than a pipe holds.
    ToolCase files{"ReaderGoesAway", {}, "", "", "", 0};
    std::string list;
    for (int i = 0; i < 100; i++)
        files.files.push_back({"f" + std::to_string(100 + i) + ".m2v", PulldownStream()});
    for (int round = 0; round < 200; round++)
        for (int i = 0; i < 100; i++)
            list += "f" + std::to_string(100 + i) + ".m2v\n";
    files.files.push_back({"list.txt", Text(list)});
    files.files.push_back({"first.txt", Text("missing.m2v\n" + list)});
    files.files.push_back({"last.txt", Text(list + "missing.m2v\n")});
    ScratchFolder folder(files);
    for (const PipeCase &c : cases) {
        const std::string listName = (c.missingAt.empty() ? "list" : c.missingAt) + ".txt";
        SCOPED_TRACE("-j " + std::to_string(c.jobs) + ", " + listName + (c.isolate ? ", isolated" : ""));
        std::vector<std::string> arguments{"--no-progress", "-j", std::to_string(c.jobs), "--files-from", listName};
        if (c.isolate)
            arguments.push_back("--isolate");
        ToolOnPipe tool(folder.path(), arguments);
        const std::string expected = c.missingAt == "first" ? "missing.m2v: -1 not found" : "f100.m2v: 1 " + PULLDOWN;
        EXPECT_EQ(tool.FirstLine(), expected + "\n");
        const size_t workers = tool.Workers();
        if (c.isolate) {
            EXPECT_GT(workers, 0u) << "no worker seen while the tool ran";
        }
        tool.CloseReader();
        EXPECT_EQ(tool.Wait(), c.status);
        EXPECT_EQ(ReadAll(folder.path() / "err.txt"), "");
        EXPECT_FALSE(tool.WorkerLeft()) << "a worker is still there after the tool ended";
    }
}

// The help and the version to a reader gone before they are written: the
// same quiet end, with 0.
TEST(ToolPipe, HelpAndVersionToAReaderGoneEndQuietly)
{
    ScratchFolder folder(ToolCase{"HelpToReaderGone", {}, "", "", "", 0});
    for (const std::string option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        ToolOnPipe tool(folder.path(), {option});
        tool.CloseReader();
        EXPECT_EQ(tool.Wait(), 0);
        EXPECT_EQ(ReadAll(folder.path() / "err.txt"), "");
    }
}

// One frame picture with repeat_first_field set, in an elementary stream
// whose picture coding extension follows its picture header: by the segment
// rule all film, 3 fields of 3.
Bytes FilmPicture()
{
    return Concat({SequenceHeader(), OtherExtension(1), StartCode(0xB8, {0x00, 0x08, 0x00, 0x40}),
                   StartCode(0x00, {0x00, 0x0F, 0xFF, 0xF8}), PictureCodingExtension(true, true),
                   StartCode(0x01, {0x13, 0xF8, 0x7D, 0x29, 0x48, 0x8B})});
}

struct SurveyLineCase {
    std::string name;
    Bytes data;
    bool standardInput;
    std::string text;  // the text line after "NAME: "
    int result;
    std::string meaning;  // JSON's, the text line's meaning and note
    nlohmann::json checkResult;
    nlohmann::json sequenceHeaderValid;  // null: not in the record
};

// A survey's record keeps what the check said: the reason for its -1 (the
// survey's own reason for counting nothing not said twice), the note on a
// chance match; standard input, read once, says that the check was not run
// on it, beside the survey's summary. JSON says the same.
TEST(ToolSurvey, LinesKeepTheCheckReasonAndNote)
{
    // An MP4 with no moov: the chance sequence header in its mdat is not read.
    const std::string nothing = "0 pictures (mov): no MPEG-1 or MPEG-2 video track in the MOV file";
    const SurveyLineCase cases[] = {
        {"not-video.png", Filler(64), false, "-1 " + NO_HEADER + "; 0 pictures (raw)", -1,
         NO_HEADER + "; 0 pictures (raw)", -1, nullptr},
        {"chance.mp4", ChanceMatchMp4(), false, "0 " + nothing + CHANCE_MATCH, 0, nothing, 0, false},
        {"film.m2v", FilmPicture(), false, "1 film 100.0 %, 1 segment, 1 picture (es); verdict film", 1,
         "film 100.0 %, 1 segment, 1 picture (es); verdict film", 1, true},
        {"-", FilmPicture(), true, "-1 check not run: read once; film 100.0 %, 1 segment, 1 picture (es); verdict film",
         -1, "check not run: read once; film 100.0 %, 1 segment, 1 picture (es); verdict film", nullptr, nullptr},
        {"-", Filler(64), true, "-1 check not run: read once; 0 pictures (raw): " + NO_HEADER, -1,
         "check not run: read once; 0 pictures (raw): " + NO_HEADER, nullptr, nullptr},
        {"empty.vob", {}, false, "-1 empty", -1, "empty", nullptr, nullptr},
    };
    for (const SurveyLineCase &c : cases) {
        const std::string label = c.name + " of " + std::to_string(c.data.size()) + " bytes";
        ToolCase text{"SurveyLine", {}, "--survey " + c.name, "", "", 0};
        if (c.standardInput)
            text.input = AsText(c.data);
        else
            text.files = {{c.name, c.data}};
        ToolCase json = text;
        json.arguments = "--format json " + text.arguments;
        ScratchFolder folder(text);
        const ToolRun line = RunTool(text, folder.path());
        EXPECT_EQ(line.out, c.name + ": " + c.text + "\n") << label;
        EXPECT_EQ(line.status, 0) << label << ": " << line.err;
        const ToolRun object = RunTool(json, folder.path());
        const auto record = nlohmann::json::parse(object.out, nullptr, false);
        ASSERT_TRUE(record.is_object()) << label << ": " << object.out;
        EXPECT_EQ(record["result"], c.result) << label;
        EXPECT_EQ(record["meaning"], c.meaning) << label;
        EXPECT_EQ(record.value("sequence_header_valid", nlohmann::json()), c.sequenceHeaderValid) << label;
        if (c.data.empty())
            EXPECT_TRUE(record["survey"].is_null()) << label;
        else
            EXPECT_EQ(record["survey"]["check_result"], c.checkResult) << label;
    }
}

// One frame picture in an elementary stream, as FilmPicture: film with
// repeat_first_field, else interlaced or progressive by progressive_frame.
Bytes OnePicture(bool repeatFirstField, bool progressiveFrame)
{
    return Concat({SequenceHeader(), OtherExtension(1), StartCode(0xB8, {0x00, 0x08, 0x00, 0x40}),
                   StartCode(0x00, {0x00, 0x0F, 0xFF, 0xF8}),
                   PictureCodingExtension(repeatFirstField, progressiveFrame),
                   StartCode(0x01, {0x13, 0xF8, 0x7D, 0x29, 0x48, 0x8B})});
}

// --where keeps the records whose survey meets every condition, in each
// format, with -l and on the page; a path that could not be checked is kept
// whatever the conditions.
TEST(ToolWhere, KeepsTheRecordsThatMeetIt)
{
    const std::vector<ScratchFile> files = {{"film.m2v", OnePicture(true, true)},
                                            {"video.m2v", OnePicture(false, false)},
                                            {"still.m2v", OnePicture(false, true)},
                                            {"text.txt", Filler(64)}};
    const std::string paths = " film.m2v video.m2v still.m2v text.txt missing.m2v";
    const struct {
        std::string conditions;
        std::vector<std::string> kept;  // besides missing.m2v
    } cases[] = {
        {"film >= 50", {"film.m2v"}},
        {"verdict = interlaced", {"video.m2v"}},
        {"verdict != film, pictures > 0", {"video.m2v", "still.m2v"}},
        {" pictures=0 ", {"text.txt"}},
        {"progressive > 99.9,method = es", {"still.m2v"}},
        {"duration < 0", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.conditions);
        // Double quotes, which both sh and cmd.exe take.
        const std::string where = " --where \"" + c.conditions + "\"";
        ToolCase run{"Where", files, "", "", "", 1};
        ScratchFolder folder(run);
        std::vector<std::string> names;
        for (const char *format : {"text", "json", "tsv"}) {
            run.arguments = std::string("--survey --format ") + format + where + paths;
            const ToolRun done = RunTool(run, folder.path());
            EXPECT_EQ(done.status, 1) << format << ": " << done.err;
            names.clear();
            std::istringstream lines(done.out);
            for (std::string line; std::getline(lines, line);) {
                if (std::string(format) == "json")
                    names.push_back(nlohmann::json::parse(line, nullptr, false).value("path", ""));
                else if (std::string(format) == "tsv")
                    names.push_back(line.substr(line.rfind('\t') + 1));
                else
                    names.push_back(line.substr(0, line.find(':')));
            }
            std::vector<std::string> expected = c.kept;
            expected.push_back("missing.m2v");
            EXPECT_EQ(names, expected) << format;
        }
        run.arguments = "--survey -l" + where + paths;
        const ToolRun listed = RunTool(run, folder.path());
        std::string expectedNames;
        for (const std::string &name : c.kept)
            expectedNames += name + "\n";
        EXPECT_EQ(listed.out, expectedNames);
        EXPECT_EQ(listed.err, "ravlo-check: missing.m2v: not found\n");
        run.arguments = "--survey --report page.html" + where + paths;
        RunTool(run, folder.path());
        // The page's records, apart from its head, which names the command.
        const std::string page = ReadAll(folder.path() / "page.html");
        const size_t from = page.find("id=\"record-data\">");
        ASSERT_NE(from, std::string::npos);
        const std::string records = page.substr(from, page.find("</script>", from) - from);
        for (const std::string name : {"film.m2v", "video.m2v", "still.m2v", "text.txt"}) {
            const bool kept = std::find(c.kept.begin(), c.kept.end(), name) != c.kept.end();
            EXPECT_EQ(records.find("\"" + name + "\"") != std::string::npos, kept) << name;
        }
    }
}

// What --where cannot read, and where it does not go, is refused before any
// file is read, naming the condition that is wrong.
TEST(ToolWhere, RefusesWhatItCannotRead)
{
    const std::vector<Refusal> refused = {
        {"--where \"film > 5\" film.m2v", "--where goes with --survey, whose records it looks at"},
        {"--survey --where \"flim > 5\" film.m2v",
         "--where: 'flim > 5': no field flim (film, progressive, interlaced, duration, pictures, segments, result, "
         "verdict, method)"},
        {"--survey --where \"film 5\" film.m2v", "--where: 'film 5': no operator (=, !=, <, <=, >, >=)"},
        {"--survey --where \"film >= 5,\" film.m2v", "--where: '': no operator (=, !=, <, <=, >, >=)"},
        {"--survey --where \"film >= five\" film.m2v", "--where: 'film >= five': five is not a number"},
        {"--survey --where \"verdict >= film\" film.m2v", "--where: 'verdict >= film': verdict takes = or !="},
        {"--survey --where \"verdict = telecine\" film.m2v",
         "--where: 'verdict = telecine': no verdict telecine (film, vfr, interlaced, progressive, mixed rates)"},
        {"--survey --where \"method = vob\" film.m2v",
         "--where: 'method = vob': no method vob (es, ps, ts, mkv, avi, mxf, mov, raw)"},
    };
    ExpectRefused("WhereRefused", {{"film.m2v", OnePicture(true, true)}}, refused);
}

// An MP4 whose mdat holds a film stream and no moov names it: the MOV demuxer
// finds no video track, a raw scan the stream's one picture.
Bytes FilmInMp4WithoutMoov()
{
    const Bytes ftyp = Concat({{0x00, 0x00, 0x00, 0x10}, Text("ftypisom"), {0x00, 0x00, 0x02, 0x00}});
    const Bytes film = FilmPicture();
    return Concat({ftyp, {0x00, 0x00, 0x00, static_cast<uint8_t>(8 + film.size())}, Text("mdat"), film});
}

// --read-raw reads a file of a known container as if none were known, and
// says so; it needs --survey.
TEST(ToolSurveyReadRaw, ReadsAKnownContainerRaw)
{
    const std::vector<ScratchFile> files = {{"film.mp4", FilmInMp4WithoutMoov()}, {"film.m2v", FilmPicture()}};
    const std::string trackless = "1 0 pictures (mov): no MPEG-1 or MPEG-2 video track in the MOV file\n";
    const std::string raw = "1 film 100.0 %, 1 segment, 1 picture (raw); verdict film\n";
    const ToolCase cases[] = {
        {"Container", files, "--survey film.mp4", "film.mp4: " + trackless, "", 0},
        {"Raw", files, "--survey --read-raw film.mp4", "film.mp4: " + raw, "", 0},
        {"RawThreads", files, "--read-raw --survey -j 2 film.mp4 film.m2v", "film.mp4: " + raw + "film.m2v: " + raw, "",
         0},
        {"RawWorkers", files, "--read-raw --survey --isolate -j 2 film.mp4 film.m2v",
         "film.mp4: " + raw + "film.m2v: " + raw, "", 0},
        {"RawAlone", files, "--read-raw film.mp4", "", "ravlo-check: --read-raw goes with --survey (try --help)\n", 2},
    };
    for (const ToolCase &c : cases) {
        ScratchFolder folder(c);
        const ToolRun run = RunTool(c, folder.path());
        EXPECT_EQ(run.out, c.expectedOut) << c.name;
        EXPECT_EQ(run.err, c.expectedErr) << c.name;
        EXPECT_EQ(run.status, c.expectedStatus) << c.name;
    }
    const ToolCase json{"RawJson", files, "--format json --survey --read-raw film.mp4", "", "", 0};
    ScratchFolder folder(json);
    const auto record = nlohmann::json::parse(RunTool(json, folder.path()).out, nullptr, false);
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["survey"]["method"], "raw");
    EXPECT_EQ(record["survey"]["method_note"], "container not recognised: counts from a raw scan");
    EXPECT_EQ(record["survey"]["counts"]["pictures"], 1);
}

// Two film frames in a progressive_sequence: one with repeat_first_field and
// top_field_first, shown for six field periods, and one without, for two.
Bytes TwoFilmFrames()
{
    return Concat({FilmPicture(), StartCode(0x00, {0x00, 0x17, 0xFF, 0xF8}), PictureCodingExtension(false, true)});
}

// Each file surveyed gets a timecode file of its own in the folder, named in
// its record, with -j 1 as with -j 4: a second file of the same name, in
// another folder, is numbered; a file with no picture gets none. The film's
// two frames are spread evenly over its eight field periods of 1001/60000 s.
TEST(ToolTimecodes, NamesAFileForEachFileOfTheRun)
{
    const std::string tc = "tc" + SEP;
    for (const char *jobs : {"-j 1 ", "-j 4 "})
        for (const auto &[version, text] :
             {std::pair<std::string, std::string>{"v2", "# timestamp format v2\n0.000000\n66.733333\n"},
              {"v1", "# timestamp format v1\nassume 14.985014985\n0,1,14.985014985\n"}}) {
            const std::string name = "film.m2v." + version + ".timecodes.txt";
            const std::string numbered = "film.m2v.2." + version + ".timecodes.txt";
            const ToolCase c{
                "Timecodes",
                {{"a/film.m2v", TwoFilmFrames()},
                 {"b/film.m2v", TwoFilmFrames()},
                 {"c.png", Filler(64)},
                 {"tc/.keep", {}}},
                jobs + std::string("--survey --timecodes ") + version +
                    " --timecodes-dir tc a/film.m2v b/film.m2v c.png",
                Lines(
                    {"a/film.m2v: 1 film 100.0 %, 1 segment, 2 pictures (es); verdict film; timecodes " + tc + name,
                     "b/film.m2v: 1 film 100.0 %, 1 segment, 2 pictures (es); verdict film; timecodes " + tc + numbered,
                     "c.png: -1 " + NO_HEADER + "; 0 pictures (raw)"}),
                "",
                0};
            ScratchFolder folder(c);
            const ToolRun run = RunTool(c, folder.path());
            EXPECT_EQ(run.out, c.expectedOut) << jobs << version;
            EXPECT_EQ(run.err, "") << jobs << version;
            EXPECT_EQ(run.status, 0) << jobs << version;
            EXPECT_EQ(ReadAll(folder.path() / "tc" / name), text) << jobs << version;
            EXPECT_EQ(ReadAll(folder.path() / "tc" / numbered), text) << jobs << version;
            EXPECT_EQ(std::distance(fs::directory_iterator(folder.path() / "tc"), fs::directory_iterator()), 3);
            ToolCase json = c;
            json.arguments = jobs + std::string("--format json --survey --timecodes ") + version +
                             " --timecodes-dir tc a/film.m2v c.png";
            const ToolRun object = RunTool(json, folder.path());
            std::istringstream lines(object.out);
            std::string line;
            std::vector<nlohmann::json> records;
            while (std::getline(lines, line))
                records.push_back(nlohmann::json::parse(line, nullptr, false));
            ASSERT_EQ(records.size(), 2u) << object.out;
            EXPECT_EQ(records[0]["timecodes"], tc + name);
            EXPECT_TRUE(records[1].contains("timecodes") && records[1]["timecodes"].is_null()) << records[1];
        }
}

// What cannot be asked for is refused before any file is read; a file that
// cannot be written makes its record an error.
TEST(ToolTimecodes, RefusesWhatCannotBeDone)
{
    const std::vector<Refusal> refused = {
        {"--timecodes v2 --timecodes-dir tc film.m2v", "--timecodes goes with --survey, which reads each file whole"},
        {"--survey --timecodes v2 film.m2v", "--timecodes and --timecodes-dir go together"},
        {"--survey --timecodes-dir tc film.m2v", "--timecodes and --timecodes-dir go together"},
        {"--survey --timecodes v2 --timecodes-dir film.m2v/tc film.m2v", "--timecodes-dir: film.m2v is not a folder"},
        {"--survey --timecodes v2 --timecodes-dir film.m2v film.m2v", "--timecodes-dir: film.m2v is not a folder"},
        {"--survey --timecodes v3 --timecodes-dir tc film.m2v", "--timecodes: v3 not in {v1,v2}"},
    };
    ExpectRefused("TimecodesRefused", {{"film.m2v", TwoFilmFrames()}, {"tc/.keep", {}}}, refused);
    // A folder where the file would be.
#ifdef _WIN32
    const std::string reason = "Permission denied";
#else
    const std::string reason = "Is a directory";
#endif
    const ToolCase c{"TimecodesUnwritable",
                     {{"film.m2v", TwoFilmFrames()}, {"tc/film.m2v.v2.timecodes.txt/.keep", {}}},
                     "--survey --timecodes v2 --timecodes-dir tc film.m2v",
                     "film.m2v: -1 timecodes cannot be written to tc" + SEP + "film.m2v.v2.timecodes.txt: " + reason +
                         "\n",
                     "",
                     1};
    ScratchFolder folder(c);
    const ToolRun run = RunTool(c, folder.path());
    EXPECT_EQ(run.out, c.expectedOut);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
}

// -h lists the options, as --help does, without the notes after them.
TEST(ToolHelp, ShortAndWhole)
{
    const std::string notes = "\n(*) -r checks regular files";
    const ToolCase brief{"ShortHelp", {}, "-h", "", "", 0};
    ToolCase whole = brief;
    whole.arguments = "--help";
    ScratchFolder folder(brief);
    const ToolRun shortHelp = RunTool(brief, folder.path());
    const ToolRun wholeHelp = RunTool(whole, folder.path());
    ASSERT_EQ(shortHelp.status, 0);
    ASSERT_EQ(wholeHelp.status, 0);
    const size_t optionsEnd = wholeHelp.out.find(notes);
    ASSERT_NE(optionsEnd, std::string::npos) << wholeHelp.out;
    EXPECT_EQ(shortHelp.out.substr(0, optionsEnd), wholeHelp.out.substr(0, optionsEnd));
    EXPECT_EQ(shortHelp.out.find(notes), std::string::npos);
    EXPECT_NE(shortHelp.out.find("--help adds the notes on each option"), std::string::npos) << shortHelp.out;
}

// A folder that is not there yet is made, with the folders above it.
TEST(ToolTimecodes, MakesItsFolder)
{
    const ToolCase c{"TimecodesFolderMade",
                     {{"film.m2v", TwoFilmFrames()}},
                     "--survey --timecodes v2 --timecodes-dir made" + SEP + "tc film.m2v",
                     "film.m2v: 1 film 100.0 %, 1 segment, 2 pictures (es); verdict film; timecodes made" + SEP + "tc" +
                         SEP + "film.m2v.v2.timecodes.txt\n",
                     "",
                     0};
    ScratchFolder folder(c);
    const ToolRun run = RunTool(c, folder.path());
    EXPECT_EQ(run.out, c.expectedOut);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(fs::is_regular_file(folder.path() / "made" / "tc" / "film.m2v.v2.timecodes.txt"));
}

#ifndef _WIN32
// The tool run once by a shell in the folder, after the shell's own
// commands (prefix), with the peak resident memory of its process.
struct MeasuredRun {
    int status;
    long peakKibibytes;
};

MeasuredRun RunMeasured(const fs::path &folder, const std::string &arguments, const std::string &prefix = "")
{
    const std::string command = prefix + "cd '" + folder.string() + "' && exec '" RAVLO_CHECK_TOOL "' " + arguments +
                                " <stdin.txt >out.txt 2>err.txt";
    const pid_t child = fork();
    if (child == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child)
        return {-1, 0};
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss};
}

// A progressive stream of the given number of frames, each a picture header
// alone, as small as the survey counts a picture.
Bytes MinimalPictures(int64_t pictures)
{
    Bytes stream = SequenceHeader();
    const Bytes picture = StartCode(0x00, {0x00, 0x08, 0x00, 0x00});
    stream.reserve(stream.size() + picture.size() * static_cast<size_t>(pictures));
    for (int64_t i = 0; i < pictures; i++)
        stream.insert(stream.end(), picture.begin(), picture.end());
    return stream;
}

// --timecodes holds a few values whatever the stream's length: sixteen times
// the frames take no more memory (before, about 50 bytes a picture).
TEST(ToolTimecodesMemory, StaysTheSameWhateverTheStreamsLength)
{
    const ToolCase c{"TimecodesMemory",
                     {{"short.m2v", MinimalPictures(50000)}, {"long.m2v", MinimalPictures(800000)}, {"tc/.keep", {}}},
                     "",
                     "",
                     "",
                     0};
    ScratchFolder folder(c);
    for (const char *version : {"v1", "v2"}) {
        long peak[2] = {};
        for (int i = 0; i < 2; i++) {
            const char *name = i == 0 ? "short.m2v" : "long.m2v";
            const MeasuredRun run = RunMeasured(folder.path(), std::string("--survey --timecodes ") + version +
                                                                   " --timecodes-dir tc " + name);
            EXPECT_EQ(run.status, 0) << version << " " << name << ": " << ReadAll(folder.path() / "err.txt");
            peak[i] = run.peakKibibytes;
        }
        const std::string text =
            ReadAll(folder.path() / "tc" / ("long.m2v." + std::string(version) + ".timecodes.txt"));
        const int64_t lines = std::count(text.begin(), text.end(), '\n');
        EXPECT_EQ(lines, std::string(version) == "v2" ? 800001 : 3) << version;
        EXPECT_LT(peak[1], peak[0] + 8 * 1024) << version << ": " << peak[0] << " KiB, then " << peak[1] << " KiB";
    }
}

// A timecode file that cannot be written whole (here past the file size
// limit) is no file: the one before it stays as it was.
TEST(ToolTimecodesWhole, AFileNotFinishedLeavesTheOneBefore)
{
    const ToolCase c{
        "TimecodesUnfinished",
        {{"film.m2v", MinimalPictures(4000)}, {"tc/film.m2v.v2.timecodes.txt", Bytes{'o', 'l', 'd', '\n'}}},
        "",
        "",
        "",
        1};
    ScratchFolder folder(c);
    // 16 blocks of 512 bytes: the text's 4,000 lines are larger.
    const MeasuredRun run = RunMeasured(folder.path(), "--survey --timecodes v2 --timecodes-dir tc film.m2v",
                                        "trap '' XFSZ; ulimit -f 16; ");
    EXPECT_EQ(ReadAll(folder.path() / "out.txt"),
              "film.m2v: -1 timecodes cannot be written to tc/film.m2v.v2.timecodes.txt: File too large\n");
    EXPECT_EQ(run.status, 1);
    const std::string kept = ReadAll(folder.path() / "tc" / "film.m2v.v2.timecodes.txt");
    EXPECT_TRUE(kept == "old\n") << kept.size() << " bytes, not the file before";
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path() / "tc"), fs::directory_iterator()), 1);
}

// An IFO file larger than one can be is refused by its size, unread: a
// sparse 2 GiB title set IFO costs no more memory than a small damaged one.
TEST(ToolDvdIfoSize, RefusesAnOversizedIfoUnread)
{
    const std::string vmg = ReadAll(fs::path(RAVLO_TEST_DATA_DIR) / "dvd" / "VIDEO_TS.IFO");
    const ToolCase c{"DvdIfoOversized",
                     {{"small/VIDEO_TS/VIDEO_TS.IFO", Bytes(vmg.begin(), vmg.end())},
                      {"small/VIDEO_TS/VTS_01_0.IFO", Filler(2048, 0)},
                      {"large/VIDEO_TS/VIDEO_TS.IFO", Bytes(vmg.begin(), vmg.end())},
                      {"large/VIDEO_TS/VTS_01_0.IFO", {}}},
                     "",
                     "",
                     "",
                     1};
    ScratchFolder folder(c);
    fs::resize_file(folder.path() / "large" / "VIDEO_TS" / "VTS_01_0.IFO", 2ull << 30);
    const MeasuredRun small = RunMeasured(folder.path(), "--survey small");
    EXPECT_EQ(small.status, 1);
    const MeasuredRun large = RunMeasured(folder.path(), "--survey large");
    EXPECT_EQ(large.status, 1);
    const std::string out = ReadAll(folder.path() / "out.txt");
    for (const char *title : {"1", "2"})
        EXPECT_NE(
            out.find(std::string("large: title ") + title + ": -1 VTS_01_0.IFO: larger than an IFO file can be\n"),
            std::string::npos)
            << out;
    EXPECT_LT(large.peakKibibytes, small.peakKibibytes + 8 * 1024)
        << small.peakKibibytes << " KiB, then " << large.peakKibibytes << " KiB";
}
#endif

// With --survey, --explain's JSON evidence is the check's from the same read
// (a film picture with repeat_first_field decides at the first picture), as
// --explain gives it without --survey; null only where the check did not
// run: standard input, read once.
TEST(ToolSurveyEvidence, ExplainGivesTheCheckEvidence)
{
    const ToolCase c{"SurveyEvidence",     {{"film.m2v", FilmPicture()}, {"not-video.png", Filler(64)}}, "", "", "", 0,
                     AsText(FilmPicture())};
    ScratchFolder folder(c);
    const auto records = [&](const std::string &arguments) {
        ToolCase run = c;
        run.arguments = "--format json --explain " + arguments;
        std::vector<nlohmann::json> parsed;
        std::istringstream lines(RunTool(run, folder.path()).out);
        for (std::string line; std::getline(lines, line);)
            parsed.push_back(nlohmann::json::parse(line, nullptr, false));
        return parsed;
    };
    const std::vector<nlohmann::json> surveyed = records("--survey film.m2v not-video.png -");
    const std::vector<nlohmann::json> checked = records("film.m2v not-video.png");
    ASSERT_EQ(surveyed.size(), 3u);
    ASSERT_EQ(checked.size(), 2u);
    const nlohmann::json &film = surveyed[0]["evidence"];
    ASSERT_TRUE(film.is_object()) << surveyed[0];
    EXPECT_EQ(film["ending"], "repeat_first_field");
    EXPECT_EQ(film["deciding_picture"], 0);
    EXPECT_EQ(film["sequence_header"]["offset"], 0);
    EXPECT_EQ(film["pictures"].size(), 1u);
    EXPECT_EQ(film, checked[0]["evidence"]);
    EXPECT_EQ(surveyed[1]["evidence"]["ending"], "no_sequence_header") << surveyed[1];
    EXPECT_EQ(surveyed[1]["evidence"], checked[1]["evidence"]);
    EXPECT_TRUE(surveyed[2].contains("evidence") && surveyed[2]["evidence"].is_null()) << surveyed[2];
}

// The files in the scratch folder but the test's own (standard input,
// output and error), and what each holds.
std::map<std::string, std::string> FilesIn(const fs::path &folder)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).generic_u8string();
        if (entry.is_regular_file() && name != "stdin.txt" && name != "out.txt" && name != "err.txt")
            files[name] = ReadAll(entry.path());
    }
    return files;
}

// The report page is never written over a path the run checks, however that
// path is named: a name on the command line is refused before any file is
// read; a list's entry gets a record that says it is the page, and the page
// is not written. Either way the file is as it was and no temporary file is
// left beside it.
TEST(ToolOwnOutputs, PageNeverReplacesAFileToCheck)
{
    const std::string pageIsToCheck = "is this run's report page: not checked, and the page is not written";
    const struct {
        std::string arguments, list, out, err;
    } cases[] = {
        {"--report v.m2v", "v.m2v\n", "v.m2v: -1 " + pageIsToCheck + "\n",
         "--report: v.m2v is also a path to check: the page is not written\n"},
        {"--report v.m2v", "." + SEP + "v.m2v\n", "." + SEP + "v.m2v: -1 " + pageIsToCheck + "\n",
         "--report: v.m2v is also a path to check: the page is not written\n"},
        {"--report new.html", "b.m2v\nnew.html\n",
         "b.m2v: 1 film 100.0 %, 1 segment, 2 pictures (es); verdict film\nnew.html: -1 " + pageIsToCheck + "\n",
         "--report: new.html is also a path to check: the page is not written\n"},
        {"--report ." + SEP + "v.m2v v.m2v", "", "",
         "--report: ." + SEP + "v.m2v is also a path to check (try --help)\n"},
        {"--report v.m2v sub" + SEP + ".." + SEP + "v.m2v", "", "",
         "--report: v.m2v is also a path to check (try --help)\n"},
#ifndef _WIN32
        {"--report v.m2v", "link.m2v\n", "link.m2v: -1 " + pageIsToCheck + "\n",
         "--report: v.m2v is also a path to check: the page is not written\n"},
        {"--report link.m2v v.m2v", "", "", "--report: link.m2v is also a path to check (try --help)\n"},
#endif
    };
    for (const auto &c : cases) {
        const bool listed = !c.list.empty();
        ToolCase run{"PageIsToCheck",
                     {{"v.m2v", TwoFilmFrames()}, {"b.m2v", TwoFilmFrames()}, {"sub/.keep", {}}},
                     "--survey -j 1 " + c.arguments + (listed ? " --files-from -" : ""),
                     c.out,
                     "ravlo-check: " + c.err,
                     2,
                     c.list};
#ifndef _WIN32
        run.files.push_back({"link.m2v", {}, "v.m2v"});
#endif
        ScratchFolder folder(run);
        const std::map<std::string, std::string> before = FilesIn(folder.path());
        const ToolRun done = RunTool(run, folder.path());
        EXPECT_EQ(done.out, run.expectedOut) << c.arguments << " " << c.list;
        EXPECT_EQ(done.err, run.expectedErr) << c.arguments << " " << c.list;
        EXPECT_EQ(done.status, 2) << c.arguments << " " << c.list;
        EXPECT_EQ(FilesIn(folder.path()), before) << c.arguments << " " << c.list;
    }
}

// A walk that meets a file at the page's path that no run of the tool wrote
// (a user's video) checks it as a list would: the page is not written over it.
TEST(ToolOwnOutputs, WalkNeverReplacesAFileAtThePagesPath)
{
    const std::string film = ": 1 film 100.0 %, 1 segment, 2 pictures (es); verdict film";
    const std::string page = "tree" + SEP + "v.m2v";
    for (const char *jobs : {"-j 1", "-j 4", "-j 4 --isolate"}) {
        const ToolCase c{"PageMetInTheWalk",
                         {{"tree/a.m2v", TwoFilmFrames()}, {"tree/v.m2v", TwoFilmFrames()}},
                         std::string("--survey ") + jobs + " --report " + page + " -r tree",
                         Lines({"tree" + SEP + "a.m2v" + film,
                                page + ": -1 is this run's report page: not checked, and the page is not written"}),
                         "ravlo-check: --report: " + page + " is also a path to check: the page is not written\n",
                         2};
        ScratchFolder folder(c);
        const std::map<std::string, std::string> before = FilesIn(folder.path());
        const ToolRun done = RunTool(c, folder.path());
        EXPECT_EQ(done.out, c.expectedOut) << jobs;
        EXPECT_EQ(done.err, c.expectedErr) << jobs;
        EXPECT_EQ(done.status, 2) << jobs;
        EXPECT_EQ(FilesIn(folder.path()), before) << jobs;
    }
}

// A walk never lists the run's own outputs: the report page, its temporary
// file (and one a run cut short left), and the files in --timecodes-dir
// named as timecode files. Over a tree that holds them all, every run gives
// the same records, with any number of jobs, as if they were not there; the
// timecodes folder's other files are checked.
TEST(ToolOwnOutputs, WalkGivesTheSameRecordsEveryRun)
{
    const std::string tc = "tree" + SEP + "tc" + SEP;
    const std::string film = ": 1 film 100.0 %, 1 segment, 2 pictures (es); verdict film";
    const ToolCase c{"OwnOutputsInTheWalk",
                     {{"tree/a.m2v", TwoFilmFrames()},
                      {"tree/page.html.4242.tmp", TwoFilmFrames()},  // the page of a run cut short
                      {"tree/tc/kept.m2v", TwoFilmFrames()},
                      {"tree/tc/old.m2v.v2.timecodes.txt", TwoFilmFrames()},
                      {"tree/z.m2v", TwoFilmFrames()}},
                     "",
                     Lines({"tree" + SEP + "a.m2v" + film + "; timecodes " + tc + "a.m2v.v2.timecodes.txt",
                            tc + "kept.m2v" + film + "; timecodes " + tc + "kept.m2v.v2.timecodes.txt",
                            "tree" + SEP + "z.m2v" + film + "; timecodes " + tc + "z.m2v.v2.timecodes.txt"}),
                     "",
                     0};
    ExpectSurveyWalkAtJobs(
        c, "--report tree" + SEP + "page.html --timecodes v2 --timecodes-dir tree" + SEP + "tc",
        {"-j 1", "-j 1", "-j 4", "-j 4 --isolate"}, [](const fs::path &folder, const std::string &jobs) {
            EXPECT_TRUE(fs::exists(folder / "tree" / "page.html")) << jobs;
            EXPECT_EQ(std::distance(fs::directory_iterator(folder / "tree"), fs::directory_iterator()), 5) << jobs;
        });
}

// A timecode file is written beside its place first, NAME.timecodes.txt.tmp,
// and its frames wait in NAME.timecodes.txt.frames.tmp (on Windows in the
// folder until the survey ends): a walk of the folder, in another thread,
// may meet either while it exists. A walk passes over them as over the
// files they become; one an interrupted run left stands in for them here.
TEST(ToolOwnOutputsPartial, WalkPassesOverTimecodeFilesBeingWritten)
{
    const std::string tc = "tree" + SEP + "tc" + SEP;
    const std::string film = ": 1 film 100.0 %, 1 segment, 2 pictures (es); verdict film";
    for (const char *partial : {"tree/tc/a.m2v.v2.timecodes.txt.tmp", "tree/tc/a.m2v.v2.timecodes.txt.frames.tmp"}) {
        const ToolCase c{"PartialTimecodesInTheWalk",
                         {{"tree/a.m2v", TwoFilmFrames()}, {partial, TwoFilmFrames()}},
                         "--survey -j 1 --timecodes v2 --timecodes-dir tree" + SEP + "tc -r tree",
                         Lines({"tree" + SEP + "a.m2v" + film + "; timecodes " + tc + "a.m2v.v2.timecodes.txt"}),
                         "",
                         0};
        ScratchFolder folder(c);
        const ToolRun done = RunTool(c, folder.path());
        EXPECT_EQ(done.out, c.expectedOut) << partial;
        EXPECT_EQ(done.err, "") << partial;
        EXPECT_EQ(done.status, 0) << partial;
    }
}

// The frames file of TwoFilmFrames: the I frame at byte 30 with
// repeat_first_field in a progressive_sequence shows for six field periods
// of 1001/60000 s, the P frame at byte 57 starts after them; both film.
const char TWO_FILM_FRAMES_ROWS[] =
    "picture\tframe\toffset\tcoding_type\tstructure\ttop_field_first\trepeat_first_field\tprogressive_frame\t"
    "fields\tstart_seconds\tpts_seconds\tkind\tsegment\n"
    "0\t0\t30\tI\tframe\t1\t1\t1\t6\t0.000000000\t\tfilm\t1\n"
    "1\t1\t57\tP\tframe\t1\t0\t1\t2\t0.100100000\t\tfilm\t1\n";

// Each file surveyed gets a frames file of its own, named as its timecode
// file is and after it in the record, at any -j and isolated: a second file
// of the same name is numbered; a file with no picture gets none (null in
// JSON).
TEST(ToolFrames, NamesAFileForEachFileOfTheRun)
{
    const std::string fr = "fr" + SEP, tc = "tc" + SEP;
    const std::string film = ": 1 film 100.0 %, 1 segment, 2 pictures (es); verdict film; timecodes " + tc;
    const ToolCase c{"Frames",
                     {{"a/film.m2v", TwoFilmFrames()},
                      {"b/film.m2v", TwoFilmFrames()},
                      {"c.png", Filler(64)},
                      {"fr/.keep", {}},
                      {"tc/.keep", {}}},
                     "",
                     Lines({"a/film.m2v" + film + "film.m2v.v2.timecodes.txt; frames " + fr + "film.m2v.frames.tsv",
                            "b/film.m2v" + film + "film.m2v.2.v2.timecodes.txt; frames " + fr + "film.m2v.2.frames.tsv",
                            "c.png: -1 " + NO_HEADER + "; 0 pictures (raw)"}),
                     "",
                     0};
    ScratchFolder folder(c);
    for (const char *jobs : {"-j 1", "-j 4", "-j 4 --isolate"}) {
        ToolCase run = c;
        run.arguments = jobs + std::string(" --survey --timecodes v2 --timecodes-dir tc --frames fr a/film.m2v "
                                           "b/film.m2v c.png");
        const ToolRun done = RunTool(run, folder.path());
        EXPECT_EQ(done.out, c.expectedOut) << jobs;
        EXPECT_EQ(done.err, "") << jobs;
        EXPECT_EQ(done.status, 0) << jobs;
        for (const char *name : {"film.m2v.frames.tsv", "film.m2v.2.frames.tsv"})
            EXPECT_EQ(ReadAll(folder.path() / "fr" / name), TWO_FILM_FRAMES_ROWS) << jobs << " " << name;
        EXPECT_EQ(std::distance(fs::directory_iterator(folder.path() / "fr"), fs::directory_iterator()), 3) << jobs;
        run.arguments = jobs + std::string(" --format json --survey --frames fr a/film.m2v c.png");
        std::istringstream lines(RunTool(run, folder.path()).out);
        std::vector<nlohmann::json> records;
        for (std::string line; std::getline(lines, line);)
            records.push_back(nlohmann::json::parse(line, nullptr, false));
        ASSERT_EQ(records.size(), 2u) << jobs;
        EXPECT_EQ(records[0]["frames"], fr + "film.m2v.frames.tsv") << jobs;
        EXPECT_FALSE(records[0].contains("timecodes")) << records[0];
        EXPECT_TRUE(records[1].contains("frames") && records[1]["frames"].is_null()) << records[1];
    }
}

// What cannot be asked for is refused before any file is read; a frames
// file is never a file to check (a list's entry gets an error record); a
// file that cannot be written makes its record an error; a folder not there
// is made.
TEST(ToolFrames, RefusesWhatCannotBeDone)
{
    const std::string usage = " (try --help)\n";
#ifdef _WIN32
    const std::string reason = "Permission denied";
#else
    const std::string reason = "Is a directory";
#endif
    const std::string film = "film.m2v: 1 film 100.0 %, 1 segment, 2 pictures (es); verdict film; frames ";
    const struct {
        std::string arguments, out, err;
        int status;
    } cases[] = {
        {"--frames fr film.m2v", "", "--frames goes with --survey, which reads each file whole" + usage, 2},
        {"--survey --frames film.m2v film.m2v", "", "--frames: film.m2v is not a folder" + usage, 2},
        {"--survey --frames film.m2v/fr film.m2v", "", "--frames: film.m2v is not a folder" + usage, 2},
        // A folder that is not there is made, as --timecodes-dir's is.
        {"--survey --frames made/fr film.m2v", film + "made/fr/film.m2v.frames.tsv\n", "", 0},
        {"--survey --frames fr fr/old.m2v.frames.tsv", "",
         "--frames: fr/old.m2v.frames.tsv is named as this run's frames files, not a file to check" + usage, 2},
        {"--survey --frames fr --files-from list.txt",
         Lines({"fr/old.m2v.frames.tsv: -1 is named as this run's frames files in --frames: not checked",
                film + "fr" + SEP + "film.m2v.frames.tsv"}),
         "", 1},
        {"--survey --frames fr/taken film.m2v",
         "film.m2v: -1 frames cannot be written to fr/taken/film.m2v.frames.tsv: " + reason + "\n", "", 1},
    };
    for (const auto &r : cases) {
        const ToolCase c{"FramesRefused",
                         {{"film.m2v", TwoFilmFrames()},
                          {"fr/old.m2v.frames.tsv", TwoFilmFrames()},
                          {"fr/taken/film.m2v.frames.tsv/.keep", {}},
                          {"list.txt", Text("fr/old.m2v.frames.tsv\nfilm.m2v\n")}},
                         r.arguments,
                         r.out,
                         r.err.empty() ? "" : "ravlo-check: " + r.err,
                         r.status};
        ScratchFolder folder(c);
        const ToolRun run = RunTool(c, folder.path());
        EXPECT_EQ(run.out, c.expectedOut) << r.arguments;
        EXPECT_EQ(run.err, c.expectedErr) << r.arguments;
        EXPECT_EQ(run.status, r.status) << r.arguments;
        EXPECT_EQ(ReadAll(folder.path() / "fr" / "old.m2v.frames.tsv"), AsText(TwoFilmFrames())) << r.arguments;
    }
}

// A walk passes over the frames files in --frames and those they are
// written through, an interrupted run's too; the folder's other files are
// checked.
TEST(ToolFrames, WalkPassesOverFramesFiles)
{
    const std::string fr = "tree" + SEP + "fr" + SEP;
    const std::string film = ": 1 film 100.0 %, 1 segment, 2 pictures (es); verdict film; frames " + fr;
    const ToolCase c{
        "FramesInTheWalk",
        {{"tree/a.m2v", TwoFilmFrames()},
         {"tree/fr/kept.m2v", TwoFilmFrames()},
         {"tree/fr/old.m2v.frames.tsv", TwoFilmFrames()},
         {"tree/fr/a.m2v.frames.tsv.tmp", TwoFilmFrames()},
         {"tree/fr/a.m2v.frames.tsv.pictures.tmp", TwoFilmFrames()},
         {"tree/fr/a.m2v.frames.tsv.anchors.tmp", TwoFilmFrames()}},
        "",
        Lines({"tree" + SEP + "a.m2v" + film + "a.m2v.frames.tsv", fr + "kept.m2v" + film + "kept.m2v.frames.tsv"}),
        "",
        0};
    ExpectSurveyWalkAtJobs(c, "--frames tree" + SEP + "fr", {"-j 1", "-j 4", "-j 4 --isolate"});
}

// --titles-dir goes with --survey and a folder; a name of its title files
// is never a file to check.
TEST(ToolTitles, RefusesWhatCannotBeDone)
{
    const std::vector<Refusal> refused = {
        {"--titles-dir tt film.m2v", "--titles-dir goes with --survey, which reads a DVD's titles"},
        {"--survey --titles-dir film.m2v film.m2v", "--titles-dir: film.m2v is not a folder"},
        {"--survey --titles-dir film.m2v/tt film.m2v", "--titles-dir: film.m2v is not a folder"},
        {"--survey --titles-dir tt tt/old.title2.3.mpg",
         "--titles-dir: tt/old.title2.3.mpg is named as this run's title files, not a file to check"},
    };
    ExpectRefused("TitlesRefused", {{"film.m2v", TwoFilmFrames()}, {"tt/old.title2.3.mpg", TwoFilmFrames()}}, refused);
}

// A walk passes over the files in --titles-dir named as a title's stream or
// chapters are, numbered or not, and those they are written through; other
// names there, .mpg too, are checked, and get no title file.
TEST(ToolTitles, WalkPassesOverTitleFiles)
{
    const std::string tt = "tree" + SEP + "tt" + SEP;
    const std::string film = ": 1 film 100.0 %, 1 segment, 2 pictures (es); verdict film";
    const char *passed[] = {"a.title1.mpg",          "a.title12.2.mpg",
                            "a.title1.chapters.txt", "a.title1.2.chapters.txt",
                            "a.title1.mpg.tmp",      "a.title1.chapters.txt.tmp"};
    const char *checked[] = {"a.mpg", "a.title.mpg", "a.title1.m2v", "a.title1.x.mpg", "a.titleX.mpg", "title1.mpg"};
    ToolCase c{"TitlesInTheWalk", {}, "", "", "", 0};
    for (const char *name : passed)
        c.files.push_back({std::string("tree/tt/") + name, TwoFilmFrames()});
    // In the walk's order: sorted, as they are here.
    for (const char *name : checked) {
        c.files.push_back({std::string("tree/tt/") + name, TwoFilmFrames()});
        c.expectedOut += tt + name + film + "\n";
    }
    ExpectSurveyWalkAtJobs(c, "--titles-dir tree" + SEP + "tt", {"-j 1", "-j 4 --isolate"});
}

// The version of the tool, and of the core it carries: the project's.
TEST(ToolVersion, NamesTheCoreItCarries)
{
    const ToolCase c{"Version", {}, "--version", "", "", 0};
    ScratchFolder folder(c);
    const ToolRun run = RunTool(c, folder.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "ravlo-check " RAVLO_PROJECT_VERSION "\ncore: ravlo " RAVLO_PROJECT_VERSION "\n");
}

// A recording's files: the stream's bytes from one cut to the next, each
// file named in turn.
std::vector<ScratchFile> CutInto(const Bytes &stream, const std::vector<std::string> &names,
                                 const std::vector<size_t> &cuts)
{
    std::vector<ScratchFile> files;
    for (size_t i = 0; i < names.size(); i++) {
        const size_t from = i ? cuts[i - 1] : 0, to = i < cuts.size() ? cuts[i] : stream.size();
        files.push_back({names[i], Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from),
                                         stream.begin() + static_cast<std::ptrdiff_t>(to))});
    }
    return files;
}

// Two film frames cut inside the sequence header and inside the second
// picture header: surveyed alone, no file holds a whole picture after a
// sequence header but the first.
std::vector<ScratchFile> FilmCutInto(const std::vector<std::string> &names)
{
    return CutInto(TwoFilmFrames(), names, {5, FilmPicture().size() + 3});
}

std::vector<ToolCase> RecordingCases()
{
    const std::string film = "1 film 100.0 %, 1 segment, 2 pictures (es); verdict film";
    const std::string usage = " (try --help)\n";
    const std::string rec = "rec" + SEP;
    std::vector<ToolCase> cases = {
        {"JoinedAtAnyByte", FilmCutInto({"a.m2v", "b.m2v", "c.m2v"}), "--survey --join a.m2v b.m2v c.m2v",
         Lines({"a.m2v: " + film + "; joined, 3 files"}), "", 0},
        {"JoinedFromTheCommandLineThenTheList",
         With(FilmCutInto({"a.m2v", "b.m2v", "c.m2v"}), {{"list.txt", Text("b.m2v\n\nc.m2v\n")}}),
         "--survey --join a.m2v --files-from list.txt", Lines({"a.m2v: " + film + "; joined, 3 files"}),
         "ravlo-check: 1 skipped: 1 empty line in a list\n", 0},
        {"JoinedEmptyFileAmongThem", With(CutInto(TwoFilmFrames(), {"a.m2v", "b.m2v"}, {40}), {{"empty.m2v", {}}}),
         "--survey --join a.m2v empty.m2v b.m2v", Lines({"a.m2v: " + film + "; joined, 3 files"}), "", 0},
        {"VdrFolderNamed",
         With(FilmCutInto({"rec/00001.ts", "rec/00002.ts", "rec/00003.ts"}),
              {{"rec/info", Text("T News\n")}, {"rec/index", Filler(16, 0)}}),
         "--survey rec", Lines({"rec: " + film + "; VDR recording, 3 files"}), "", 0},
        {"VdrFolderListed",
         With(FilmCutInto({"rec/00001.ts", "rec/00002.ts", "rec/00003.ts"}),
              {{"rec/index", Filler(16, 0)}, {"list.txt", Text("rec\n")}}),
         "--survey --files-from list.txt", Lines({"rec: " + film + "; VDR recording, 3 files"}), "", 0},
        {"OlderVdrFolder",
         With(FilmCutInto({"old/001.vdr", "old/002.vdr", "old/003.vdr"}), {{"old/index.vdr", Filler(16, 0)}}),
         "--survey old", Lines({"old: " + film + "; VDR recording, 3 files"}), "", 0},
        // In place of its numbered files, info, index, marks and resume;
        // any other file there is a file, one named as the other format's
        // numbered files too.
        {"VdrFolderInAWalk",
         With(FilmCutInto({"tree/rec/00001.ts", "tree/rec/00002.ts", "tree/rec/00003.ts"}),
              {{"tree/rec/001.vdr", Filler(64)},
               {"tree/rec/index", Filler(16, 0)},
               {"tree/rec/info", Text("T News\n")},
               {"tree/rec/marks", Text("0:00:01.00\n")},
               {"tree/rec/resume", Text("I 0\n")},
               {"tree/rec/notes.txt", Filler(64)},
               {"tree/z.m2v", TwoFilmFrames()}}),
         "--survey -r tree",
         Lines({"tree" + SEP + "rec: " + film + "; VDR recording, 3 files",
                "tree" + SEP + "rec" + SEP + "001.vdr: -1 " + NO_HEADER + "; 0 pictures (raw)",
                "tree" + SEP + "rec" + SEP + "notes.txt: -1 " + NO_HEADER + "; 0 pictures (raw)",
                "tree" + SEP + "z.m2v: " + film}),
         "", 0},
        {"VdrFolderMissingANumberedFile",
         {{"rec/00001.ts", TwoFilmFrames()}, {"rec/00003.ts", TwoFilmFrames()}, {"rec/info", Text("T News\n")}},
         "--survey rec",
         Lines({"rec: -1 " + rec + "00002.ts: not found"}),
         "",
         1},
        // Numbered files without info or index are files of a folder.
        {"NumberedFilesAloneAreNoRecording",
         {{"rec/00001.ts", TwoFilmFrames()}},
         "--survey rec",
         Lines({"rec: -1 is a directory (use -r to check the files in it)"}),
         "",
         1},
        // Without --survey, each file is checked: the first holds the
        // first picture, the second no sequence header.
        {"VdrFolderWithoutSurveyIsAFolder",
         With(CutInto(TwoFilmFrames(), {"rec/00001.ts", "rec/00002.ts"}, {FilmPicture().size()}),
              {{"rec/info", Text("T News\n")}}),
         "-r rec",
         Lines({rec + "00001.ts: 1 " + PULLDOWN, rec + "00002.ts: -1 " + NO_HEADER, rec + "info: -1 " + NO_HEADER}), "",
         0},
        {"JoinedWithAFileMissing", FilmCutInto({"a.m2v", "b.m2v", "c.m2v"}), "--survey --join a.m2v missing.m2v c.m2v",
         Lines({"a.m2v: -1 missing.m2v: not found"}), "", 1},
        {"JoinedWithADirectory", With(FilmCutInto({"a.m2v", "b.m2v", "c.m2v"}), {{"sub/x.m2v", TwoFilmFrames()}}),
         "--survey --join a.m2v sub c.m2v", Lines({"a.m2v: -1 sub: is a directory"}), "", 1},
        {"JoinWithoutSurvey", FilmCutInto({"a.m2v", "b.m2v", "c.m2v"}), "--join a.m2v b.m2v", "",
         "ravlo-check: --join goes with --survey, which reads the files as one stream" + usage, 2},
        {"JoinWithWalk", FilmCutInto({"a.m2v", "b.m2v", "c.m2v"}), "--survey --join -r a.m2v", "",
         "ravlo-check: --join takes the files of one recording, in order: not -r" + usage, 2},
        {"JoinWithStandardInput", FilmCutInto({"a.m2v", "b.m2v", "c.m2v"}), "--survey --join a.m2v -", "",
         "ravlo-check: --join: standard input is read once, and a recording is read twice: name its files" + usage, 2},
    };
#ifndef _WIN32
    cases.push_back({"JoinedWithAFifo",
                     With(FilmCutInto({"a.m2v", "b.m2v", "c.m2v"}), {{"pipe", {}, "", fs::perms::unknown, true}}),
                     "--survey --join a.m2v pipe", Lines({"a.m2v: -1 pipe: not a regular file"}), "", 1});
    cases.push_back({"JoinedWithAReadError", FilmCutInto({"a.m2v", "b.m2v", "c.m2v"}),
                     "--survey --join a.m2v /proc/self/mem",
                     Lines({"a.m2v: -1 /proc/self/mem cannot be read at byte 0 (byte 5 of the recording): "
                            "Input/output error"}),
                     "", 1});
#endif
    return cases;
}

// A recording in several files is one record, however it is named and
// however many jobs check it, in threads or in worker processes.
TEST(ToolRecording, IsOneRecordOfItsFilesInOrder)
{
    for (const ToolCase &c : RecordingCases()) {
        ScratchFolder folder(c);
        for (const char *jobs : {"-j 1 ", "-j 4 ", "-j 2 --isolate "}) {
            ToolCase run = c;
            run.arguments = jobs + c.arguments;
            const ToolRun done = RunTool(run, folder.path());
            EXPECT_EQ(done.out, c.expectedOut) << c.name << " " << jobs;
            EXPECT_EQ(done.err, c.expectedErr) << c.name << " " << jobs;
            EXPECT_EQ(done.status, c.expectedStatus) << c.name << " " << jobs;
        }
    }
}

// JSON names the files, their bytes and where each begins in the stream;
// --explain lists them; the timecode file of a VDR recording is named
// after its folder.
TEST(ToolRecording, SaysWhichFilesItCovers)
{
    const ToolCase c{"RecordingFiles",
                     With(FilmCutInto({"rec/00001.ts", "rec/00002.ts", "rec/00003.ts"}),
                          {{"rec/info", Text("T News\n")}, {"tc/.keep", {}}}),
                     "--survey --format json --timecodes v2 --timecodes-dir tc rec",
                     "",
                     "",
                     0};
    ScratchFolder folder(c);
    const ToolRun json = RunTool(c, folder.path());
    const auto record = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(record.is_object()) << json.out << json.err;
    const size_t second = FilmPicture().size() + 3, total = TwoFilmFrames().size();
    const std::string rec = "rec" + SEP;
    EXPECT_EQ(record["recording"], "vdr");
    ASSERT_EQ(record["files"].size(), 3u);
    const std::vector<std::pair<size_t, size_t>> pieces = {{0, 5}, {5, second - 5}, {second, total - second}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(record["files"][i]["path"], rec + "0000" + std::to_string(i + 1) + ".ts");
        EXPECT_EQ(record["files"][i]["offset"], pieces[i].first);
        EXPECT_EQ(record["files"][i]["bytes"], pieces[i].second);
    }
    EXPECT_EQ(record["survey"]["counts"]["pictures"], 2);
    EXPECT_EQ(record["survey"]["check_result"], 1);
    EXPECT_EQ(record["timecodes"], "tc" + SEP + "rec.v2.timecodes.txt");
    EXPECT_TRUE(fs::exists(folder.path() / "tc" / "rec.v2.timecodes.txt"));
    ToolCase text = c;
    text.arguments = "--survey --explain rec";
    const ToolRun explained = RunTool(text, folder.path());
    EXPECT_NE(explained.out.find("  a VDR recording of 3 files, read as one stream; byte offsets are the stream's\n"
                                 "  file 1: " +
                                 rec + "00001.ts, 5 bytes from byte 0\n  file 2: " + rec + "00002.ts, " +
                                 std::to_string(second - 5) + " bytes from byte 5\n  file 3: " + rec + "00003.ts, " +
                                 std::to_string(total - second) + " bytes from byte " + std::to_string(second) + "\n"),
              std::string::npos)
        << explained.out;
}

INSTANTIATE_TEST_SUITE_P(ToolCases, Tool, testing::ValuesIn(ToolCases()),
                         [](const auto &info) { return info.param.name; });

}  // namespace
