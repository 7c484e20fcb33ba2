// Times the check against a plain loop that reads the same file in 1 MiB
// chunks, in alternating rounds within one process, and ravlo-check against
// ffprobe and mediainfo as whole processes.
#include "bitstream.h"
#include "ravlo.h"

#include <sys/resource.h>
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
    double readSeconds, checkSeconds;
};

// Median of alternating rounds: each round reads the file and checks it,
// the order swapping from round to round. callsPerRound > 1 gives per-call
// times for small files.
Row Measure(const std::string &name, const fs::path &path, int rounds, int callsPerRound)
{
    const std::string file = path.string();
    ReadWholeFile(file.c_str());  // into the page cache
    std::vector<double> reads, checks;
    int result = CheckMpegVideoFormat(file.c_str());
    auto read = [&] {
        for (int i = 0; i < callsPerRound; i++)
            ReadWholeFile(file.c_str());
    };
    auto check = [&] {
        for (int i = 0; i < callsPerRound; i++)
            result = CheckMpegVideoFormat(file.c_str());
    };
    for (int round = 0; round < rounds; round++) {
        if (round % 2) {
            checks.push_back(Seconds(check) / callsPerRound);
            reads.push_back(Seconds(read) / callsPerRound);
        } else {
            reads.push_back(Seconds(read) / callsPerRound);
            checks.push_back(Seconds(check) / callsPerRound);
        }
    }
    return {name, fs::file_size(path), result, Median(reads), Median(checks)};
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

// Median wall time of a shell command run several times, output discarded.
double TimeCommand(const std::string &command, int rounds)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; i++)
        times.push_back(Seconds([&] {
            if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
                std::fprintf(stderr, "ravlo-bench: failed: %s\n", command.c_str());
        }));
    return Median(times);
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

std::string Quote(const std::string &text)
{
    return "'" + text + "'";
}

int Usage()
{
    std::fputs("usage: ravlo-bench [--dir DIR] [--rounds N] [--random-mib N] [--mpeg1-mb N] [--quick]\n"
               "Makes its large files in DIR (default: the temporary directory) and keeps them.\n"
               "--quick uses small files and few rounds: a smoke run, not a measurement.\n",
               stderr);
    return 2;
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

    std::printf("In one process, median of %d alternating rounds (page cache):\n\n", options.rounds);
    std::printf("| file | size | result | 1 MiB read loop | check | read loop / check |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    for (const Row &row : rows) {
        double mb = row.size / 1e6;
        std::printf("| %s | %.1f MB | %d | %s (%.1f GB/s) | %s (%.1f GB/s) | %.2f |\n", row.name.c_str(), mb,
                    row.result, FormatTime(row.readSeconds).c_str(), mb / 1e3 / row.readSeconds,
                    FormatTime(row.checkSeconds).c_str(), mb / 1e3 / row.checkSeconds,
                    row.readSeconds / row.checkSeconds);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("\nPeak resident memory of this process: %ld KiB\n", usage.ru_maxrss);

    const std::string target = Quote(small.string());
    std::vector<std::pair<std::string, std::string>> commands = {
        {"ravlo-check", Quote(RAVLO_CHECK_TOOL) + " " + target}};
    std::string ffprobe = FindOnPath("ffprobe"), mediainfo = FindOnPath("mediainfo");
    if (!ffprobe.empty())
        commands.push_back({"ffprobe (repeat_pict of the first 12 frames)",
                            Quote(ffprobe) +
                                " -v error -select_streams v:0 -read_intervals %+#12 "
                                "-show_entries frame=repeat_pict,interlaced_frame -of csv " +
                                target});
    if (!mediainfo.empty())
        commands.push_back({"mediainfo (scan type and order)",
                            Quote(mediainfo) + " '--Output=Video;%ScanType% %ScanOrder%' " + target});
    std::printf("\nWhole processes on %s, median of %d runs:\n\n| command | time |\n|---|---:|\n",
                small.filename().string().c_str(), options.rounds);
    for (const auto &[name, command] : commands)
        std::printf("| %s | %s |\n", name.c_str(), FormatTime(TimeCommand(command, options.rounds)).c_str());
    return 0;
}
