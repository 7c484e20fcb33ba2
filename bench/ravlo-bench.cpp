// Times the check (the export, and the check that fills the evidence record
// for ravlo-check) against a plain loop that reads the same file in 1 MiB
// chunks, in alternating rounds within one process; ravlo-check against a
// plain C host, ffprobe and mediainfo as whole processes, on a small file and
// on a large one without a sequence header; and one ravlo-check process
// against one mediainfo process on a folder of small files; and the survey
// against the read loop and beside ffprobe -show_frames on large program,
// transport and elementary streams and Matroska files, at a DVD's rate and of
// the test sample.
#include "bitstream.h"
#include "check.h"
#include "ravlo.h"
#include "survey.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The reader the bench's own checks and surveys use, as a thread of the tool holds one.
Bitstream *BenchReader()
{
    static const std::unique_ptr<Bitstream> reader = std::make_unique<Bitstream>();
    return reader.get();
}

using Clock = std::chrono::steady_clock;

struct Options {
    fs::path dir = fs::temp_directory_path() / "ravlo-bench";
    int rounds = 7;
    uint64_t randomBytes = 512ull << 20;
    uint64_t mpeg1Bytes = 500ull * 1000 * 1000;
    int smallCalls = 2000;
    int batchFiles = 10000;
    int archiveFiles = 100000;
    bool slow = false;  // the latency-adding file system too
    uint64_t surveyPsBytes = 1000ull * 1000 * 1000;
    uint64_t surveyEsBytes = 500ull * 1000 * 1000;
    int dvdRateSeconds = 4;  // of the DVD-rate clip that the survey's files repeat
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

// Medians of rounds that each run every piece of work once, in an order that
// turns from round to round.
std::vector<double> TurningMedians(const std::vector<std::function<void()>> &work, int rounds)
{
    std::vector<std::vector<double>> times(work.size());
    for (int round = 0; round < rounds; round++)
        for (size_t k = 0; k < work.size(); k++) {
            const size_t which = (round + k) % work.size();
            times[which].push_back(Seconds(work[which]));
        }
    std::vector<double> medians;
    for (const std::vector<double> &each : times)
        medians.push_back(Median(each));
    return medians;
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
    if (bytes.empty()) {
        std::fprintf(stderr, "ravlo-bench: %s is empty or missing\n", sample.c_str());
        std::exit(1);
    }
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
    const std::vector<double> times = TurningMedians({[&] {
                                                          for (int i = 0; i < callsPerRound; i++)
                                                              ReadWholeFile(file.c_str());
                                                      },
                                                      [&] {
                                                          for (int i = 0; i < callsPerRound; i++)
                                                              result = CheckMpegVideoFormat(file.c_str());
                                                      },
                                                      [&] {
                                                          for (int i = 0; i < callsPerRound; i++)
                                                              CheckMpegVideoSource(BenchReader(), source, &evidence);
                                                      }},
                                                     rounds);
    return {name,
            fs::file_size(path),
            result,
            times[0] / callsPerRound,
            times[1] / callsPerRound,
            times[2] / callsPerRound};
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

// Starts a program, no shell between, with its output discarded and its input
// from the file input when one is named; -1 when it cannot be started.
pid_t StartProgram(const std::vector<std::string> &command, const std::string &input = "")
{
    std::vector<char *> argv;
    for (const std::string &word : command)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!input.empty())
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    return spawned ? pid : -1;
}

// Runs a program as StartProgram does; returns its exit status, or -1 when
// it did not run or exit.
int RunProgram(const std::vector<std::string> &command, const std::string &input = "")
{
    const pid_t pid = StartProgram(command, input);
    int status = -1;
    const bool waited = pid > 0 && waitpid(pid, &status, 0) == pid;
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
// collection looks like to a tool that decides early. With perFolder, an
// archive: the files in folders of perFolder each.
fs::path PrepareBatch(const fs::path &dir, const fs::path &sample, int count, int perFolder = 0)
{
    const fs::path batch = dir / ((perFolder ? "archive-" : "batch-") + std::to_string(count));
    const auto name = [&](int i) {
        return perFolder ? batch / std::to_string(i / perFolder) / std::to_string(i % perFolder)
                         : batch / std::to_string(i);
    };
    if (fs::exists(name(count - 1)))
        return batch;
    std::ifstream in(sample, std::ios::binary);
    std::vector<char> head(16 << 10);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    for (int i = 0; i < count; i++) {
        fs::create_directories(name(i).parent_path());
        std::ofstream(name(i), std::ios::binary).write(head.data(), static_cast<std::streamsize>(head.size()));
    }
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
    std::fputs("usage: ravlo-bench [--dir DIR] [--rounds N] [--random-mib N] [--mpeg1-mb N] [--quick] [--slow]\n"
               "Makes its large files in DIR (default: the temporary directory) and keeps them.\n"
               "--quick uses small files and few rounds: a smoke run, not a measurement.\n"
               "--slow adds ravlo-check -j on a file system that adds 20 ms to each open and 10 ms to\n"
               "each read (FUSE, python3-fusepy), over 1,000 files.\n",
               stderr);
    return 2;
}

long PeakResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// A process and its children, from every one of its threads.
std::vector<pid_t> ProcessAndChildren(pid_t pid)
{
    std::vector<pid_t> all = {pid};
    std::error_code error;
    for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream children(task.path() / "children");
        for (pid_t child; children >> child;)
            all.push_back(child);
    }
    return all;
}

bool HasOpen(pid_t pid, const fs::path &path)
{
    std::error_code error;
    for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        if (fs::read_symlink(fd.path(), error) == path)
            return true;
    return false;
}

struct Peaks {
    long tool = 0;    // KiB, ravlo-check's own process
    long worker = 0;  // KiB, the worker that has the FIFO (the others have ended by then)
};

// The peak resident memory of ravlo-check on the arguments, taken while it
// waits on a FIFO named after them, from each process's own accounting: a
// process started from this one would count this one's pages until its exec.
Peaks PeaksOfRun(std::vector<std::string> command, const fs::path &gate)
{
    Peaks peaks;
    unlink(gate.c_str());
    if (mkfifo(gate.c_str(), 0600) != 0)
        return peaks;
    command.push_back(gate.string());
    const pid_t tool = StartProgram(command);
    int writer = -1;
    for (int waited = 0; tool > 0 && writer < 0 && waited < 60000; waited++) {
        writer = open(gate.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer < 0)
            usleep(10000);
    }
    for (bool found = false; writer >= 0 && !found;) {
        for (pid_t pid : ProcessAndChildren(tool))
            found = found || HasOpen(pid, gate);
        if (!found)
            usleep(1000);
    }
    for (pid_t pid : ProcessAndChildren(tool)) {
        const long peak = PeakResidentKiB(pid);
        if (pid == tool)
            peaks.tool = peak;
        else
            peaks.worker = std::max(peaks.worker, peak);
    }
    if (writer >= 0)
        close(writer);
    int status = -1;
    if (tool < 0 || waitpid(tool, &status, 0) != tool || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || writer < 0) {
        std::fprintf(stderr, "ravlo-bench: failed: %s with a FIFO\n", command[0].c_str());
        gCommandFailed = true;
    }
    unlink(gate.c_str());
    return peaks;
}

// One row of the survey's table, for one file.
void SurveyRow(const std::string &name, const fs::path &path, const Options &options, const std::string &ffprobe)
{
    const std::string file = path.string();
    BitstreamSource source{};
    source.path = file.c_str();
    static SurveyRecord survey;
    const std::vector<double> times = TurningMedians(
        {[&] { ReadWholeFile(file.c_str()); }, [&] { SurveyMpegVideoSource(BenchReader(), source, survey); }},
        options.rounds);
    const double read = times[0], surveyed = times[1];
    const double tool = Seconds([&] {
        if (RunProgram({RAVLO_CHECK_TOOL, "--no-progress", "--survey", file}) != 0)
            gCommandFailed = true;
    });
    // One job: the file is surveyed in the tool's own process.
    const long peak =
        PeaksOfRun({RAVLO_CHECK_TOOL, "--no-progress", "-j", "1", "--survey", file}, options.dir / "gate").tool;
    const double probe = ffprobe.empty()
                             ? 0
                             : TimeCommand({ffprobe, "-v", "error", "-select_streams", "v:0", "-show_entries",
                                            "frame=repeat_pict,interlaced_frame", "-of", "csv", file},
                                           1);
    const uint64_t bytes = fs::file_size(path);
    const double mb = bytes / 1e6;
    std::printf("| %s (%s, %s pictures) | %.1f MB | %s | %s (%.1f GB/s) | %s (%.1f GB/s) | %.2f | %s | %ld KiB | %s | "
                "%.0f |\n",
                name.c_str(), SurveyMethodName(survey.method), std::to_string(survey.counts.pictures).c_str(), mb,
                survey.counts.pictures ? std::to_string(bytes / survey.counts.pictures).c_str() : "-",
                FormatTime(read).c_str(), mb / 1e3 / read, FormatTime(surveyed).c_str(), mb / 1e3 / surveyed,
                read / surveyed, FormatTime(tool).c_str(), peak,
                ffprobe.empty() ? "not found" : FormatTime(probe).c_str(), probe / tool);
}

// The clips a survey row's file repeats: an elementary stream, its DVD
// program stream and its transport stream; and the name of the files made.
struct SurveySources {
    std::string label, stem;
    fs::path es, ps, ts;
};

// The transport stream ffmpeg remuxes an elementary stream into; empty when
// ffmpeg is missing or fails.
fs::path RemuxAsTransportStream(const std::string &ffmpeg, const fs::path &es, const fs::path &ts)
{
    if (ffmpeg.empty() || RunProgram({ffmpeg, "-y", "-fflags", "+genpts", "-i", es.string(), "-c", "copy", "-f",
                                      "mpegts", ts.string()}) != 0)
        return {};
    return ts;
}

// A clip at a DVD's rate: 23.976 fps film with grain, coded by mpeg2enc as soft
// pulldown at up to 7 Mbit/s and multiplexed by mplex as a DVD's is. The test
// samples are small test patterns at about 0.9 Mbit/s, with several times the
// pictures and slices per byte of any DVD. Null when ffmpeg or mjpegtools is
// missing or fails.
std::optional<SurveySources> MakeDvdRateClip(const fs::path &dir, const std::string &ffmpeg, int seconds)
{
    const std::string mpeg2enc = FindOnPath("mpeg2enc"), mplex = FindOnPath("mplex");
    if (ffmpeg.empty() || mpeg2enc.empty() || mplex.empty())
        return std::nullopt;
    const std::string stem = (dir / ("dvd-rate-" + std::to_string(seconds) + "s")).string();
    const SurveySources clip{"DVD rate", "survey-dvd-rate", stem + ".m2v", stem + ".vob", stem + ".ts"};
    if (fs::exists(clip.es) && fs::exists(clip.ps) && fs::exists(clip.ts))
        return clip;
    // Made under other names and renamed when whole, the transport stream
    // last: a run cut short leaves nothing that a later run would take.
    const SurveySources part{"", "", stem + ".part.m2v", stem + ".part.vob", stem + ".part.ts"};
    const std::string frames = stem + ".y4m";
    const bool made =
        RunProgram({ffmpeg, "-y", "-f", "lavfi", "-i", "testsrc2=size=720x480:rate=24000/1001,noise=alls=12:allf=t",
                    "-t", std::to_string(seconds), "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe", frames}) == 0 &&
        RunProgram({mpeg2enc, "-v", "0", "-f", "8", "-p", "-b", "7000", "-o", part.es.string()}, frames) == 0 &&
        RunProgram({mplex, "-v", "0", "-f", "8", "-o", part.ps.string(), part.es.string()}) == 0 &&
        !RemuxAsTransportStream(ffmpeg, part.es, part.ts).empty();
    fs::remove(frames);
    for (const auto &[from, to] : {std::pair{part.es, clip.es}, {part.ps, clip.ps}, {part.ts, clip.ts}}) {
        if (made)
            fs::rename(from, to);
        else
            fs::remove(from);
    }
    if (!made)
        return std::nullopt;
    return clip;
}

// mkvmerge's remux of a program stream, as a disc ripper writes one, made
// under another name and renamed when whole; false when mkvmerge is missing
// or fails.
bool RemuxAsMatroska(const std::string &mkvmerge, const fs::path &ps, const fs::path &mkv)
{
    const fs::path part = mkv.string() + ".part";
    if (mkvmerge.empty() || RunProgram({mkvmerge, "-q", "-o", part.string(), ps.string()}) != 0) {
        fs::remove(part);
        return false;
    }
    fs::rename(part, mkv);
    return true;
}

// The survey in this process against the read loop, in turning rounds; then
// ravlo-check --survey and ffprobe -show_frames as whole processes on the
// same file, with the tool's peak memory. Each source's clip is repeated to
// the size of a disc's title; the Matroska file is mkvmerge's remux of that
// program stream.
void SurveyRows(const Options &options, const fs::path &samples)
{
    const std::string ffprobe = FindOnPath("ffprobe"), ffmpeg = FindOnPath("ffmpeg"), mkvmerge = FindOnPath("mkvmerge");
    std::vector<SurveySources> sources;
    if (auto clip = MakeDvdRateClip(options.dir, ffmpeg, options.dvdRateSeconds))
        sources.push_back(*clip);
    else
        std::printf("\n(No DVD-rate clip: it needs ffmpeg, mpeg2enc and mplex.)\n");
    sources.push_back({"test sample", "survey", samples / "pulldown.m2v", samples / "pulldown.vob",
                       RemuxAsTransportStream(ffmpeg, samples / "pulldown.m2v", options.dir / "sample.ts")});
    std::printf("\nThe survey, median of %d rounds in turning order (page cache); ravlo-check --survey and ffprobe "
                "-show_frames as whole processes, one run each:\n\n| file | size | bytes per picture | 1 MiB read "
                "loop | survey | read loop / survey | ravlo-check --survey | its peak memory | ffprobe -show_frames | "
                "ffprobe / ravlo-check |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n",
                options.rounds);
    for (const SurveySources &source : sources) {
        struct File {
            std::string kind;
            fs::path clip;
            uint64_t size;
        };
        std::vector<File> files = {{"program stream", source.ps, options.surveyPsBytes}};
        if (!source.ts.empty())
            files.push_back({"transport stream", source.ts, options.surveyPsBytes});
        files.push_back({"elementary stream", source.es, options.surveyEsBytes});
        fs::path programStream;
        for (const File &file : files) {
            const fs::path path = options.dir / (source.stem + file.clip.extension().string());
            Prepare(path, file.size, [&] { WriteRepeatedFile(path, file.clip, file.size); });
            SurveyRow(file.kind + ", " + source.label, path, options, ffprobe);
            if (file.clip == source.ps)
                programStream = path;
        }
        // Of the program stream's size, less its pack and PES headers.
        const fs::path mkv = options.dir / (source.stem + ".mkv");
        const bool made = (fs::exists(mkv) && fs::file_size(mkv) >= options.surveyPsBytes * 9 / 10 &&
                           fs::last_write_time(mkv) >= fs::last_write_time(programStream)) ||
                          RemuxAsMatroska(mkvmerge, programStream, mkv);
        if (made)
            SurveyRow("Matroska, " + source.label, mkv, options, ffprobe);
        else
            std::printf("| Matroska, %s | no mkvmerge, or it failed | | | | | | | | |\n", source.label.c_str());
    }
}

// The check's cost per call on a 16 KiB file, against the least any reader
// of it pays: open, one read, close.
void SmallFileRow(const Options &options, const fs::path &batch)
{
    const std::string file = (batch / "0").string();
    const int calls = options.smallCalls * 10;
    alignas(64) static char buffer[BITSTREAM_BUFFER_SIZE];
    const std::vector<double> times = TurningMedians({[&] {
                                                          for (int i = 0; i < calls; i++) {
                                                              const int fd = open(file.c_str(), O_RDONLY);
                                                              if (read(fd, buffer, sizeof buffer) < 0)
                                                                  gCommandFailed = true;
                                                              close(fd);
                                                          }
                                                      },
                                                      [&] {
                                                          for (int i = 0; i < calls; i++)
                                                              CheckMpegVideoFormat(file.c_str());
                                                      }},
                                                     options.rounds);
    std::printf("\nPer call on a file of 16 KiB, %d calls a round, median of %d rounds in turning order (page "
                "cache):\n\n| open + read + close | check (export) | check / open + read + close |\n|---:|---:|---:|\n"
                "| %s | %s | %.2f |\n",
                calls, options.rounds, FormatTime(times[0] / calls).c_str(), FormatTime(times[1] / calls).c_str(),
                times[1] / times[0]);
}

// ravlo-check -r on an archive of small files in folders of a thousand, at
// one job and more, with each run's peak memory.
void ArchiveRows(const Options &options, const fs::path &samples)
{
    const fs::path archive = PrepareBatch(options.dir, samples / "pulldown.m2v", options.archiveFiles, 1000);
    const int cpus = static_cast<int>(std::thread::hardware_concurrency());
    std::vector<int> jobCounts = {1, 8};
    if (cpus > 1 && cpus != 8)
        jobCounts.push_back(cpus);
    const int runs = std::max(1, options.rounds / 3);
    std::printf("\nravlo-check -r on %d files of 16 KiB in folders of 1,000, median of %d runs (page cache); peak "
                "memory from a run of its own:\n\n| jobs | time | / -j 1 | peak memory of ravlo-check | of each of "
                "its workers |\n|---:|---:|---:|---:|---:|\n",
                options.archiveFiles, runs);
    double serial = 0;
    for (const int jobs : jobCounts) {
        const std::vector<std::string> command = {RAVLO_CHECK_TOOL, "--no-progress", "-j", std::to_string(jobs), "-r",
                                                  archive.string()};
        const double seconds = TimeCommand(command, runs);
        if (jobs == 1)
            serial = seconds;
        const Peaks peaks = PeaksOfRun(command, options.dir / "gate");
        std::printf("| %d | %s | %.3f | %ld KiB | %ld KiB |\n", jobs, FormatTime(seconds).c_str(), seconds / serial,
                    peaks.tool, peaks.worker);
    }
}

// ravlo-check -r over a FUSE mount that adds 20 ms to each open and 10 ms to
// each read, at -j 1, 8 and 32: the latency of a network share.
void SlowRows(const Options &options, const fs::path &samples)
{
    const int files = 1000;
    const fs::path mount = options.dir / "slow";
    fs::create_directories(mount);
    const pid_t server = StartProgram({"/usr/bin/python3", RAVLO_SLOW_FS, mount.string(), std::to_string(files),
                                       (samples / "pulldown.m2v").string()});
    bool mounted = false;
    for (int waited = 0; server > 0 && !mounted && waited < 2000; waited++) {
        struct stat inside, outside;
        mounted = stat(mount.c_str(), &inside) == 0 && stat(options.dir.c_str(), &outside) == 0 &&
                  inside.st_dev != outside.st_dev;
        if (!mounted)
            usleep(10000);
    }
    if (!mounted) {
        std::fprintf(stderr, "ravlo-bench: cannot mount the slow file system at %s\n", mount.c_str());
        gCommandFailed = true;
    } else {
        std::printf("\nravlo-check -r on %d files of 16 KiB through FUSE, 20 ms added to each open and 10 ms to each "
                    "read, one run each:\n\n| jobs | time | / -j 1 |\n|---:|---:|---:|\n",
                    files);
        double serial = 0;
        for (const int jobs : {1, 8, 32}) {
            const double seconds =
                TimeCommand({RAVLO_CHECK_TOOL, "--no-progress", "-j", std::to_string(jobs), "-r", mount.string()}, 1);
            if (jobs == 1)
                serial = seconds;
            std::printf("| %d | %s | %.3f |\n", jobs, FormatTime(seconds).c_str(), seconds / serial);
        }
    }
    RunProgram({"/bin/fusermount", "-u", mount.string()});
    if (server > 0)
        waitpid(server, nullptr, 0);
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
            options.archiveFiles = 2000;
            options.surveyPsBytes = 8ull * 1000 * 1000;
            options.surveyEsBytes = 8ull * 1000 * 1000;
            options.dvdRateSeconds = 1;
        } else if (arg == "--slow")
            options.slow = true;
        else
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
    SmallFileRow(options, batch);
    ArchiveRows(options, samples);
    if (options.slow)
        SlowRows(options, samples);
    SurveyRows(options, samples);
    return gCommandFailed ? 1 : 0;
}
