// Bad input and repeated use: every call returns a defined result, closes its
// file and leaves nothing behind for the next call.
#include "bitstream.h"
#include "check.h"
#include "fixture.h"
#include "ravlo.h"
#include "reader_fixture.h"
#include "survey.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

void ExpectMinusOneAndClosed(const char *path, const std::string &label)
{
    const int openBefore = OpenFileCount();
    EXPECT_EQ(CheckMpegVideoFormat(path), -1) << label;
    EXPECT_EQ(OpenFileCount(), openBefore) << label;
}

TEST(Fault, PathsThatGiveNoDataGiveMinusOne)
{
    const std::string directory = fs::temp_directory_path().string();
    const std::string missing = (fs::temp_directory_path() / "ravlo-no-such-file.m2v").string();
    const std::string tooLong(40000, 'a');
    ExpectMinusOneAndClosed(nullptr, "null path");
    ExpectMinusOneAndClosed("", "empty path");
    ExpectMinusOneAndClosed(directory.c_str(), "directory");
    ExpectMinusOneAndClosed(missing.c_str(), "missing file");
    ExpectMinusOneAndClosed(tooLong.c_str(), "path longer than the system allows");
#ifdef __linux__
    // Opens, but reading it from offset 0 fails.
    ExpectMinusOneAndClosed("/proc/self/mem", "file that cannot be read");
#endif
}

// Devices that never end or never answer: refused before any read.
TEST(Fault, CharacterDevicesGiveMinusOne)
{
#ifdef _WIN32
    for (const char *device : {"CON", "COM1", "AUX", "NUL", "\\\\.\\NUL"})
        ExpectMinusOneAndClosed(device, device);
#else
    for (const char *device : {"/dev/zero", "/dev/urandom", "/dev/null", "/dev/tty", "/dev/ttyS0"})
        if (fs::exists(device))
            ExpectMinusOneAndClosed(device, device);
    // A terminal nobody types into, as a serial line with nothing attached.
    int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const std::string name = ptsname(terminal);
    ExpectMinusOneAndClosed(name.c_str(), "pseudo-terminal " + name);
    close(terminal);
#endif
}

TEST(Fault, RepeatedCallsGiveSameResultAndLeakNoFiles)
{
    TempFile file(PulldownStream());
    const int openBefore = OpenFileCount();
    for (int i = 0; i < 10000; i++)
        ASSERT_EQ(CheckMpegVideoFormat(file.path()), 1) << "call " << i;
    EXPECT_EQ(OpenFileCount(), openBefore);
}

TEST(Fault, EachCallIsUnaffectedByTheOneBefore)
{
    TempFile pulldown(PulldownStream());
    TempFile interlaced(Concat({SequenceHeader(), OtherExtension(1), PictureCodingExtension(false, false)}));
    TempFile mpeg1(Concat({SequenceHeader(), PictureHeaders()}));
    TempFile empty({});
    TempFile longNoHeader(Filler(BITSTREAM_BUFFER_SIZE + 5));
    const std::pair<const TempFile *, int> calls[] = {
        {&pulldown, 1}, {&empty, -1},   {&pulldown, 1},   {&interlaced, 0}, {&pulldown, 1}, {&longNoHeader, -1},
        {&mpeg1, 0},    {&pulldown, 1}, {&interlaced, 0}, {&mpeg1, 0},      {&empty, -1},   {&interlaced, 0},
    };
    for (const auto &[file, expected] : calls)
        EXPECT_EQ(CheckMpegVideoFormat(file->path()), expected) << file->path();
    EXPECT_EQ(CheckMpegVideoFormat("/nonexistent/ravlo/sample.m2v"), -1);
    EXPECT_EQ(CheckMpegVideoFormat(pulldown.path()), 1);
}

bool DescriptorIsOpen(int fd)
{
#ifdef _WIN32
    return _get_osfhandle(fd) != -1;
#else
    return fcntl(fd, F_GETFD) != -1;
#endif
}

// A pipe holding data, its writer gone, as standard input may be; its
// reading end as a stream.
std::FILE *PipeStream(const Bytes &data)
{
    int ends[2];
#ifdef _WIN32
    if (_pipe(ends, 65536, _O_BINARY) != 0)
        return nullptr;
    _write(ends[1], data.data(), static_cast<unsigned>(data.size()));
    _close(ends[1]);
    return _fdopen(ends[0], "rb");
#else
    if (pipe(ends) != 0)
        return nullptr;
    WriteAll(ends[1], data);
    close(ends[1]);
    return fdopen(ends[0], "rb");
#endif
}

// Checks the stream as the source, and expects it closed afterwards.
void ExpectCheckedAndClosed(std::FILE *stream, int expected, const std::string &label)
{
    ASSERT_NE(stream, nullptr) << label;
    const int fd = fileno(stream);
    BitstreamSource source{};
    source.stream = stream;
    EXPECT_EQ(CheckMpegVideoSource(TestReader(), source, nullptr), expected) << label;
    EXPECT_FALSE(DescriptorIsOpen(fd)) << label << ": left open";
}

// Every way a check ends closes what it read: a stream source (standard
// input; on Windows every file is read through one) when the check returns,
// and a file, so that it can then be removed (on Windows, not while open).
TEST(Fault, FilesAndStreamsAreClosedWhenTheCheckReturns)
{
    const std::pair<Bytes, int> contents[] = {
        {PulldownStream(), 1},
        {Concat({SequenceHeader(), PictureHeaders()}), 0},
        {Filler(100), -1},
        {{}, -1},
    };
    for (const auto &[data, expected] : contents) {
        const std::string label = std::to_string(data.size()) + " bytes giving " + std::to_string(expected);
        ExpectCheckedAndClosed(PipeStream(data), expected, "a pipe of " + label);
        TempFile file(data);
        ExpectCheckedAndClosed(std::fopen(file.path(), "rb"), expected, "a file's stream of " + label);
        EXPECT_EQ(CheckMpegVideoFormat(file.path()), expected) << "a file of " << label;
        std::error_code error;
        EXPECT_TRUE(fs::remove(file.path(), error)) << "a file of " << label << ": " << error.message();
    }
    // Refused unread, as a character device is.
#ifdef _WIN32
    ExpectCheckedAndClosed(std::fopen("NUL", "rb"), -1, "a stream on NUL");
#else
    ExpectCheckedAndClosed(std::fopen("/dev/null", "rb"), -1, "a stream on /dev/null");
#endif
}

// Threads with a reader each check at once, every one getting its file's
// answer and evidence: nothing of a check lives outside its reader.
TEST(Fault, ThreadsWithReadersOfTheirOwnCheckAtOnce)
{
    TempFile pulldown(Concat({Filler(3 * BITSTREAM_BUFFER_SIZE), PulldownStream()}));
    TempFile interlaced(Concat({SequenceHeader(), OtherExtension(1), PictureCodingExtension(false, false)}));
    TempFile noHeader(Filler(BITSTREAM_BUFFER_SIZE + 17));
    const struct {
        const TempFile *file;
        int expected;
        int32_t ending;
    } files[] = {{&pulldown, 1, CHECK_REPEATED_FIELD},
                 {&interlaced, 0, CHECK_INTERLACED_PICTURE},
                 {&noHeader, -1, CHECK_NO_SEQUENCE_HEADER}};
    const int openBefore = OpenFileCount();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            const std::unique_ptr<Bitstream> reader = std::make_unique<Bitstream>();
            for (int i = 0; i < 60; i++) {
                const auto &f = files[(t + i) % 3];
                BitstreamSource source{};
                source.path = f.file->path();
                CheckEvidence evidence;
                if (CheckMpegVideoSource(reader.get(), source, &evidence) != f.expected || evidence.ending != f.ending)
                    wrong++;
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(OpenFileCount(), openBefore);
}

// Threads that call at once, as a host must not: each overlapping call gets
// -1 and the others their file's result; no file is left open.
TEST(Fault, OverlappingCallsGiveMinusOneOrTheirResult)
{
    // Long enough that calls overlap often.
    TempFile pulldown(Concat({Filler(3 * BITSTREAM_BUFFER_SIZE), PulldownStream()}));
    TempFile interlaced(Concat({SequenceHeader(), OtherExtension(1), PictureCodingExtension(false, false)}));
    TempFile noHeader(Filler(BITSTREAM_BUFFER_SIZE + 17));
    const std::pair<const TempFile *, int> files[] = {{&pulldown, 1}, {&interlaced, 0}, {&noHeader, -1}};
    const int openBefore = OpenFileCount();
    std::atomic<int> wrong{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 150; i++) {
                const auto &[file, expected] = files[(t + i) % 3];
                const int result = CheckMpegVideoFormat(file->path());
                if (result != expected && result != -1)
                    wrong++;
                if (result == -1 && expected != -1)
                    refused++;
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(OpenFileCount(), openBefore);
    RecordProperty("overlapping_calls_refused", refused.load());
    for (const auto &[file, expected] : files)
        EXPECT_EQ(CheckMpegVideoFormat(file->path()), expected) << "after the threads";
}

#ifndef _WIN32
// A call that overlaps a running one gets -1 at once; the running one, still
// waiting for its data, then finishes with its file's result.
TEST(Fault, CallDuringRunningCallGivesMinusOneAndLeavesItAlone)
{
    Fifo fifo;
    TempFile pulldown(PulldownStream());
    int running = 99;
    std::thread first([&] { running = CheckMpegVideoFormat(fifo.path()); });
    // Opening the writing end returns once the running call has opened the
    // FIFO: it holds the reader from then on.
    int writer = open(fifo.path(), O_WRONLY);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(CheckMpegVideoFormat(pulldown.path()), -1);
    EXPECT_EQ(CheckMpegVideoFormat(nullptr), -1);
    WriteAll(writer, Concat({SequenceHeader(), OtherExtension(1), PictureCodingExtension(false, false)}));
    close(writer);
    first.join();
    EXPECT_EQ(running, 0);
    EXPECT_EQ(CheckMpegVideoFormat(pulldown.path()), 1) << "after the running call returned";
}

extern "C" void IgnoreSignal(int) {}

// A signal handler installed without SA_RESTART makes a waiting open or read
// fail with EINTR; the wait is taken up again, for the FIFO's writer and for
// the rest of its stream, and the stream read to its end.
TEST(Fault, WaitsInterruptedBySignalsAreRetried)
{
    struct sigaction action = {}, previous = {};
    action.sa_handler = IgnoreSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    // A reader that gives up early must fail the test, not end it.
    void (*previousPipe)(int) = signal(SIGPIPE, SIG_IGN);
    const pthread_t reader = pthread_self();
    const auto interrupt = [reader] {
        for (int i = 0; i < 5; i++) {
            usleep(20000);
            pthread_kill(reader, SIGUSR1);
        }
        usleep(20000);
    };
    for (const bool beforeWriter : {true, false}) {
        Fifo fifo;
        std::thread writer([&] {
            if (beforeWriter)
                interrupt();
            // Not blocking: a call that gave up must fail the test, not hang it.
            int fd = -1;
            for (int tries = 0; fd < 0 && tries < 500; tries++) {
                fd = open(fifo.path(), O_WRONLY | O_NONBLOCK);
                if (fd < 0)
                    usleep(10000);
            }
            if (fd < 0 || fcntl(fd, F_SETFL, 0) != 0)
                return;
            // The header and undecided pictures first; the pulldown picture
            // only after the reader has been interrupted while waiting for it.
            WriteAll(fd, Concat({SequenceHeader(), OtherExtension(1), PictureHeaders(),
                                 PictureCodingExtension(false, true)}));
            if (!beforeWriter)
                interrupt();
            WriteAll(fd, Concat({PictureHeaders(), PictureCodingExtension(true, true)}));
            close(fd);
        });
        const int result = CheckMpegVideoFormat(fifo.path());
        writer.join();
        EXPECT_EQ(result, 1) << (beforeWriter ? "interrupted waiting for the writer" : "interrupted waiting for data");
    }
    sigaction(SIGUSR1, &previous, nullptr);
    signal(SIGPIPE, previousPipe);
}

// A writer already waiting in its open when the call begins, that writes at
// once and goes: the call must take its data, however the two interleave. A
// call that lost it would wait for ever for another writer; after a second
// the test releases it and counts the loss.
TEST(Fault, FifoWriterWaitingBeforeTheCallLosesNothing)
{
    void (*previousPipe)(int) = signal(SIGPIPE, SIG_IGN);
    const Bytes stream = PulldownStream();
    int lost = 0, wrong = 0;
    for (int i = 0; i < 300; i++) {
        Fifo fifo;
        std::thread writer([&] {
            int fd = open(fifo.path(), O_WRONLY);
            if (fd >= 0) {
                WriteAll(fd, stream);
                close(fd);
            }
        });
        usleep(200);  // the writer is waiting in its open
        std::atomic<int> result{99};
        std::thread caller([&] { result = CheckMpegVideoFormat(fifo.path()); });
        lost += fifo.ReleasedAfter([&] { return result != 99; }, 1000);
        caller.join();
        writer.join();
        if (result != 1)
            wrong++;
    }
    signal(SIGPIPE, previousPipe);
    EXPECT_EQ(lost, 0) << "calls that waited for a second writer";
    EXPECT_EQ(wrong, 0) << "calls that did not give the stream's result";
}

// A call cancelled while it waits, for a FIFO's writer or for data, closes
// its file and frees the reader: the next call works.
TEST(Fault, CancelledCallReleasesTheReader)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's runtime fails its own checks when a cancelled thread unwinds; the test "
                    "runs in the plain builds";
#endif
    TempFile pulldown(PulldownStream());
    for (const bool waitForData : {false, true}) {
        Fifo fifo;
        const int openBefore = OpenFileCount();
        pthread_t caller;
        const char *path = fifo.path();
        ASSERT_EQ(pthread_create(
                      &caller, nullptr,
                      [](void *argument) -> void * {
                          CheckMpegVideoFormat(static_cast<const char *>(argument));
                          return nullptr;
                      },
                      const_cast<char *>(path)),
                  0);
        int writer = -1;
        if (waitForData) {
            // Returns once the call has opened the FIFO; the call then waits
            // in a read for the rest of the stream.
            writer = open(fifo.path(), O_WRONLY);
            ASSERT_GE(writer, 0);
            WriteAll(writer, SequenceHeader());
        }
        usleep(50000);
        ASSERT_EQ(pthread_cancel(caller), 0);
        void *status = nullptr;
        ASSERT_EQ(pthread_join(caller, &status), 0);
        EXPECT_EQ(status, PTHREAD_CANCELED) << (waitForData ? "waiting for data" : "waiting for a writer");
        if (writer >= 0)
            close(writer);
        EXPECT_EQ(OpenFileCount(), openBefore) << (waitForData ? "waiting for data" : "waiting for a writer");
        EXPECT_EQ(CheckMpegVideoFormat(pulldown.path()), 1)
            << "after a call cancelled waiting for " << (waitForData ? "data" : "a writer");
    }
}
#endif

#ifdef __linux__
long PeakResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}
#endif

TEST(Fault, SequenceHeaderPastFourGibibytes)
{
    SparseFile file(PAST_FOUR_GIB_SIZE, PulldownStream());
    if (!file.made())
        GTEST_SKIP() << "cannot make a 5 GiB sparse file here";
#ifdef __linux__
    // Touch the whole buffer once, so that any growth below is the check's.
    TempFile warmUp(Filler(BITSTREAM_BUFFER_SIZE + 1));
    CheckMpegVideoFormat(warmUp.path());
    const long peakBefore = PeakResidentKiB();
#endif
    EXPECT_EQ(CheckMpegVideoFormat(file.path()), 1);
#ifdef __linux__
    EXPECT_LT(PeakResidentKiB() - peakBefore, 1024) << "memory grew while reading 5 GiB";
#endif
}

}  // namespace
