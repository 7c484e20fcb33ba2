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
// sample.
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
         timecodeRows = true;
    uint64_t surveyPsBytes = 1000ull * 1000 * 1000;
    uint64_t surveyEsBytes = 500ull * 1000 * 1000;
    int dvdRateSeconds = 4;  // of the DVD-rate clip that the survey's files repeat
    int64_t timecodePictures = 4000000;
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
               "                   [--rows export,archive,slow,flat,survey,timecodes] [--quick]\n"
               "Makes its large files in DIR (default: the temporary directory) and keeps them.\n"
               "--rows runs only the groups named (default: all): the check in this process and whole\n"
               "processes on single files; ravlo-check -r, rg and find | xargs cat over two archives of\n"
               "small files; ravlo-check -r on a FUSE mount that adds 20 ms to each open and 10 ms to\n"
               "each read (python3-fusepy); ravlo-check's peak memory on a folder of a million empty files;\n"
               "the survey; --timecodes's memory.\n"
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
        } else if (arg == "--archive-rounds" && hasValue)
            options.archiveRounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--rows" && hasValue) {
            options.exportRows = options.archiveRows = options.slowRows = options.flatRows = options.surveyRows =
                options.timecodeRows = false;
            std::stringstream list(argv[++i]);
            for (std::string row; std::getline(list, row, ',');) {
                bool *selected = row == "export"      ? &options.exportRows
                                 : row == "archive"   ? &options.archiveRows
                                 : row == "slow"      ? &options.slowRows
                                 : row == "flat"      ? &options.flatRows
                                 : row == "survey"    ? &options.surveyRows
                                 : row == "timecodes" ? &options.timecodeRows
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
    return gCommandFailed ? 1 : 0;
}
