// Times the check (the export, and the check that fills the evidence record
// for ravlo-check) against a plain loop that reads the same file in 1 MiB
// chunks, in alternating rounds within one process; ravlo-check against a
// plain C host, ffprobe and mediainfo as whole processes, on a small file and
// on a large one without a sequence header; one ravlo-check process against
// one mediainfo process on a folder of small files; ravlo-check -r beside
// ripgrep and find | xargs cat over archives of 100,000 small files, and on a
// slow FUSE mount, at several job counts; and the survey against the read
// loop and beside ffprobe -show_frames on large program, transport and
// elementary streams and Matroska files, at a DVD's rate and of the test
// sample; and the survey of MOV, MXF and IMX 50 files and a long MP4 that it
// writes itself.
#include "bitstream.h"
#include "check.h"
#include "ravlo.h"
#include "survey.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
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
    int archiveRounds = 5;
    int slowFiles = 1000;
    int flatFiles = 1000000;
    // Which groups of rows run.
    bool exportRows = true, archiveRows = true, slowRows = true, flatRows = true, surveyRows = true,
         timecodeRows = true, containerRows = true;
    bool coldRows = false;  // named only: it empties the machine's page cache
    uint64_t surveyPsBytes = 1000ull * 1000 * 1000;
    uint64_t surveyEsBytes = 500ull * 1000 * 1000;
    int dvdRateSeconds = 4;  // of the DVD-rate clip that the survey's files repeat
    int64_t timecodePictures = 4000000;
    uint64_t containerBytes = 1000ull * 1000 * 1000;  // of the MOV and MXF files
    int64_t longMp4Pictures = 1100000;                // some 10 hours at 29.97 Hz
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

// A whole process's exit status (-1 when it did not run or exit), wall time,
// and CPU time with that of the children it waited for.
struct ProcessRun {
    int status;
    double seconds, cpuSeconds;
};

// Runs a program as StartProgram does, and waits for it.
ProcessRun TimeProgram(const std::vector<std::string> &command, const std::string &input = "")
{
    const auto start = Clock::now();
    const pid_t pid = StartProgram(command, input);
    int status = -1;
    rusage usage{};
    const bool waited = pid > 0 && wait4(pid, &status, 0, &usage) == pid;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto cpu = [](const timeval &time) { return time.tv_sec + time.tv_usec / 1e6; };
    return {waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1, seconds, cpu(usage.ru_utime) + cpu(usage.ru_stime)};
}

int RunProgram(const std::vector<std::string> &command, const std::string &input = "")
{
    return TimeProgram(command, input).status;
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

constexpr size_t SMALL_FILE_BYTES = 16 << 10;

// A folder of count small files, the bytes of each from contents (given the
// file's number), unless an earlier run made it. With perFolder, an archive:
// the files in folders of perFolder each.
fs::path PrepareFolder(const fs::path &folder, int count, int perFolder,
                       const std::function<std::string(int)> &contents)
{
    const auto name = [&](int i) {
        return perFolder ? folder / std::to_string(i / perFolder) / std::to_string(i % perFolder)
                         : folder / std::to_string(i);
    };
    if (fs::exists(name(count - 1)))
        return folder;
    for (int i = 0; i < count; i++) {
        fs::create_directories(name(i).parent_path());
        const std::string bytes = contents(i);
        std::ofstream(name(i), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    return folder;
}

// The first 16 KiB of a sample: what a collection looks like to a tool that
// decides early.
std::string SampleHead(const fs::path &sample)
{
    std::ifstream in(sample, std::ios::binary);
    std::string head(SMALL_FILE_BYTES, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    return head;
}

// 16 KiB of random bytes, different for each number, without a sequence
// header's code: the check reads such a file to its end.
std::string RandomSmallFile(int number)
{
    std::mt19937_64 random(static_cast<uint64_t>(number) + 1);
    std::string bytes(SMALL_FILE_BYTES, '\0');
    for (size_t i = 0; i < bytes.size(); i += 8) {
        const uint64_t word = random();
        std::memcpy(&bytes[i], &word, 8);
    }
    static const std::string SEQUENCE_HEADER_CODE("\x00\x00\x01\xB3", 4);
    for (size_t at = bytes.find(SEQUENCE_HEADER_CODE); at != std::string::npos;
         at = bytes.find(SEQUENCE_HEADER_CODE, at))
        bytes[at + 3] = '\xB4';
    return bytes;
}

std::string FormatTime(double seconds)
{
    char text[32];
    if (seconds < 1e-3)
        std::snprintf(text, sizeof text, "%.1f µs", seconds * 1e6);
    else if (seconds < 1)
        std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
    else
        std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

int Usage()
{
    std::fputs("usage: ravlo-bench [--dir DIR] [--rounds N] [--archive-rounds N] [--random-mib N] [--mpeg1-mb N]\n"
               "                   [--rows export,archive,slow,flat,survey,timecodes,containers,cold]\n"
               "                   [--quick]\n"
               "Makes its large files in DIR (default: the temporary directory) and keeps them.\n"
               "--rows runs only the groups named (default: all): the check in this process and whole\n"
               "processes on single files; ravlo-check -r, rg and find | xargs cat over two archives of\n"
               "small files; ravlo-check -r on a FUSE mount that adds 20 ms to each open and 10 ms to\n"
               "each read (python3-fusepy); ravlo-check's peak memory on a folder of a million empty files;\n"
               "the survey; --timecodes's memory; the survey of MOV, MXF and a long MP4 that the bench\n"
               "writes. cold, named only, empties the page cache (as root) before each run of\n"
               "ravlo-check --survey and cat on the survey's DVD-rate files.\n"
               "--quick uses small files and few rounds: a smoke run, not a measurement.\n",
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
    // In any thread's table: the tool's checking threads have their own.
    std::error_code error;
    for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
        for (const auto &fd : fs::directory_iterator(task.path() / "fd", error))
            if (fs::read_symlink(fd.path(), error) == path)
                return true;
    return false;
}

// Reads a process's peak resident memory, from its own accounting, until
// it ends, and waits for it; from at least since when it is given. Returns
// its wait status.
int WaitWithPeak(pid_t pid, long &peak)
{
    int status = -1;
    for (pid_t ended = 0; pid > 0 && ended == 0; usleep(1000)) {
        peak = std::max(peak, PeakResidentKiB(pid));
        ended = waitpid(pid, &status, WNOHANG);
    }
    return status;
}

struct Peaks {
    long tool = 0;    // KiB, ravlo-check's own process
    long worker = 0;  // KiB, the worker that has the FIFO (the others have ended by then)
};

// The peak resident memory of ravlo-check on the arguments, from each
// process's own accounting (a process started from this one would count
// this one's pages until its exec): the workers' while one waits on a FIFO
// named after them, the tool's until it ends, as a thread may open the FIFO
// before the walk is over.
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
    const int status = WaitWithPeak(tool, peaks.tool);
    if (tool < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || writer < 0) {
        std::fprintf(stderr, "ravlo-bench: failed: %s with a FIFO\n", command[0].c_str());
        gCommandFailed = true;
    }
    unlink(gate.c_str());
    return peaks;
}

// The survey of one file in this process against the read loop, in turning
// rounds; ravlo-check --survey on it as a whole process against cat, in
// turning rounds too, and its peak memory.
struct SurveyFigures {
    SurveyRecord survey;
    double read, surveyed, tool, cat;
    long peakKiB;
};

// Runs a command that must exit 0; gCommandFailed is set when it does not.
void RunChecked(const std::vector<std::string> &command)
{
    if (RunProgram(command) != 0) {
        std::fprintf(stderr, "ravlo-bench: failed: %s\n", command[0].c_str());
        gCommandFailed = true;
    }
}

void MeasureSurvey(const fs::path &path, const Options &options, SurveyFigures &figures)
{
    const std::string file = path.string();
    BitstreamSource source{};
    source.path = file.c_str();
    const std::vector<double> times = TurningMedians(
        {[&] { ReadWholeFile(file.c_str()); }, [&] { SurveyMpegVideoSource(BenchReader(), source, figures.survey); }},
        options.rounds);
    figures.read = times[0];
    figures.surveyed = times[1];
    static const std::string cat = FindOnPath("cat");
    const std::vector<double> processes =
        TurningMedians({[&] {
                            RunChecked({RAVLO_CHECK_TOOL, "--no-progress", "--survey", file});
                        },
                        [&] {
                            RunChecked({cat, file});
                        }},
                       options.rounds);
    figures.tool = processes[0];
    figures.cat = processes[1];
    // One job: the file is surveyed in the tool's own process.
    figures.peakKiB =
        PeaksOfRun({RAVLO_CHECK_TOOL, "--no-progress", "-j", "1", "--survey", file}, options.dir / "gate").tool;
}

// One row of the survey's table, for one file.
void SurveyRow(const std::string &name, const fs::path &path, const Options &options, const std::string &ffprobe)
{
    static SurveyFigures figures;
    MeasureSurvey(path, options, figures);
    const SurveyRecord &survey = figures.survey;
    const double read = figures.read, surveyed = figures.surveyed, tool = figures.tool;
    const std::string file = path.string();
    const double probe = ffprobe.empty()
                             ? 0
                             : TimeCommand({ffprobe, "-v", "error", "-select_streams", "v:0", "-show_entries",
                                            "frame=repeat_pict,interlaced_frame", "-of", "csv", file},
                                           1);
    const uint64_t bytes = fs::file_size(path);
    const double mb = bytes / 1e6;
    std::printf("| %s (%s, %s pictures) | %.1f MB | %s | %s (%.1f GB/s) | %s (%.1f GB/s) | %.2f | %s | %s | %.2f | "
                "%ld KiB | %s | %.0f |\n",
                name.c_str(), SurveyMethodName(survey.method), std::to_string(survey.counts.pictures).c_str(), mb,
                survey.counts.pictures ? std::to_string(bytes / survey.counts.pictures).c_str() : "-",
                FormatTime(read).c_str(), mb / 1e3 / read, FormatTime(surveyed).c_str(), mb / 1e3 / surveyed,
                read / surveyed, FormatTime(tool).c_str(), FormatTime(figures.cat).c_str(), tool / figures.cat,
                figures.peakKiB, ffprobe.empty() ? "not found" : FormatTime(probe).c_str(), probe / tool);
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
    std::printf(
        "\nThe survey, median of %d rounds in turning order (page cache); ravlo-check --survey and cat as "
        "whole processes, median of as many rounds in turning order; ffprobe -show_frames, one run:\n\n| file | "
        "size | bytes per picture | 1 MiB read loop | survey | read loop / survey | ravlo-check --survey | cat | "
        "ravlo-check / cat | its peak memory | ffprobe -show_frames | ffprobe / ravlo-check |\n"
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n",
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

// ravlo-check --survey --timecodes's peak memory on a stream of minimal
// pictures (a sequence header, then picture headers alone), which is the
// most pictures a byte of stream can hold: the state it keeps stays the
// same whatever the number of pictures.
void TimecodeRows(const Options &options)
{
    const int64_t pictures = options.timecodePictures;
    const fs::path path = options.dir / ("timecodes-" + std::to_string(pictures) + ".m2v");
    const unsigned char header[] = {0x00, 0x00, 0x01, 0xB3, 0x2D, 0x01, 0xE0, 0x24, 0xFF, 0xFF, 0xE0, 0x00};
    const unsigned char picture[] = {0x00, 0x00, 0x01, 0x00, 0x00, 0x08, 0x00, 0x00};
    Prepare(path, sizeof header + sizeof picture * static_cast<uint64_t>(pictures), [&] {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(header), sizeof header);
        for (int64_t i = 0; i < pictures; i++)
            out.write(reinterpret_cast<const char *>(picture), sizeof picture);
    });
    const fs::path dir = options.dir / "timecodes";
    fs::create_directories(dir);
    std::printf("\nPeak memory of ravlo-check --survey --timecodes on %s pictures of 8 bytes (%.1f MB), from a run "
                "of its own:\n\n| format | ravlo-check | timecode file |\n|---|---:|---:|\n",
                std::to_string(pictures).c_str(), static_cast<double>(fs::file_size(path)) / 1e6);
    for (const std::string version : {"v1", "v2"}) {
        const long peak = PeaksOfRun({RAVLO_CHECK_TOOL, "--no-progress", "-j", "1", "--survey", "--timecodes", version,
                                      "--timecodes-dir", dir.string(), path.string()},
                                     options.dir / "gate")
                              .tool;
        const fs::path written = dir / (path.filename().string() + "." + version + ".timecodes.txt");
        std::error_code error;
        std::printf("| %s | %ld KiB | %.1f MB |\n", version.c_str(), peak,
                    static_cast<double>(fs::file_size(written, error)) / 1e6);
        fs::remove(written, error);
    }
}

// The survey through the MOV and MXF demuxers: files this bench writes
// itself around an elementary stream (the DVD-rate clip's, else the test
// sample's), so that no muxer is needed, and the same bytes every run.

// value's low bytes, most significant first.
void PutBig(std::string &out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--)
        out.push_back(static_cast<char>(value >> 8 * i));
}

std::string ReadFileBytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The coded pictures of an elementary stream, each with the sequence and
// GOP headers before it.
std::vector<std::string> SplitPictures(const std::string &es)
{
    std::vector<std::string> pictures;
    size_t begun = 0;
    bool inPicture = false;
    for (size_t at = es.find(std::string("\0\0\1", 3)); at != std::string::npos;
         at = es.find(std::string("\0\0\1", 3), at + 3)) {
        const uint8_t code = at + 3 < es.size() ? static_cast<uint8_t>(es[at + 3]) : 0xFF;
        if (code != 0x00 && code != 0xB3 && code != 0xB8)
            continue;
        if (inPicture && at > begun) {
            pictures.push_back(es.substr(begun, at - begun));
            begun = at;
        }
        inPicture = code == 0x00;
    }
    if (inPicture)
        pictures.push_back(es.substr(begun));
    return pictures;
}

// 16-bit stereo PCM, little-endian, of a 440 Hz sine at 48 kHz from sample
// frame first on: audio whose bytes hold start codes now and then.
std::string SinePcm(int64_t first, int64_t frames)
{
    std::string pcm;
    for (int64_t i = first; i < first + frames; i++) {
        const auto sample = static_cast<int16_t>(std::lround(8192 * std::sin(2 * M_PI * 440 * i / 48000.0)));
        for (int channel = 0; channel < 2; channel++) {
            pcm.push_back(static_cast<char>(sample & 0xFF));
            pcm.push_back(static_cast<char>(sample >> 8 & 0xFF));
        }
    }
    return pcm;
}

std::string IsoBox(const char *type, const std::string &payload)
{
    std::string box;
    PutBig(box, payload.size() + 8, 4);
    return box + type + payload;
}

// A full box: version 0, the flags, then its payload.
std::string IsoFullBox(const char *type, uint32_t flags, const std::string &payload)
{
    std::string fields;
    PutBig(fields, flags, 4);
    return IsoBox(type, fields + payload);
}

// A track's samples as written: each sample's size (or one size for all),
// its chunks' offsets and samples per chunk.
struct MovTrack {
    uint32_t id;
    bool video;
    std::string sampleEntry;
    uint32_t constantSize;  // 0: sizes
    std::vector<uint32_t> sizes;
    int64_t samples;
    std::vector<uint64_t> chunkOffsets;
    std::vector<uint32_t> chunkSamples;
};

std::string MovSampleTables(const MovTrack &track, uint32_t duration)
{
    std::string stts, stsc, stsz, offsets;
    PutBig(stts, 1, 4);
    PutBig(stts, track.samples, 4);
    PutBig(stts, duration, 4);
    // An stsc entry wherever the samples per chunk change.
    std::string entries;
    uint32_t count = 0;
    for (size_t chunk = 0; chunk < track.chunkSamples.size(); chunk++)
        if (chunk == 0 || track.chunkSamples[chunk] != track.chunkSamples[chunk - 1]) {
            PutBig(entries, chunk + 1, 4);
            PutBig(entries, track.chunkSamples[chunk], 4);
            PutBig(entries, 1, 4);
            count++;
        }
    PutBig(stsc, count, 4);
    PutBig(stsz, track.constantSize, 4);
    PutBig(stsz, track.samples, 4);
    stsz.reserve(stsz.size() + 4 * track.sizes.size());
    for (const uint32_t size : track.sizes)
        PutBig(stsz, size, 4);
    // 64-bit offsets where any needs them, or where the tables are meant to be large.
    const bool large =
        track.chunkOffsets.size() > 100000 || (!track.chunkOffsets.empty() && track.chunkOffsets.back() > UINT32_MAX);
    PutBig(offsets, track.chunkOffsets.size(), 4);
    offsets.reserve(offsets.size() + 8 * track.chunkOffsets.size());
    for (const uint64_t offset : track.chunkOffsets)
        PutBig(offsets, offset, large ? 8 : 4);
    std::string stsd;
    PutBig(stsd, 1, 4);
    return IsoBox("stbl", IsoFullBox("stsd", 0, stsd + track.sampleEntry) + IsoFullBox("stts", 0, stts) +
                              IsoFullBox("stsc", 0, stsc + entries) + IsoFullBox("stsz", 0, stsz) +
                              IsoFullBox(large ? "co64" : "stco", 0, offsets));
}

std::string MovTrak(const MovTrack &track, uint32_t timescale, uint32_t duration)
{
    std::string tkhd(8, '\0'), mdhd(8, '\0'), hdlr(4, '\0');
    PutBig(tkhd, track.id, 4);
    PutBig(tkhd, 0, 4);
    PutBig(tkhd, static_cast<uint64_t>(track.samples) * duration, 4);
    tkhd.append(16, '\0');
    for (const uint32_t value : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u})
        PutBig(tkhd, value, 4);
    PutBig(tkhd, track.video ? 720u << 16 : 0, 4);
    PutBig(tkhd, track.video ? 480u << 16 : 0, 4);
    PutBig(mdhd, timescale, 4);
    PutBig(mdhd, static_cast<uint64_t>(track.samples) * duration, 4);
    PutBig(mdhd, 0, 4);
    hdlr += track.video ? "vide" : "soun";
    hdlr.append(13, '\0');
    std::string dref;
    PutBig(dref, 1, 4);
    const std::string media =
        track.video ? IsoFullBox("vmhd", 1, std::string(8, '\0')) : IsoFullBox("smhd", 0, std::string(4, '\0'));
    const std::string minf =
        IsoBox("minf", media + IsoBox("dinf", IsoFullBox("dref", 0, dref + IsoFullBox("url ", 1, ""))) +
                           MovSampleTables(track, duration));
    return IsoBox("trak", IsoFullBox("tkhd", 3, tkhd) +
                              IsoBox("mdia", IsoFullBox("mdhd", 0, mdhd) + IsoFullBox("hdlr", 0, hdlr) + minf));
}

// A visual sample entry of this format, 720x480, with boxes after its fields.
std::string VisualSampleEntry(const char *format, const std::string &boxes)
{
    std::string fields(6, '\0');
    PutBig(fields, 1, 2);
    fields.append(16, '\0');
    PutBig(fields, 720, 2);
    PutBig(fields, 480, 2);
    PutBig(fields, 0x00480000, 4);
    PutBig(fields, 0x00480000, 4);
    PutBig(fields, 0, 4);
    PutBig(fields, 1, 2);
    fields.append(32, '\0');
    PutBig(fields, 24, 2);
    PutBig(fields, 0xFFFF, 2);
    return IsoBox(format, fields + boxes);
}

// QuickTime's 16-bit little-endian PCM, stereo at 48 kHz.
std::string PcmSampleEntry()
{
    std::string fields(6, '\0');
    PutBig(fields, 1, 2);
    fields.append(8, '\0');
    PutBig(fields, 2, 2);
    PutBig(fields, 16, 2);
    PutBig(fields, 0, 4);
    PutBig(fields, 48000u << 16, 4);
    return IsoBox("sowt", fields);
}

// An mp4v entry whose esds names MPEG-2 video (Main profile, 0x61).
std::string Mpeg2Mp4vEntry()
{
    const std::string config = std::string("\x04\x0D\x61\x11", 4) + std::string(11, '\0');
    const std::string es = std::string("\x03", 1) + static_cast<char>(3 + config.size() + 3) +
                           std::string("\x00\x01\x00", 3) + config + std::string("\x06\x01\x02", 3);
    return VisualSampleEntry("mp4v", IsoFullBox("esds", 0, es));
}

// Writes a MOV or MP4 file: an ftyp, an mdat of interleaved chunks, a video
// chunk of videoPerChunk samples and then the audio of its time, and the
// moov after them, as ffmpeg writes it. sample(i) gives the video's sample
// i, audio(first, frames) the PCM from sample frame first.
void WriteMov(const fs::path &path, bool mp4, int64_t pictures, int videoPerChunk, int64_t audioPerPicture,
              const std::function<const std::string &(int64_t)> &sample, bool audioSampleSizes)
{
    MovTrack video{1, true, mp4 ? Mpeg2Mp4vEntry() : VisualSampleEntry("m2v1", ""), 0, {}, 0, {}, {}};
    MovTrack audio{2, false, PcmSampleEntry(), audioSampleSizes ? 0u : 4u, {}, 0, {}, {}};
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string ftyp = mp4 ? IsoBox("ftyp", std::string("isom\0\0\2\0isomiso2mp41", 20))
                                 : IsoBox("ftyp", std::string("qt  \0\0\2\0qt  ", 12));
    out << ftyp;
    std::string mdatHeader;
    PutBig(mdatHeader, 1, 4);
    mdatHeader += "mdat";
    PutBig(mdatHeader, 0, 8);  // its size, once known
    out << mdatHeader;
    uint64_t at = ftyp.size() + mdatHeader.size();
    for (int64_t picture = 0; picture < pictures;) {
        const int count = static_cast<int>(std::min<int64_t>(videoPerChunk, pictures - picture));
        video.chunkOffsets.push_back(at);
        video.chunkSamples.push_back(count);
        for (int i = 0; i < count; i++) {
            const std::string &bytes = sample(picture + i);
            video.sizes.push_back(static_cast<uint32_t>(bytes.size()));
            out << bytes;
            at += bytes.size();
        }
        const std::string pcm = SinePcm(picture * audioPerPicture, count * audioPerPicture);
        audio.chunkOffsets.push_back(at);
        audio.chunkSamples.push_back(audioSampleSizes ? 1 : static_cast<uint32_t>(pcm.size() / 4));
        if (audioSampleSizes)
            audio.sizes.push_back(static_cast<uint32_t>(pcm.size()));
        out << pcm;
        at += pcm.size();
        picture += count;
    }
    video.samples = pictures;
    audio.samples = audioSampleSizes ? static_cast<int64_t>(audio.sizes.size()) : pictures * audioPerPicture;
    out.seekp(static_cast<std::streamoff>(ftyp.size() + 8));
    std::string size;
    PutBig(size, at - ftyp.size(), 8);
    out << size;
    out.seekp(0, std::ios::end);
    std::string mvhd(8, '\0');
    PutBig(mvhd, 24000, 4);
    PutBig(mvhd, static_cast<uint64_t>(pictures) * 1001, 4);
    PutBig(mvhd, 0x10000, 4);
    PutBig(mvhd, 0x100, 2);
    mvhd.append(10, '\0');
    for (const uint32_t value : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u})
        PutBig(mvhd, value, 4);
    mvhd.append(24, '\0');
    PutBig(mvhd, 3, 4);
    out << IsoBox("moov", IsoFullBox("mvhd", 0, mvhd) + MovTrak(video, 24000, 1001) +
                              MovTrak(audio, 48000, audioSampleSizes ? 2002 : 1));
}

// MXF: KLVs with 4-byte BER lengths (ffmpeg's), of the generic container
// (MPEG-ES frame-wrapped and PCM) or of D-10 content packages, filled to a
// KAG of 512 after each edit unit.
std::string MxfLabel(std::initializer_list<uint8_t> rest)
{
    std::string label("\x06\x0E\x2B\x34", 4);
    for (const uint8_t byte : rest)
        label.push_back(static_cast<char>(byte));
    return label;
}

std::string MxfKlv(const std::string &key, const std::string &value)
{
    std::string klv = key;
    klv.push_back('\x83');
    PutBig(klv, value.size(), 3);
    return klv + value;
}

std::string MxfTag(uint16_t tag, const std::string &value)
{
    std::string out;
    PutBig(out, tag, 2);
    PutBig(out, value.size(), 2);
    return out + value;
}

std::string MxfWord(uint32_t value)
{
    std::string out;
    PutBig(out, value, 4);
    return out;
}

// A fill item from at up to the next multiple of 512 (at least its key and length).
std::string MxfFillTo(uint64_t at)
{
    uint64_t size = (512 - (at + 20) % 512) % 512;
    return MxfKlv(MxfLabel({0x01, 0x01, 0x01, 0x02, 0x03, 0x01, 0x02, 0x10, 0x01, 0x00, 0x00, 0x00}),
                  std::string(size, '\0'));
}

// Writes an OP1a MXF file of pictures edit units: the header partition with
// its metadata (a video and a sound track, an MPEG descriptor linked to the
// video's), a body partition, each edit unit's elements, the footer.
void WriteMxf(const fs::path &path, bool d10, int64_t pictures, int64_t audioPerPicture,
              const std::function<const std::string &(int64_t)> &picture)
{
    const uint32_t videoNumber = d10 ? 0x05010101 : 0x15010501, soundNumber = d10 ? 0x06010110 : 0x16010101;
    const std::string container =
        d10 ? MxfLabel({0x04, 0x01, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, 0x02, 0x01, 0x01, 0x01})
            : MxfLabel({0x04, 0x01, 0x01, 0x02, 0x0D, 0x01, 0x03, 0x01, 0x02, 0x04, 0x60, 0x01});
    const auto partition = [&](uint8_t kind) {
        std::string fixed = std::string("\x00\x01\x00\x03", 4) + MxfWord(512) + std::string(56, '\0') +
                            MxfLabel({0x04, 0x01, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x01, 0x09, 0x00});
        return MxfKlv(MxfLabel({0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, kind, 0x04, 0x00}),
                      fixed + MxfWord(1) + MxfWord(16) + container);
    };
    const auto set = [](uint8_t kind, const std::string &fields) {
        return MxfKlv(MxfLabel({0x02, 0x53, 0x01, 0x01, 0x0D, 0x01, 0x01, 0x01, 0x01, 0x01, kind, 0x00}),
                      MxfTag(0x3C0A, std::string(16, '\x11')) + fields);
    };
    const auto track = [&](uint32_t id, uint32_t number) {
        return set(0x3B, MxfTag(0x4801, MxfWord(id)) + MxfTag(0x4804, MxfWord(number)));
    };
    const std::string coding = d10 ? MxfLabel({0x04, 0x01, 0x01, 0x01, 0x04, 0x01, 0x02, 0x02, 0x01, 0x02, 0x01, 0x01})
                                   : MxfLabel({0x04, 0x01, 0x01, 0x03, 0x04, 0x01, 0x02, 0x02, 0x01, 0x01, 0x11, 0x00});
    std::string head = partition(0x02) +
                       MxfKlv(MxfLabel({0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x05, 0x01, 0x00}),
                              MxfWord(0) + MxfWord(18)) +
                       track(2, videoNumber) + track(3, soundNumber) +
                       set(0x51, MxfTag(0x3006, MxfWord(2)) + MxfTag(0x3201, coding));
    head += MxfFillTo(head.size());
    head += partition(0x03);
    head += MxfFillTo(head.size());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << head;
    uint64_t at = head.size();
    const auto essenceKey = [](uint32_t number) {
        return MxfLabel({0x01, 0x02, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01}) + MxfWord(number);
    };
    const std::string videoKey = essenceKey(videoNumber), soundKey = essenceKey(soundNumber);
    const std::string system = MxfKlv(
        MxfLabel({0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, 0x04, 0x01, 0x01, 0x00}), std::string(57, '\0'));
    for (int64_t i = 0; i < pictures; i++) {
        const std::string pcm = SinePcm(i * audioPerPicture, audioPerPicture);
        std::string sound = pcm;
        if (d10) {
            // AES3 of 8 channels, 4 bytes a sample: the two channels' 16 bits in each.
            sound = std::string(4, '\0');
            for (size_t s = 0; s + 4 <= pcm.size(); s += 4)
                for (int channel = 0; channel < 8; channel++)
                    sound += channel < 2 ? std::string(1, '\0') + pcm.substr(s + 2 * channel, 2) + '\0'
                                         : std::string(4, '\0');
        }
        std::string unit = (d10 ? system : "") + MxfKlv(videoKey, picture(i)) + MxfKlv(soundKey, sound);
        unit += MxfFillTo(at + unit.size());
        out << unit;
        at += unit.size();
    }
    out << partition(0x04);
}

// A picture of an IMX 50 stream's size, 250,000 bytes (50 Mbit/s at 25
// frames a second): the clip's picture and bytes with no zero in them, so no
// start code.
std::string ImxPicture(const std::string &picture)
{
    constexpr size_t IMX_PICTURE_BYTES = 250000;
    std::string padded = picture.substr(0, IMX_PICTURE_BYTES);
    std::mt19937 random(static_cast<unsigned>(picture.size()));
    while (padded.size() < IMX_PICTURE_BYTES)
        padded.push_back(static_cast<char>(1 + random() % 255));
    return padded;
}

// Peak memory and speed of the survey on a MOV with PCM audio, an MXF at a
// DVD's rate and an IMX 50 file (D-10) of a disc title's size; and on a long
// MP4 of tiny samples, whose sample tables are larger than the survey's
// bound on memory.
void ContainerRows(const Options &options, const fs::path &samples)
{
    const std::string ffmpeg = FindOnPath("ffmpeg");
    const std::optional<SurveySources> clip = MakeDvdRateClip(options.dir, ffmpeg, options.dvdRateSeconds);
    const std::string label = clip ? "DVD rate" : "test sample";
    const std::vector<std::string> clipPictures =
        SplitPictures(ReadFileBytes(clip ? clip->es : samples / "pulldown.m2v"));
    if (clipPictures.empty()) {
        std::fprintf(stderr, "ravlo-bench: no pictures in the clip for the container rows\n");
        gCommandFailed = true;
        return;
    }
    uint64_t clipBytes = 0;
    for (const std::string &picture : clipPictures)
        clipBytes += picture.size();
    // Repeated to the size wanted, the clip's own time stamps aside.
    const auto repeats = [&](uint64_t bytesPerPicture) {
        return static_cast<int64_t>(options.containerBytes / bytesPerPicture);
    };
    const auto clipPicture = [&](int64_t i) -> const std::string & { return clipPictures[i % clipPictures.size()]; };
    std::vector<std::string> imxFrames;
    for (const std::string &picture : clipPictures)
        imxFrames.push_back(ImxPicture(picture));
    const auto imxPicture = [&](int64_t i) -> const std::string & { return imxFrames[i % imxFrames.size()]; };
    const int64_t clipAverage = static_cast<int64_t>(clipBytes / clipPictures.size());
    // PCM at 48 kHz: 2,002 sample frames a picture at 23.976 Hz, 1,920 at 25.
    const int64_t movPictures = repeats(clipAverage + 2002 * 4), mxfPictures = repeats(clipAverage + 2002 * 4 + 60);
    const int64_t imxPictures = repeats(250000 + 1920 * 32 + 200);
    const std::string tag = std::to_string(options.containerBytes / 1000000) + "mb-" + (clip ? "dvd" : "sample");
    struct File {
        std::string name;
        fs::path path;
        std::function<void(const fs::path &)> write;
        int64_t pictures;
    };
    // A sequence header, then minimal pictures: 8 bytes of video a sample.
    const std::string minimal("\0\0\1\0\0\x08\0\0", 8);
    const std::string first = std::string("\0\0\1\xB3\x2D\x01\xE0\x24\xFF\xFF\xE0\x00", 12) + minimal;
    const File files[] = {
        {"MOV with PCM audio, " + label, options.dir / ("survey-" + tag + ".mov"),
         [&](const fs::path &path) { WriteMov(path, false, movPictures, 12, 2002, clipPicture, false); }, movPictures},
        {"MXF with PCM audio, " + label, options.dir / ("survey-" + tag + ".mxf"),
         [&](const fs::path &path) { WriteMxf(path, false, mxfPictures, 2002, clipPicture); }, mxfPictures},
        {"IMX 50 (MXF D-10), " + label + " pictures filled", options.dir / ("survey-imx-" + tag + ".mxf"),
         [&](const fs::path &path) { WriteMxf(path, true, imxPictures, 1920, imxPicture); }, imxPictures},
        {"MP4 of " + std::to_string(options.longMp4Pictures) + " tiny samples and as many of audio",
         options.dir / ("survey-long-" + std::to_string(options.longMp4Pictures) + ".mp4"),
         [&](const fs::path &path) {
             WriteMov(
                 path, true, options.longMp4Pictures, 1, 1,
                 [&](int64_t i) -> const std::string & { return i == 0 ? first : minimal; }, true);
         },
         options.longMp4Pictures},
    };
    std::printf(
        "\nThe survey through the MOV and MXF demuxers, files written by the bench, median of %d rounds in "
        "turning order (page cache); ravlo-check --survey and cat as whole processes, as many rounds:\n\n| "
        "file | size | bytes per picture | 1 MiB read loop | survey | read loop / survey | ravlo-check --survey "
        "| cat | ravlo-check / cat | its peak memory |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n",
        options.rounds);
    for (const File &file : files) {
        // A file of the same name from an earlier run has the same bytes.
        if (!fs::exists(file.path)) {
            const fs::path part = file.path.string() + ".part";
            file.write(part);
            fs::rename(part, file.path);
        }
        static SurveyFigures figures;
        MeasureSurvey(file.path, options, figures);
        const SurveyRecord &survey = figures.survey;
        if (survey.counts.pictures != file.pictures) {
            std::fprintf(stderr, "ravlo-bench: %s: %lld pictures surveyed, %lld written\n", file.path.c_str(),
                         static_cast<long long>(survey.counts.pictures), static_cast<long long>(file.pictures));
            gCommandFailed = true;
        }
        const uint64_t bytes = fs::file_size(file.path);
        const double mb = bytes / 1e6;
        std::printf("| %s (%s, %s pictures) | %.1f MB | %s | %s (%.1f GB/s) | %s (%.1f GB/s) | %.2f | %s | %s | %.2f | "
                    "%ld KiB |\n",
                    file.name.c_str(), SurveyMethodName(survey.method), std::to_string(survey.counts.pictures).c_str(),
                    mb, survey.counts.pictures ? std::to_string(bytes / survey.counts.pictures).c_str() : "-",
                    FormatTime(figures.read).c_str(), mb / 1e3 / figures.read, FormatTime(figures.surveyed).c_str(),
                    mb / 1e3 / figures.surveyed, figures.read / figures.surveyed, FormatTime(figures.tool).c_str(),
                    FormatTime(figures.cat).c_str(), figures.tool / figures.cat, figures.peakKiB);
    }
}

// The check's cost per call on a 16 KiB file, against the least any reader
// of it pays: open, one read, close.
void SmallFileRow(const Options &options, const fs::path &path)
{
    const std::string file = path.string();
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

// The CPUs this process may run on: the tool's most useful -j.
int AffinityCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// "0.720 s (0.680–0.800)": the median and the range of the rounds, in
// seconds; without a unit, a ratio to two places.
std::string FormatSpread(const std::vector<double> &values, bool seconds = true)
{
    char text[64];
    const int digits = seconds ? 3 : 2;
    std::snprintf(text, sizeof text, "%.*f%s (%.*f–%.*f)", digits, Median(values), seconds ? " s" : "", digits,
                  *std::min_element(values.begin(), values.end()), digits,
                  *std::max_element(values.begin(), values.end()));
    return text;
}

// A program that reads every file of an archive, at a number of jobs.
struct ArchiveReader {
    std::string name;
    std::function<std::vector<std::string>(const fs::path &archive, int jobs)> command;
    std::vector<int> statuses;  // of a run that did its work
};

struct Runs {
    std::vector<double> seconds, cpuSeconds;
};

// ravlo-check -r, ripgrep (which reads every byte) and find | xargs cat over
// two archives of small files in folders of a thousand, one that the check
// decides early on and one it reads to the end, at 1, 2, 4 and 8 jobs and the
// CPU count. In each round every archive
// and job count comes once, in an order shuffled from round to round, and
// the three programs one after the other in an order that turns: noise of
// the machine falls on all of them alike, and on each pair compared.
void ArchiveRows(const Options &options, const fs::path &samples)
{
    const std::string head = SampleHead(samples / "pulldown.m2v");
    const fs::path headArchive = PrepareFolder(options.dir / ("archive-" + std::to_string(options.archiveFiles)),
                                               options.archiveFiles, 1000, [&](int) { return head; });
    const fs::path randomArchive =
        PrepareFolder(options.dir / ("archive-random-" + std::to_string(options.archiveFiles)), options.archiveFiles,
                      1000, RandomSmallFile);
    SmallFileRow(options, headArchive / "0" / "0");
    const std::vector<std::pair<std::string, fs::path>> archives = {{"MPEG-2 head", headArchive},
                                                                    {"random bytes", randomArchive}};
    const int cpus = AffinityCpus();
    std::vector<int> jobCounts = {1, 2, 4, 8, cpus};
    std::sort(jobCounts.begin(), jobCounts.end());
    jobCounts.erase(std::unique(jobCounts.begin(), jobCounts.end()), jobCounts.end());

    const std::string rg = FindOnPath("rg");
    enum { TOOL, RIPGREP, CAT };
    const std::vector<ArchiveReader> readers = {
        {"ravlo-check -r",
         [](const fs::path &archive, int jobs) {
             return std::vector<std::string>{RAVLO_CHECK_TOOL, "--no-progress", "-j", std::to_string(jobs), "-r",
                                             archive.string()};
         },
         {0}},
        // No match (1) is a search done.
        {"rg",
         [&](const fs::path &archive, int jobs) {
             return std::vector<std::string>{rg,     "-j", std::to_string(jobs),        "-c",
                                             "-uuu", "-a", "(?-u)\\x00\\x00\\x01\\xB3", archive.string()};
         },
         {0, 1}},
        {"find | xargs cat",
         [](const fs::path &archive, int jobs) {
             return std::vector<std::string>{"/bin/sh",
                                             "-c",
                                             "find \"$1\" -type f -print0 | xargs -0 -P \"$2\" cat >/dev/null",
                                             "sh",
                                             archive.string(),
                                             std::to_string(jobs)};
         },
         {0}},
    };
    const auto present = [&](size_t reader) { return reader != RIPGREP || !rg.empty(); };

    // runs[archive][job count][reader]
    std::vector<std::vector<std::vector<Runs>>> runs(
        archives.size(), std::vector<std::vector<Runs>>(jobCounts.size(), std::vector<Runs>(readers.size())));
    std::vector<std::pair<size_t, size_t>> order;
    for (size_t archive = 0; archive < archives.size(); archive++) {
        RunProgram(readers[CAT].command(archives[archive].second, cpus));  // into the page cache
        for (size_t jobs = 0; jobs < jobCounts.size(); jobs++)
            order.push_back({archive, jobs});
    }
    for (int round = 0; round < options.archiveRounds; round++) {
        std::mt19937 shuffle(static_cast<unsigned>(round) + 1);
        std::shuffle(order.begin(), order.end(), shuffle);
        for (const auto &[archive, jobs] : order)
            for (size_t k = 0; k < readers.size(); k++) {
                const size_t reader = (k + round) % readers.size();
                if (!present(reader))
                    continue;
                const std::vector<std::string> command =
                    readers[reader].command(archives[archive].second, jobCounts[jobs]);
                const ProcessRun run = TimeProgram(command);
                const std::vector<int> &statuses = readers[reader].statuses;
                if (std::find(statuses.begin(), statuses.end(), run.status) == statuses.end()) {
                    std::fprintf(stderr, "ravlo-bench: failed (%d): %s -j %d on %s\n", run.status,
                                 readers[reader].name.c_str(), jobCounts[jobs], archives[archive].second.c_str());
                    gCommandFailed = true;
                }
                runs[archive][jobs][reader].seconds.push_back(run.seconds);
                runs[archive][jobs][reader].cpuSeconds.push_back(run.cpuSeconds);
            }
    }

    std::printf("\nReading %d files of 16 KiB in folders of 1,000 (page cache), median (least–most) of %d "
                "interleaved rounds; -j %d is the CPU count. rg is `rg -j N -c -uuu -a '(?-u)\\x00\\x00\\x01\\xB3'`, "
                "find | xargs cat is `find DIR -type f -print0 | xargs -0 -P N cat >/dev/null`; ravlo-check / rg is "
                "taken within each round; a step marked slower took longer in its fastest run than the fewer jobs "
                "in their slowest:\n\n| files | -j | ravlo-check -r | its CPU | rg | its CPU | find \\| xargs cat "
                "| ravlo-check / rg | ravlo-check / fewer jobs |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|\n",
                options.archiveFiles, options.archiveRounds, cpus);
    std::vector<std::string> slowerSteps;
    for (size_t archive = 0; archive < archives.size(); archive++)
        for (size_t jobs = 0; jobs < jobCounts.size(); jobs++) {
            const std::vector<Runs> &these = runs[archive][jobs];
            const std::vector<double> &tool = these[TOOL].seconds;
            std::string ratio = "-", step;
            if (!rg.empty()) {
                std::vector<double> ratios;
                for (size_t round = 0; round < tool.size(); round++)
                    ratios.push_back(tool[round] / these[RIPGREP].seconds[round]);
                ratio = FormatSpread(ratios, false);
            }
            if (jobs > 0) {
                const std::vector<double> &fewer = runs[archive][jobs - 1][TOOL].seconds;
                const bool slower =
                    *std::min_element(tool.begin(), tool.end()) > *std::max_element(fewer.begin(), fewer.end());
                char text[48];
                std::snprintf(text, sizeof text, "%.2f%s", Median(tool) / Median(fewer), slower ? " **slower**" : "");
                step = text;
                if (slower)
                    slowerSteps.push_back(archives[archive].first + ": -j " + std::to_string(jobCounts[jobs]) +
                                          " against -j " + std::to_string(jobCounts[jobs - 1]));
            }
            std::printf("| %s | %d | %s | %s | %s | %s | %s | %s | %s |\n", archives[archive].first.c_str(),
                        jobCounts[jobs], FormatSpread(tool).c_str(), FormatSpread(these[TOOL].cpuSeconds).c_str(),
                        rg.empty() ? "not installed" : FormatSpread(these[RIPGREP].seconds).c_str(),
                        rg.empty() ? "-" : FormatSpread(these[RIPGREP].cpuSeconds).c_str(),
                        FormatSpread(these[CAT].seconds).c_str(), ratio.c_str(), step.c_str());
        }
    std::string steps;
    for (const std::string &each : slowerSteps)
        steps += (steps.empty() ? "" : "; ") + each;
    std::printf("\nravlo-check slower with more jobs, beyond noise: %s\n", steps.empty() ? "never" : steps.c_str());

    std::printf("\nPeak memory of ravlo-check -r on the MPEG-2 heads, from a run of its own:\n\n| -j | ravlo-check | "
                "each of its workers |\n|---:|---:|---:|\n");
    for (const int jobs : jobCounts) {
        const Peaks peaks = PeaksOfRun(readers[TOOL].command(headArchive, jobs), options.dir / "gate");
        std::printf("| %d | %ld KiB | %s |\n", jobs, peaks.tool,
                    peaks.worker ? (std::to_string(peaks.worker) + " KiB").c_str() : "no workers");
    }
}

// The peak resident memory of a whole run, in KiB, from the process's own
// accounting, read until it ends (a process started from this one counts
// this one's pages in its rusage until its exec), and its wall time.
std::pair<long, double> PeakOfWholeRun(const std::vector<std::string> &command)
{
    const auto start = Clock::now();
    const pid_t pid = StartProgram(command);
    long peak = 0;
    const int status = WaitWithPeak(pid, peak);
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "ravlo-bench: failed: %s\n", command[0].c_str());
        gCommandFailed = true;
    }
    return {peak, std::chrono::duration<double>(Clock::now() - start).count()};
}

// ravlo-check -r on one folder of empty files, at 1 and 4 jobs, the CPU
// count and 256, and with --isolate: its names are held, not its records.
void FlatRows(const Options &options)
{
    const fs::path flat = PrepareFolder(options.dir / ("flat-" + std::to_string(options.flatFiles)), options.flatFiles,
                                        0, [](int) { return std::string(); });
    std::vector<std::vector<std::string>> runs;
    for (const int jobs : {1, 4, AffinityCpus(), 256})  // 256: the most -j takes
        runs.push_back({"-j", std::to_string(jobs)});
    runs.push_back({"--isolate", "-j", "4"});
    std::printf("\nravlo-check -r on one folder of %d empty files, peak resident memory of the tool's process "
                "(its workers' not counted), one run each:\n\n| options | peak memory | time |\n|---|---:|---:|\n",
                options.flatFiles);
    for (const std::vector<std::string> &run : runs) {
        std::vector<std::string> command = {RAVLO_CHECK_TOOL, "--no-progress"};
        command.insert(command.end(), run.begin(), run.end());
        command.insert(command.end(), {"-r", flat.string()});
        const auto [peak, seconds] = PeakOfWholeRun(command);
        std::string shown;
        for (const std::string &word : run)
            shown += (shown.empty() ? "" : " ") + word;
        std::printf("| %s | %.1f MiB | %s |\n", shown.c_str(), peak / 1024.0, FormatTime(seconds).c_str());
    }
}

// ravlo-check -r over a FUSE mount that adds 20 ms to each open and 10 ms to
// each read, at -j 1, 8 and 32: the latency of a network share.
void SlowRows(const Options &options, const fs::path &samples)
{
    const int files = options.slowFiles;
    if (access("/dev/fuse", F_OK) != 0) {
        std::printf("\n(No slow FUSE mount: this machine has no /dev/fuse.)\n");
        return;
    }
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

// The check in this process against the read loop, on large files and per
// call on a small one; whole processes against a plain C host and other
// tools; one process over a folder; and the check's cost per call on a file
// of 16 KiB.
void ExportRows(const Options &options, const fs::path &samples)
{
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

    const std::string head = SampleHead(samples / "pulldown.m2v");
    const fs::path batch = PrepareFolder(options.dir / ("batch-" + std::to_string(options.batchFiles)),
                                         options.batchFiles, 0, [&](int) { return head; });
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
}

}  // namespace

// Empties the page cache (root only): false when it cannot.
bool DropCaches()
{
    sync();
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "3\n";
    drop.flush();
    return static_cast<bool>(drop);
}

// ravlo-check --survey against cat from a cold cache, on the DVD-rate files
// the survey's rows made: the cache emptied before each run, the two in an
// order that turns.
void ColdRows(const Options &options)
{
    std::printf("\nFrom a cold cache (emptied before each run), median of %d rounds in turning order:\n\n| file | "
                "cat | ravlo-check --survey | ravlo-check / cat |\n|---|---:|---:|---:|\n",
                options.rounds);
    const std::string cat = FindOnPath("cat");
    for (const char *extension : {".vob", ".ts", ".m2v", ".mkv"}) {
        const fs::path path = options.dir / (std::string("survey-dvd-rate") + extension);
        if (!fs::exists(path)) {
            std::printf("| %s | not made: run --rows survey first | | |\n", path.filename().c_str());
            continue;
        }
        const std::string file = path.string();
        const std::vector<std::vector<std::string>> commands = {{cat, file},
                                                                {RAVLO_CHECK_TOOL, "--no-progress", "--survey", file}};
        std::vector<std::vector<double>> runs(commands.size());
        for (int round = 0; round < options.rounds; round++)
            for (size_t k = 0; k < commands.size(); k++) {
                const size_t which = (round + k) % commands.size();
                if (!DropCaches()) {
                    std::printf("| %s | the cache cannot be emptied (root only) | | |\n", path.filename().c_str());
                    return;
                }
                runs[which].push_back(Seconds([&] { RunChecked(commands[which]); }));
            }
        const std::vector<double> times = {Median(runs[0]), Median(runs[1])};
        std::printf("| %s | %s | %s | %.2f |\n", path.filename().c_str(), FormatTime(times[0]).c_str(),
                    FormatTime(times[1]).c_str(), times[1] / times[0]);
    }
}

int main(int argc, char **argv)
{
    // Each table shows as it is done, also when the output goes to a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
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
            options.archiveRounds = 2;
            options.slowFiles = 64;
            options.flatFiles = 20000;
            options.surveyPsBytes = 8ull * 1000 * 1000;
            options.surveyEsBytes = 8ull * 1000 * 1000;
            options.dvdRateSeconds = 1;
            options.timecodePictures = 100000;
            options.containerBytes = 8ull * 1000 * 1000;
            options.longMp4Pictures = 20000;
        } else if (arg == "--archive-rounds" && hasValue)
            options.archiveRounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--rows" && hasValue) {
            options.exportRows = options.archiveRows = options.slowRows = options.flatRows = options.surveyRows =
                options.timecodeRows = options.containerRows = options.coldRows = false;
            std::stringstream list(argv[++i]);
            for (std::string row; std::getline(list, row, ',');) {
                bool *selected = row == "export"       ? &options.exportRows
                                 : row == "archive"    ? &options.archiveRows
                                 : row == "slow"       ? &options.slowRows
                                 : row == "flat"       ? &options.flatRows
                                 : row == "survey"     ? &options.surveyRows
                                 : row == "timecodes"  ? &options.timecodeRows
                                 : row == "containers" ? &options.containerRows
                                 : row == "cold"       ? &options.coldRows
                                                       : nullptr;
                if (!selected)
                    return Usage();
                *selected = true;
            }
        } else
            return Usage();
    }
    fs::create_directories(options.dir);
    const fs::path samples = fs::path(RAVLO_SAMPLE_DIR);
    if (options.exportRows)
        ExportRows(options, samples);
    if (options.archiveRows)
        ArchiveRows(options, samples);
    if (options.slowRows)
        SlowRows(options, samples);
    if (options.flatRows)
        FlatRows(options);
    if (options.surveyRows)
        SurveyRows(options, samples);
    if (options.timecodeRows)
        TimecodeRows(options);
    if (options.containerRows)
        ContainerRows(options, samples);
    if (options.coldRows)
        ColdRows(options);
    return gCommandFailed ? 1 : 0;
}
