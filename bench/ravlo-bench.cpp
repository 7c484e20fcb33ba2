// Times the check (the export, and the check that fills the evidence record
// for ravlo-check) against a plain loop that reads the same file in 1 MiB
// chunks, in alternating rounds within one process; ravlo-check against a
// plain C host, ffprobe and mediainfo as whole processes, on a small file and
// on a large one without a sequence header; and one ravlo-check process
// against one mediainfo process on a folder of small files; and the survey
// against the read loop and beside ffprobe -show_frames on a large program
// stream and elementary stream.
#include "bitstream.h"
#include "check.h"
#include "ravlo.h"
#include "survey.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    fs::path dir = fs::temp_directory_path() / "ravlo-bench";
    int rounds = 7;
    uint64_t randomBytes = 512ull << 20;
    uint64_t mpeg1Bytes = 500ull * 1000 * 1000;
    int smallCalls = 2000;
    int batchFiles = 10000;
    uint64_t surveyPsBytes = 1000ull * 1000 * 1000;
    uint64_t surveyEsBytes = 500ull * 1000 * 1000;
};

// The reference the check is measured against: reading the whole file in
// 1 MiB chunks and touching nothing.
uint64_t ReadWholeFile(const char *path)
{
    alignas(64) static unsigned char buffer[BITSTREAM_BUFFER_SIZE];  // aligned as the reader's buffer is
    FILE *file = std::fopen(path, "rb");
    if (!file)
        return 0;
    uint64_t total = 0;
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        total += n;
    std::fclose(file);
    return total;
}

double Seconds(const std::function<void()> &work)
{
    auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void WriteRandomFile(const fs::path &path, uint64_t size)
{
    std::mt19937_64 random(1);
    std::ofstream out(path, std::ios::binary);
    std::vector<uint64_t> block(1 << 17);
    for (uint64_t written = 0; written < size; written += block.size() * 8) {
        for (auto &word : block)
            word = random();
        out.write(reinterpret_cast<const char *>(block.data()),
                  static_cast<std::streamsize>(std::min<uint64_t>(block.size() * 8, size - written)));
    }
}

void WriteRepeatedFile(const fs::path &path, const fs::path &sample, uint64_t size)
{
    std::ifstream in(sample, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream out(path, std::ios::binary);
    for (uint64_t written = 0; written < size; written += bytes.size())
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Makes the file unless one of the right size is there from an earlier run.
fs::path Prepare(const fs::path &path, uint64_t minimumSize, const std::function<void()> &make)
{
    std::error_code error;
    if (!fs::exists(path) || fs::file_size(path, error) < minimumSize)
        make();
    return path;
}

struct Row {
    std::string name;
    uint64_t size;
    int result;
    double readSeconds, checkSeconds, evidenceSeconds;
};

// Median of rounds that each read the file, check it with the export and
// check it with an evidence record, in an order that turns from round to
// round. callsPerRound > 1 gives per-call times for small files.
Row Measure(const std::string &name, const fs::path &path, int rounds, int callsPerRound)
{
    const std::string file = path.string();
    ReadWholeFile(file.c_str());  // into the page cache
    int result = CheckMpegVideoFormat(file.c_str());
    BitstreamSource source{};
    source.path = file.c_str();
    CheckEvidence evidence;
    const std::function<void()> work[3] = {[&] {
                                               for (int i = 0; i < callsPerRound; i++)
                                                   ReadWholeFile(file.c_str());
                                           },
                                           [&] {
                                               for (int i = 0; i < callsPerRound; i++)
                                                   result = CheckMpegVideoFormat(file.c_str());
                                           },
                                           [&] {
                                               for (int i = 0; i < callsPerRound; i++)
                                                   CheckMpegVideoSource(source, &evidence);
                                           }};
    std::vector<double> times[3];
    for (int round = 0; round < rounds; round++)
        for (int k = 0; k < 3; k++) {
            const int which = (round + k) % 3;
            times[which].push_back(Seconds(work[which]) / callsPerRound);
        }
    return {name, fs::file_size(path), result, Median(times[0]), Median(times[1]), Median(times[2])};
}

std::string FindOnPath(const std::string &program)
{
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return "";
}

extern "C" char **environ;

// Runs a program, no shell between, with its output discarded; returns its
// exit status, or -1 when it did not run or exit. peakKiB, when given, gets
// the program's peak resident memory.
int RunProgram(const std::vector<std::string> &command, long *peakKiB = nullptr)
{
    std::vector<char *> argv;
    for (const std::string &word : command)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int status = -1;
    const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    rusage usage{};
    const bool waited = spawned && wait4(pid, &status, 0, &usage) == pid;
    if (peakKiB)
        *peakKiB = usage.ru_maxrss;
    return waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Set when a command did not run or did not exit as it should.
bool gCommandFailed = false;

// Median wall time of a whole process, which must exit with expectedStatus.
double TimeCommand(const std::vector<std::string> &command, int rounds, int expectedStatus = 0)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; i++)
        times.push_back(Seconds([&] {
            if (RunProgram(command) != expectedStatus) {
                std::fprintf(stderr, "ravlo-bench: failed: %s\n", command[0].c_str());
                gCommandFailed = true;
            }
        }));
    return Median(times);
}

// A folder of count small files, the first 16 KiB of a sample each: what a
// collection looks like to a tool that decides early.
fs::path PrepareBatch(const fs::path &dir, const fs::path &sample, int count)
{
    const fs::path batch = dir / ("batch-" + std::to_string(count));
    if (fs::exists(batch / std::to_string(count - 1)))
        return batch;
    fs::create_directories(batch);
    std::ifstream in(sample, std::ios::binary);
    std::vector<char> head(16 << 10);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    for (int i = 0; i < count; i++)
        std::ofstream(batch / std::to_string(i), std::ios::binary)
            .write(head.data(), static_cast<std::streamsize>(head.size()));
    return batch;
}

std::string FormatTime(double seconds)
{
    char text[32];
    if (seconds < 1e-3)
        std::snprintf(text, sizeof text, "%.1f µs", seconds * 1e6);
    else
        std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
    return text;
}

int Usage()
{
    std::fputs("usage: ravlo-bench [--dir DIR] [--rounds N] [--random-mib N] [--mpeg1-mb N] [--quick]\n"
               "Makes its large files in DIR (default: the temporary directory) and keeps them.\n"
               "--quick uses small files and few rounds: a smoke run, not a measurement.\n",
               stderr);
    return 2;
}

// The survey in this process against the read loop, in turning rounds; then
// ravlo-check --survey and ffprobe -show_frames as whole processes on the
// same file, with the tool's peak memory.
void SurveyRows(const Options &options, const fs::path &samples)
{
    const std::pair<std::string, fs::path> files[] = {
        {"DVD program stream", Prepare(options.dir / "survey.vob", options.surveyPsBytes,
                                       [&] {
                                           WriteRepeatedFile(options.dir / "survey.vob", samples / "pulldown.vob",
                                                             options.surveyPsBytes);
                                       })},
        {"elementary stream", Prepare(options.dir / "survey.m2v", options.surveyEsBytes, [&] {
             WriteRepeatedFile(options.dir / "survey.m2v", samples / "pulldown.m2v", options.surveyEsBytes);
         })}};
    const std::string ffprobe = FindOnPath("ffprobe");
    std::printf("\nThe survey, median of %d rounds in turning order (page cache); ravlo-check --survey and ffprobe "
                "-show_frames as whole processes, one run each:\n\n| file | size | 1 MiB read loop | survey | survey "
                "/ read loop | ravlo-check --survey | its peak memory | ffprobe -show_frames | ffprobe / "
                "ravlo-check |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|\n",
                options.rounds);
    for (const auto &[name, path] : files) {
        const std::string file = path.string();
        BitstreamSource source{};
        source.path = file.c_str();
        static SurveyRecord survey;
        const std::function<void()> work[2] = {[&] { ReadWholeFile(file.c_str()); },
                                               [&] { SurveyMpegVideoSource(source, survey); }};
        std::vector<double> times[2];
        for (int round = 0; round < options.rounds; round++)
            for (int k = 0; k < 2; k++) {
                const int which = (round + k) % 2;
                times[which].push_back(Seconds(work[which]));
            }
        const double read = Median(times[0]), surveyed = Median(times[1]);
        long peak = 0;
        const double tool = Seconds([&] {
            if (RunProgram({RAVLO_CHECK_TOOL, "--no-progress", "--survey", file}, &peak) != 0)
                gCommandFailed = true;
        });
        const double probe = ffprobe.empty()
                                 ? 0
                                 : TimeCommand({ffprobe, "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                "frame=repeat_pict,interlaced_frame", "-of", "csv", file},
                                               1);
        const double mb = fs::file_size(path) / 1e6;
        std::printf("| %s (%s, %s pictures) | %.1f MB | %s (%.1f GB/s) | %s (%.1f GB/s) | %.2f | %s | %ld KiB | %s | "
                    "%.0f |\n",
                    name.c_str(), SurveyMethodName(survey.method), std::to_string(survey.counts.pictures).c_str(), mb,
                    FormatTime(read).c_str(), mb / 1e3 / read, FormatTime(surveyed).c_str(), mb / 1e3 / surveyed,
                    read / surveyed, FormatTime(tool).c_str(), peak,
                    ffprobe.empty() ? "not found" : FormatTime(probe).c_str(), probe / tool);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--dir" && hasValue)
            options.dir = argv[++i];
        else if (arg == "--rounds" && hasValue)
            options.rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--random-mib" && hasValue)
            options.randomBytes = std::strtoull(argv[++i], nullptr, 10) << 20;
        else if (arg == "--mpeg1-mb" && hasValue)
            options.mpeg1Bytes = std::strtoull(argv[++i], nullptr, 10) * 1000 * 1000;
        else if (arg == "--quick") {
            options.rounds = 3;
            options.randomBytes = 8ull << 20;
            options.mpeg1Bytes = 8ull * 1000 * 1000;
            options.smallCalls = 50;
            options.batchFiles = 100;
            options.surveyPsBytes = 8ull * 1000 * 1000;
            options.surveyEsBytes = 8ull * 1000 * 1000;
        } else
            return Usage();
    }
    fs::create_directories(options.dir);
    const fs::path samples = fs::path(RAVLO_SAMPLE_DIR);
    const fs::path randomFile = Prepare(options.dir / "random.bin", options.randomBytes,
                                        [&] { WriteRandomFile(options.dir / "random.bin", options.randomBytes); });
    const fs::path mpeg1File = Prepare(options.dir / "mpeg1-long.mpg", options.mpeg1Bytes, [&] {
        WriteRepeatedFile(options.dir / "mpeg1-long.mpg", samples / "mpeg1.mpg", options.mpeg1Bytes);
    });
    const fs::path small = samples / "mpeg2-progressive.m2v";

    std::vector<Row> rows = {
        Measure("random bytes, no sequence header", randomFile, options.rounds, 1),
        Measure("MPEG-1 program stream", mpeg1File, options.rounds, 1),
        Measure("small MPEG-2 stream (per call)", small, options.rounds, options.smallCalls),
    };

    std::printf("In one process, median of %d rounds in turning order (page cache):\n\n", options.rounds);
    std::printf("| file | size | result | 1 MiB read loop | check (export) | read loop / check | check with "
                "evidence | evidence / export |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const Row &row : rows) {
        double mb = row.size / 1e6;
        std::printf("| %s | %.1f MB | %d | %s (%.1f GB/s) | %s (%.1f GB/s) | %.2f | %s | %.2f |\n", row.name.c_str(),
                    mb, row.result, FormatTime(row.readSeconds).c_str(), mb / 1e3 / row.readSeconds,
                    FormatTime(row.checkSeconds).c_str(), mb / 1e3 / row.checkSeconds,
                    row.readSeconds / row.checkSeconds, FormatTime(row.evidenceSeconds).c_str(),
                    row.evidenceSeconds / row.checkSeconds);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("\nPeak resident memory of this process: %ld KiB\n", usage.ru_maxrss);

    const std::string target = small.string();
    std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
        {"plain C host (dlopen, one call)", {RAVLO_PLAIN_HOST, target}}, {"ravlo-check", {RAVLO_CHECK_TOOL, target}}};
    const std::string ffprobe = FindOnPath("ffprobe"), mediainfo = FindOnPath("mediainfo");
    if (!ffprobe.empty())
        commands.push_back({"ffprobe (repeat_pict of the first 12 frames)",
                            {ffprobe, "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#12",
                             "-show_entries", "frame=repeat_pict,interlaced_frame", "-of", "csv", target}});
    if (!mediainfo.empty())
        commands.push_back(
            {"mediainfo (scan type and order)", {mediainfo, "--Output=Video;%ScanType% %ScanOrder%", target}});
    // More runs than rounds: a process takes milliseconds, and noise is large.
    const int processRuns = 10 * options.rounds + 1;
    std::printf("\nWhole processes on %s, median of %d runs:\n\n| command | time |\n|---|---:|\n",
                small.filename().string().c_str(), processRuns);
    std::vector<double> times;
    for (const auto &[name, command] : commands) {
        times.push_back(TimeCommand(command, processRuns));
        std::printf("| %s | %s |\n", name.c_str(), FormatTime(times.back()).c_str());
    }
    std::printf("\nravlo-check / plain C host: %.2f\n", times[1] / times[0]);

    // A file without a sequence header is read to its end: one read in the
    // tool as in the host.
    const std::string large = randomFile.string();
    const double hostLarge = TimeCommand({RAVLO_PLAIN_HOST, large}, options.rounds);
    const double toolLarge = TimeCommand({RAVLO_CHECK_TOOL, "--no-progress", large}, options.rounds);
    std::printf("\nWhole processes on %s (%.0f MiB, no sequence header), median of %d runs:\n\n| command | time "
                "|\n|---|---:|\n| plain C host | %s |\n| ravlo-check | %s |\n\nravlo-check / plain C host: %.2f\n",
                randomFile.filename().string().c_str(), fs::file_size(randomFile) / 1048576.0, options.rounds,
                FormatTime(hostLarge).c_str(), FormatTime(toolLarge).c_str(), toolLarge / hostLarge);

    const fs::path batch = PrepareBatch(options.dir, samples / "pulldown.m2v", options.batchFiles);
    const int batchRounds = std::max(1, options.rounds / 3);
    std::printf("\nOne process on a folder of %d files of 16 KiB, median of %d runs:\n\n| command | time | per file |\n"
                "|---|---:|---:|\n",
                options.batchFiles, batchRounds);
    std::vector<std::pair<std::string, std::vector<std::string>>> batchCommands = {
        {"ravlo-check -r", {RAVLO_CHECK_TOOL, "--no-progress", "-r", batch.string()}}};
    if (!mediainfo.empty())
        batchCommands.push_back({"mediainfo (scan type)", {mediainfo, "--Output=Video;%ScanType%\\n", batch.string()}});
    for (const auto &[name, command] : batchCommands) {
        const double seconds = TimeCommand(command, batchRounds);
        std::printf("| %s | %s | %s |\n", name.c_str(), FormatTime(seconds).c_str(),
                    FormatTime(seconds / options.batchFiles).c_str());
    }
    SurveyRows(options, samples);
    return gCommandFailed ? 1 : 0;
}
