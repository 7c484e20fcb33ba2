#include "run/jobs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;
#endif

namespace {

// Records waiting for the one before them, at most, per worker.
const size_t WINDOW_PER_JOB = 64;

// Paths handed to a worker at once, at most: as many as their messages fit
// in BATCH_BYTES, up to BATCH_PATHS. A batch that fits in the buffer of the
// worker's input is written without waiting, so the worker's answers never
// wait for the writer either.
const size_t BATCH_PATHS = 16;
const size_t BATCH_BYTES = 64 << 10;

// A worker that could not be started is tried again after a wait that
// doubles from the first to the last.
using Clock = std::chrono::steady_clock;
const Clock::duration FIRST_RETRY = std::chrono::milliseconds(50);
const Clock::duration LAST_RETRY = std::chrono::seconds(2);
#ifdef _WIN32
const DWORD PIPE_BUFFER = 256 << 10;
#endif

// Messages: a 32-bit length, then the bytes; strings inside likewise.
void PutString(std::string &message, const std::string &text)
{
    const uint32_t size = static_cast<uint32_t>(text.size());
    message.append(reinterpret_cast<const char *>(&size), sizeof size);
    message += text;
}

bool GetString(std::string_view message, size_t &at, std::string &text)
{
    uint32_t size;
    if (message.size() - at < sizeof size)
        return false;
    std::memcpy(&size, message.data() + at, sizeof size);
    at += sizeof size;
    if (message.size() - at < size)
        return false;
    text.assign(message.data() + at, size);
    at += size;
    return true;
}

void PutPath(std::string &message, const fs::path &path)
{
    const auto &native = path.native();
    PutString(message,
              std::string(reinterpret_cast<const char *>(native.data()), native.size() * sizeof(fs::path::value_type)));
}

bool GetPath(std::string_view message, size_t &at, fs::path &path)
{
    std::string bytes;
    if (!GetString(message, at, bytes) || bytes.size() % sizeof(fs::path::value_type))
        return false;
    fs::path::string_type native(bytes.size() / sizeof(fs::path::value_type), 0);
    std::memcpy(native.data(), bytes.data(), bytes.size());
    path = native;
    return true;
}

std::string EncodeTarget(const Target &target)
{
    std::string message;
    PutString(message, target.name);
    PutPath(message, target.path);
    PutString(message, std::to_string(target.dvdTitle) + " " + std::to_string(target.dvdTitleSet) + " " +
                           std::to_string(target.dvdTitleInSet));
    PutPath(message, target.timecodes);
    PutString(message, target.timecodesName);
    PutString(message, std::to_string(target.recording.size()) + (target.vdr ? " vdr" : ""));
    for (const RecordingFile &file : target.recording) {
        PutString(message, file.name);
        PutPath(message, file.path);
    }
    message += target.walked ? '1' : '0';
    return message;
}

bool DecodeTarget(const std::string &message, Target &target)
{
    size_t at = 0;
    std::string title, recording;
    if (!GetString(message, at, target.name) || !GetPath(message, at, target.path) || !GetString(message, at, title) ||
        !GetPath(message, at, target.timecodes) || !GetString(message, at, target.timecodesName) ||
        !GetString(message, at, recording))
        return false;
    // Each file takes more than a byte of the message: a count past that is not one.
    const unsigned long files = std::strtoul(recording.c_str(), nullptr, 10);
    if (files > message.size())
        return false;
    target.recording.resize(files);
    target.vdr = recording.find(" vdr") != std::string::npos;
    for (RecordingFile &file : target.recording)
        if (!GetString(message, at, file.name) || !GetPath(message, at, file.path))
            return false;
    if (at + 1 != message.size() ||
        std::sscanf(title.c_str(), "%d %d %d", &target.dvdTitle, &target.dvdTitleSet, &target.dvdTitleInSet) != 3)
        return false;
    target.walked = message[at] == '1';
    return true;
}

std::string EncodeRecord(const Record &record)
{
    std::string message;
    PutString(message, record.out);
    PutString(message, record.err);
    PutString(message, record.page);
    message += record.error ? '1' : '0';
    message += std::to_string(record.result);
    return message;
}

bool DecodeRecord(const std::string &message, Record &record)
{
    size_t at = 0;
    if (!GetString(message, at, record.out) || !GetString(message, at, record.err) ||
        !GetString(message, at, record.page) || at + 2 > message.size())
        return false;
    record.error = message[at] == '1';
    record.result = std::atoi(message.c_str() + at + 1);
    return true;
}

#ifdef _WIN32

using Handle = HANDLE;
const Handle NO_HANDLE = INVALID_HANDLE_VALUE;

// The bytes that have come, at most size: 0 at the end, -1 on an error.
long ReadSome(Handle from, char *data, size_t size)
{
    DWORD got = 0;
    if (!ReadFile(from, data, static_cast<DWORD>(size), &got, nullptr))
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    return static_cast<long>(got);
}

bool WriteBytes(Handle to, const char *data, size_t size)
{
    while (size > 0) {
        DWORD put = 0;
        if (!WriteFile(to, data, static_cast<DWORD>(size), &put, nullptr))
            return false;
        data += put;
        size -= put;
    }
    return true;
}

void CloseHandleOnce(Handle &handle)
{
    if (handle != NO_HANDLE)
        CloseHandle(handle);
    handle = NO_HANDLE;
}

// Windows' own threads and locks: the C++ runtime's would bring in winpthreads.
class Signal {
public:
    void WakeOne() { WakeConditionVariable(&condition_); }
    void WakeAll() { WakeAllConditionVariable(&condition_); }
    CONDITION_VARIABLE condition_ = CONDITION_VARIABLE_INIT;
};

class Lock {
public:
    void Acquire() { AcquireSRWLockExclusive(&lock_); }
    void Release() { ReleaseSRWLockExclusive(&lock_); }
    void Wait(Signal &signal) { SleepConditionVariableSRW(&signal.condition_, &lock_, INFINITE, 0); }
    void WaitUntil(Signal &signal, Clock::time_point until)
    {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left > 0)
            SleepConditionVariableSRW(&signal.condition_, &lock_, static_cast<DWORD>(left), 0);
    }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

class Thread {
public:
    explicit Thread(std::function<void()> body) : body_(std::move(body))
    {
        handle_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
        if (!handle_)
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
    }
    ~Thread()
    {
        WaitForSingleObject(handle_, INFINITE);
        CloseHandle(handle_);
    }
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;

private:
    static DWORD WINAPI Run(void *self)
    {
        static_cast<Thread *>(self)->body_();
        return 0;
    }

    std::function<void()> body_;
    HANDLE handle_;
};

// Workers are in a job that ends them when this process ends, however it
// ends; a console's Ctrl-C reaches them as well.
HANDLE WorkerJob()
{
    static HANDLE job = [] {
        HANDLE made = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (made)
            SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        return made;
    }();
    return job;
}

// Only one worker is made at a time: the ends it inherits are inheritable
// only while it is made, so that no worker holds another's pipe.
Lock gSpawnLock;

struct Worker {
    HANDLE process = nullptr;
    Handle toWorker = NO_HANDLE, fromWorker = NO_HANDLE;
};

// Starts a worker; 0, or the system's error code for why it could not be.
int StartWorker(Worker &worker)
{
    wchar_t self[32768];
    const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
    if (length == 0 || length == 32768)
        return static_cast<int>(length ? ERROR_FILENAME_EXCED_RANGE : GetLastError());
    std::wstring command = L"\"" + std::wstring(self, length) + L"\" --worker";
    HANDLE childIn, childOut;
    if (!CreatePipe(&childIn, &worker.toWorker, nullptr, PIPE_BUFFER))
        return static_cast<int>(GetLastError());
    if (!CreatePipe(&worker.fromWorker, &childOut, nullptr, PIPE_BUFFER)) {
        const int error = static_cast<int>(GetLastError());
        CloseHandle(childIn);
        CloseHandleOnce(worker.toWorker);
        return error;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    gSpawnLock.Acquire();
    SetHandleInformation(childIn, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(childOut, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    const bool made =
        CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    const int error = made ? 0 : static_cast<int>(GetLastError());
    CloseHandle(childIn);
    CloseHandle(childOut);
    gSpawnLock.Release();
    if (!made) {
        CloseHandleOnce(worker.toWorker);
        CloseHandleOnce(worker.fromWorker);
        return error;
    }
    // Not made suspended: were this process ended before the worker joins
    // the job, a suspended worker would wait for ever, where a running one
    // reads the end of its input and ends.
    if (WorkerJob())
        AssignProcessToJobObject(WorkerJob(), process.hProcess);
    CloseHandle(process.hThread);
    worker.process = process.hProcess;
    return 0;
}

void KillWorker(Worker &worker)
{
    TerminateProcess(worker.process, 1);
}

// Closes the worker's pipes, waits for it to end and says how it ended.
std::string EndWorker(Worker &worker)
{
    CloseHandleOnce(worker.toWorker);
    CloseHandleOnce(worker.fromWorker);
    WaitForSingleObject(worker.process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(worker.process, &code);
    CloseHandle(worker.process);
    worker.process = nullptr;
    char text[64];
    std::snprintf(text, sizeof text, "ended with exit code 0x%08lX", static_cast<unsigned long>(code));
    return text;
}

bool Running(const Worker &worker)
{
    return worker.process != nullptr;
}

Handle StandardInput()
{
    return GetStdHandle(STD_INPUT_HANDLE);
}

Handle StandardOutput()
{
    return GetStdHandle(STD_OUTPUT_HANDLE);
}

#else

using Handle = int;
const Handle NO_HANDLE = -1;

// The bytes that have come, at most size: 0 at the end, -1 on an error.
long ReadSome(Handle from, char *data, size_t size)
{
    ssize_t got;
    while ((got = read(from, data, size)) < 0 && errno == EINTR) {
    }
    return static_cast<long>(got);
}

// A worker's end is a socket, written without SIGPIPE: a worker that died
// is a record, not the end of the run.
bool WriteBytes(Handle to, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t put = send(to, data, size, MSG_NOSIGNAL);
        if (put < 0 && errno == ENOTSOCK)
            put = write(to, data, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return false;
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

void CloseHandleOnce(Handle &handle)
{
    if (handle != NO_HANDLE)
        close(handle);
    handle = NO_HANDLE;
}

class Signal {
public:
    void WakeOne() { condition_.notify_one(); }
    void WakeAll() { condition_.notify_all(); }
    std::condition_variable condition_;
};

class Lock {
public:
    void Acquire() { mutex_.lock(); }
    void Release() { mutex_.unlock(); }
    void Wait(Signal &signal)
    {
        std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
        signal.condition_.wait(held);
        held.release();
    }
    void WaitUntil(Signal &signal, Clock::time_point until)
    {
        std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
        signal.condition_.wait_until(held, until);
        held.release();
    }

private:
    std::mutex mutex_;
};

// The signals that end the run, and its workers with it.
const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// A thread that never takes the ending signals, so that their handler never
// runs in a thread while it starts a worker.
class Thread {
public:
    explicit Thread(std::function<void()> body)
    {
        sigset_t ending, previous;
        sigemptyset(&ending);
        for (const int signalNumber : ENDING_SIGNALS)
            sigaddset(&ending, signalNumber);
        pthread_sigmask(SIG_BLOCK, &ending, &previous);
        try {
            thread_ = std::thread(std::move(body));
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    ~Thread() { thread_.join(); }
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;

private:
    std::thread thread_;
};

// The workers alive, for a signal handler to end; whether it has begun to,
// and the workers being started meanwhile.
std::atomic<pid_t> gWorkerIds[MAX_JOBS];
std::atomic<bool> gEnding{false};
std::atomic<int> gStarting{0};

// SIGINT, SIGTERM or SIGHUP: the workers are killed and reaped, then the
// signal ends this process as it would have. No worker starts after it has
// begun (a thread whose worker it killed would start another), and those
// being started are waited for, so that every one is in gWorkerIds.
extern "C" void EndWorkersAndDie(int signalNumber)
{
    gEnding = true;
    while (gStarting > 0) {
        const timespec moment{0, 1000000};
        nanosleep(&moment, nullptr);
    }
    for (std::atomic<pid_t> &id : gWorkerIds) {
        const pid_t pid = id.exchange(0);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

void EndWorkersOnSignals()
{
    for (const int signalNumber : ENDING_SIGNALS) {
        struct sigaction action {
        }, previous{};
        sigaction(signalNumber, nullptr, &previous);
        if (previous.sa_handler == SIG_IGN)
            continue;  // as nohup asked
        action.sa_handler = EndWorkersAndDie;
        sigemptyset(&action.sa_mask);
        sigaction(signalNumber, &action, nullptr);
    }
}

struct Worker {
    pid_t pid = -1;
    Handle channel = NO_HANDLE;  // both ways
    size_t slot = 0;             // in gWorkerIds
};

// Descriptors a new worker must leave free, for the walk and for the paths
// checked here: under a low limit on open files the workers take no more.
const int SPARE_DESCRIPTORS = 4;

// Whether a new worker's descriptors (two while it starts, one after) leave
// SPARE_DESCRIPTORS free. They are counted, not tried by opening them, so
// that no open elsewhere fails meanwhile; a limit above 4,096 is far away.
bool DescriptorsToSpare()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > 4096)
        return true;
    int unused = 0;
    for (int descriptor = 0; descriptor < static_cast<int>(limit.rlim_cur); descriptor++)
        if (fcntl(descriptor, F_GETFD) < 0)
            unused++;
    return unused >= 2 + SPARE_DESCRIPTORS;
}

int SpawnWorker(Worker &worker)
{
    static std::atomic<size_t> nextSlot{0};
    int ends[2];
    if (!DescriptorsToSpare())
        return EMFILE;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return errno;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    // The worker takes every signal, which this thread does not.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    char name[] = "ravlo-check", mode[] = "--worker";
    char *arguments[] = {name, mode, nullptr};
    pid_t pid;
    const int failed = posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (failed) {
        close(ends[0]);
        return failed;
    }
    worker.pid = pid;
    worker.channel = ends[0];
    if (worker.slot == 0)
        worker.slot = nextSlot++ % MAX_JOBS + 1;
    gWorkerIds[worker.slot - 1] = pid;
    return 0;
}

// Starts a worker; 0, or the errno for why it could not be.
int StartWorker(Worker &worker)
{
    gStarting++;
    const int error = gEnding ? EINTR : SpawnWorker(worker);
    gStarting--;
    return error;
}

void KillWorker(Worker &worker)
{
    kill(worker.pid, SIGKILL);
}

std::string EndWorker(Worker &worker)
{
    CloseHandleOnce(worker.channel);
    int status = 0;
    while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
    }
    gWorkerIds[worker.slot - 1] = 0;
    worker.pid = -1;
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

bool Running(const Worker &worker)
{
    return worker.pid > 0;
}

Handle StandardInput()
{
    return 0;
}

Handle StandardOutput()
{
    return 1;
}

#endif

Handle ToWorker(const Worker &worker)
{
#ifdef _WIN32
    return worker.toWorker;
#else
    return worker.channel;
#endif
}

Handle FromWorker(const Worker &worker)
{
#ifdef _WIN32
    return worker.fromWorker;
#else
    return worker.channel;
#endif
}

bool SendMessage(Handle to, const std::string &payload)
{
    std::string message;
    PutString(message, payload);
    return WriteBytes(to, message.data(), message.size());
}

// Holds a lock for its lifetime, however that ends.
class Held {
public:
    explicit Held(Lock &lock) : lock_(lock) { lock_.Acquire(); }
    ~Held() { lock_.Release(); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

private:
    Lock &lock_;
};

// Lets a held lock go for its lifetime, and takes it again however that ends.
class Unheld {
public:
    explicit Unheld(Lock &lock) : lock_(lock) { lock_.Release(); }
    ~Unheld() { lock_.Acquire(); }
    Unheld(const Unheld &) = delete;
    Unheld &operator=(const Unheld &) = delete;

private:
    Lock &lock_;
};

// Messages as they come, read as many at a time as have come.
class MessageReader {
public:
    explicit MessageReader(Handle from = NO_HANDLE) : from_(from) {}

    bool Receive(std::string &payload)
    {
        for (;;) {
            size_t at = at_;
            if (GetString(std::string_view(buffer_.data(), end_), at, payload)) {
                at_ = at;
                return true;
            }
            // The unread part to the front, and room after it: the buffer
            // grows only for a longer message, so it is seldom cleared.
            std::memmove(buffer_.data(), buffer_.data() + at_, end_ - at_);
            end_ -= at_;
            at_ = 0;
            if (buffer_.size() - end_ < READ_BYTES)
                buffer_.resize(end_ + READ_BYTES);
            const long got = ReadSome(from_, buffer_.data() + end_, buffer_.size() - end_);
            if (got <= 0)
                return false;
            end_ += static_cast<size_t>(got);
        }
    }

private:
    static const size_t READ_BYTES = 64 << 10;
    Handle from_;
    std::string buffer_;
    size_t at_ = 0;   // of the next message
    size_t end_ = 0;  // of the bytes read
};

}  // namespace

int DefaultJobCount()
{
#ifdef _WIN32
    // The CPUs in the process's affinity mask; none when its threads span
    // processor groups, and then every CPU.
    DWORD_PTR process = 0, system = 0;
    int count = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        for (; process != 0; process &= process - 1)
            count++;
    if (count == 0)
        count = static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
#else
    // A set for 1,024 CPUs: on a machine with more the call fails, and then
    // every CPU counts.
    cpu_set_t set;
    const int count =
        sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
#endif
    return std::clamp(count, 1, MAX_JOBS);
}

int ParseJobCount(const std::string &text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const std::string digits = text.substr(std::min(text.find_first_not_of('0'), text.size()));
    if (digits.empty() || digits.size() > std::to_string(MAX_JOBS).size())
        return 0;
    const int count = std::stoi(digits);
    return count <= MAX_JOBS ? count : 0;
}

#ifdef _WIN32
// A worker shares this process's console (CONIN$, CON) and file system;
// only its standard input, the name -, is its own.
bool NamesThisProcess(const Target &)
{
    return false;
}
#else
namespace {

bool UnderThisProcess(const std::string &normal)
{
    static const std::string self = "/proc/" + std::to_string(getpid());
    for (const std::string &place :
         {std::string("/dev/stdin"), std::string("/dev/stdout"), std::string("/dev/stderr"), std::string("/dev/fd"),
          std::string("/proc/self"), std::string("/proc/thread-self"), self})
        if (normal.compare(0, place.size(), place) == 0 &&
            (normal.size() == place.size() || normal[place.size()] == '/'))
            return true;
    return false;
}

}  // namespace

bool NamesThisProcess(const Target &target)
{
    static const std::string folder = [] {
        std::error_code error;
        return fs::current_path(error).native() + "/";
    }();
    std::string name = target.path.native();
    // At most as many symlinks as the system follows in one name.
    for (int links = 0; links <= 40; links++) {
        if (name.empty() || name[0] != '/')
            name = folder + name;
        // Only a name that spells out /dev/ or /proc/ can be in either.
        const bool spelt = name.find("/dev/") != std::string::npos || name.find("/proc/") != std::string::npos;
        if (spelt && UnderThisProcess(fs::path(name).lexically_normal().native()))
            return true;
        // A walk follows symlinks only to regular files, and its names are
        // many: only a name given is followed.
        std::error_code error;
        const fs::path to = target.walked ? fs::path() : fs::read_symlink(name, error);
        if (to.empty())
            return false;
        name = to.is_absolute() ? to.native() : fs::path(name).parent_path().native() + "/" + to.native();
    }
    return false;
}
#endif

struct Slot {
    enum State { WAITING, TAKEN, DONE };
    Target target;
    State state = WAITING;
    Record record;
    size_t number = 0;  // of the slots that came into the window before it
};

// A thread's worker as the time limit sees it.
struct Watched {
    Worker *worker;
    bool busy = false;    // a path is out to it
    bool killed = false;  // by the time limit, while busy
    Clock::time_point since;
};

struct JobsState {
    std::string setup;
    std::function<Record(const Target &)> here;
    std::function<Record(const Target &, const std::string &)> died;
    std::function<void(Record &&)> emit;
    std::function<void()> flush;
    Clock::duration timeout{};  // zero: none
    std::function<Record(const Target &)> timedOut;
    std::vector<Watched *> watched;  // under the lock
    Signal watch;                    // for the time limit's thread: the run ends
    bool watching = true;
    size_t count;     // of workers asked for
    size_t capacity;  // of the window
    Lock lock;
    Signal workToDo;          // for the workers' threads: a path was queued, or the run ends
    Signal recordsDone;       // for the tool's thread: a record is done
    Signal retry;             // for threads without a worker: stop waiting to start one
    std::deque<Slot> window;  // references stay valid as slots come and go at the ends
    size_t dispatched = 0;    // slots of the window before it are taken or done
    size_t pushed = 0;        // slots that came into the window
    size_t popped = 0;        // and that left it
    bool finishing = false;
    bool stopping = false;
    std::vector<Worker *> workers;  // the running ones, for Stop
    size_t mostWorkers = 0;         // running at once
    std::string startError;         // why the first worker that could not be started could not
    std::vector<std::unique_ptr<Thread>> threads;
    std::vector<Record> ready;  // taken from the window's front by Flush, being written

    // One thread's loop: a batch of paths out to its worker, their records
    // back. A thread whose worker cannot be started tries again later;
    // meanwhile the workers that run take the paths, or, with none, the
    // tool's own thread checks them (CheckOneHere).
    void Serve()
    {
        Worker worker;
        Watched watch{&worker, false, false, {}};
        {
            Held held(lock);
            watched.push_back(&watch);
        }
        MessageReader answers;
        std::vector<Slot *> batch;
        bool retrying = false;  // the last start failed
        Clock::time_point retryAt;
        Clock::duration retryWait = FIRST_RETRY;
        lock.Acquire();
        for (;;) {
            while (dispatched < window.size() && window[dispatched].state != Slot::WAITING)
                dispatched++;
            if (stopping || (finishing && (retrying || dispatched == window.size())))
                break;
            // Started when a path waits, or again when the wait is over.
            if (!Running(worker) && (retrying ? Clock::now() >= retryAt : dispatched < window.size())) {
                retrying = !Start(worker, answers);
                if (retrying) {
                    retryAt = Clock::now() + retryWait;
                    retryWait = std::min(2 * retryWait, LAST_RETRY);
                    workToDo.WakeOne();     // the path that woke this thread is another worker's,
                    recordsDone.WakeOne();  // or the tool's own thread's
                } else {
                    retryWait = FIRST_RETRY;
                }
            }
            if (retrying) {
                lock.WaitUntil(retry, retryAt);
                continue;
            }
            if (dispatched == window.size()) {
                lock.Wait(workToDo);
                continue;
            }
            // A share of what waits, so that every worker has some; one path
            // at a time while little waits, so that a path that blocks (a
            // FIFO, a stalled share) holds up no other while workers are free.
            // One path at a time under a time limit: the one a worker is on
            // is the one it ran out of time on.
            const size_t share = timeout != Clock::duration::zero()
                                     ? 1
                                     : std::clamp<size_t>((window.size() - dispatched) / (4 * count), 1, BATCH_PATHS);
            size_t bytes = 0;
            batch.clear();
            for (; dispatched < window.size() && batch.size() < share && bytes < BATCH_BYTES; dispatched++) {
                Slot &slot = window[dispatched];
                if (slot.state == Slot::WAITING) {
                    slot.state = Slot::TAKEN;
                    batch.push_back(&slot);
                    bytes += slot.target.name.size() + slot.target.path.native().size() * sizeof(fs::path::value_type);
                }
            }
            watch.busy = true;
            watch.since = Clock::now();
            lock.Release();
            const size_t filled = Check(worker, answers, batch, watch);
            lock.Acquire();
            for (size_t i = 0; i < batch.size(); i++)
                if (i < filled) {
                    batch[i]->state = Slot::DONE;
                } else {
                    batch[i]->state = Slot::WAITING;
                    dispatched = std::min(dispatched, batch[i]->number - popped);
                }
            recordsDone.WakeOne();
        }
        watched.erase(std::remove(watched.begin(), watched.end(), &watch), watched.end());
        lock.Release();
        if (Running(worker))
            Retire(worker);
    }

    // The time limit's thread: ends a worker that has been on one path for
    // longer than the limit; its thread makes the record (Check).
    void Watch()
    {
        Held held(lock);
        while (watching && !stopping) {
            const Clock::time_point now = Clock::now();
            Clock::time_point next = now + timeout;
            for (Watched *each : watched) {
                if (!each->busy || each->killed)
                    continue;
                if (now - each->since >= timeout) {
                    each->killed = true;
                    KillWorker(*each->worker);
                } else {
                    next = std::min(next, each->since + timeout);
                }
            }
            lock.WaitUntil(watch, next);
        }
    }

    // Starts a thread's worker and sends it its setup. Called with the lock
    // held, so that Stop ends every worker started.
    bool Start(Worker &worker, MessageReader &answers)
    {
        const int error = StartWorker(worker);
        if (error) {
            if (startError.empty())
                startError = std::system_category().message(error);
            return false;
        }
        workers.push_back(&worker);
        mostWorkers = std::max(mostWorkers, workers.size());
        answers = MessageReader(FromWorker(worker));
        // A worker that cannot be written to has died: its answers say so.
        SendMessage(ToWorker(worker), setup);
        return true;
    }

    // Fills the slots' records from the worker's answers, in order; returns
    // how many it filled. A worker that dies dies on the first path not
    // answered, whose record says so; the rest go back to be taken again.
    size_t Check(Worker &worker, MessageReader &answers, const std::vector<Slot *> &batch, Watched &watch)
    {
        std::string messages;
        for (const Slot *slot : batch)
            PutString(messages, EncodeTarget(slot->target));
        WriteBytes(ToWorker(worker), messages.data(), messages.size());
        size_t filled = 0;
        for (std::string reply;
             filled < batch.size() && answers.Receive(reply) && DecodeRecord(reply, batch[filled]->record);)
            filled++;
        bool killed;
        {
            Held held(lock);
            killed = std::exchange(watch.killed, false);
            watch.busy = false;
        }
        if (filled == batch.size()) {
            // Ended by the time limit just after its answer came.
            if (killed)
                Retire(worker);
            return filled;
        }
        const std::string how = Retire(worker);
        batch[filled]->record =
            killed ? timedOut(batch[filled]->target) : died(batch[filled]->target, "the check's process died: " + how);
        return filled + 1;
    }

    // While no worker runs and one could not be started, the tool's own
    // thread checks the next path that waits, between adding paths as -j 1
    // does, so that the walk and the check never hold descriptors at once.
    // Called with the lock held, in that thread; false if it checked none.
    bool CheckOneHere()
    {
        if (!workers.empty() || startError.empty())
            return false;
        while (dispatched < window.size() && window[dispatched].state != Slot::WAITING)
            dispatched++;
        if (dispatched == window.size())
            return false;
        // Only this thread takes slots off the window: the reference stays.
        Slot &slot = window[dispatched++];
        slot.state = Slot::TAKEN;
        {
            Unheld unheld(lock);
            slot.record = here(slot.target);
        }
        slot.state = Slot::DONE;
        return true;
    }

    // Takes a worker off the running list and ends it; says how it ended.
    std::string Retire(Worker &worker)
    {
        {
            Held held(lock);
            workers.erase(std::remove(workers.begin(), workers.end(), &worker), workers.end());
        }
        return EndWorker(worker);
    }

    // Writes the records at the front that are done; with wait, waits for
    // the front one first. Called with the lock held; they are taken out
    // together and written without it, so that the workers' threads are not
    // held up record by record.
    void Flush(bool wait)
    {
        while (!window.empty()) {
            if (window.front().state != Slot::DONE) {
                if (CheckOneHere())
                    continue;
                if (!wait)
                    return;
                {
                    Unheld unheld(lock);
                    flush();
                }
                if (window.front().state != Slot::DONE)
                    lock.Wait(recordsDone);
                continue;
            }
            ready.clear();
            while (!window.empty() && window.front().state == Slot::DONE) {
                ready.push_back(std::move(window.front().record));
                window.pop_front();
                popped++;
                // A record made here may leave before any worker passed it.
                if (dispatched > 0)
                    dispatched--;
            }
            wait = false;
            Unheld unheld(lock);
            for (Record &record : ready)
                emit(std::move(record));
        }
    }

    void Push(Slot &&slot)
    {
        Held held(lock);
        while (window.size() >= capacity)
            Flush(true);
        slot.number = pushed++;
        window.push_back(std::move(slot));
        workToDo.WakeOne();
        Flush(false);
    }

    void Stop()
    {
        {
            Held held(lock);
            stopping = true;
            for (Worker *worker : workers)
                KillWorker(*worker);
            workToDo.WakeAll();
            retry.WakeAll();
            watch.WakeAll();
        }
        threads.clear();
    }
};

Jobs::Jobs(int count, std::string setup, std::function<Record(const Target &)> here,
           std::function<Record(const Target &, const std::string &)> died, std::function<void(Record &&)> emit,
           std::function<void()> flush, double timeout, std::function<Record(const Target &)> timedOut)
    : state_(std::make_unique<JobsState>())
{
    state_->setup = std::move(setup);
    state_->here = std::move(here);
    state_->died = std::move(died);
    state_->emit = std::move(emit);
    state_->flush = std::move(flush);
    // Rounded up: a limit shorter than a tick is still a limit, not none.
    state_->timeout = std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(timeout));
    state_->timedOut = std::move(timedOut);
    state_->count = static_cast<size_t>(count);
    state_->capacity = state_->count * WINDOW_PER_JOB;
#ifndef _WIN32
    EndWorkersOnSignals();
#endif
    // A thread that cannot be made (too many processes) is a worker that
    // cannot be started.
    try {
        for (int i = 0; i < count; i++)
            state_->threads.push_back(std::make_unique<Thread>([state = state_.get()] { state->Serve(); }));
        if (timeout > 0)
            state_->threads.push_back(std::make_unique<Thread>([state = state_.get()] { state->Watch(); }));
    } catch (const std::system_error &failed) {
        Held held(state_->lock);
        state_->startError = failed.code().message();
    }
}

Jobs::~Jobs()
{
    if (!state_->threads.empty())
        state_->Stop();
}

void Jobs::Add(Target &&target)
{
    state_->Push(Slot{std::move(target), Slot::WAITING, {}});
}

void Jobs::AddRecord(Record &&record)
{
    state_->Push(Slot{{}, Slot::DONE, std::move(record)});
}

void Jobs::Finish()
{
    JobsState &state = *state_;
    {
        Held held(state.lock);
        state.finishing = true;
        state.workToDo.WakeAll();
        state.retry.WakeAll();
        while (!state.window.empty())
            state.Flush(true);
        state.watching = false;
        state.watch.WakeAll();
    }
    state.threads.clear();
}

std::string Jobs::StartWarning() const
{
    const JobsState &state = *state_;
    if (state.startError.empty())
        return "";
    if (state.mostWorkers == 0)
        return "no worker process could be started (" + state.startError +
               "): the files were checked in this process, one at a time";
    return "worker processes could not always be started (" + state.startError + "): at most " +
           std::to_string(state.mostWorkers) + " of " + std::to_string(state.count) + " ran at once";
}

int RunWorker(const std::function<std::function<Record(const Target &)>(const std::string &setup)> &start)
{
    MessageReader input(StandardInput());
    std::string setup;
    if (!input.Receive(setup))
        return 2;
    const std::function<Record(const Target &)> check = start(setup);
    if (!check)
        return 2;
    for (std::string message; input.Receive(message);) {
        Target target;
        if (!DecodeTarget(message, target))
            return 2;
        if (!SendMessage(StandardOutput(), EncodeRecord(check(target))))
            return 2;
    }
    return 0;
}

std::string EncodeSetup(const std::vector<std::string> &arguments, bool terminalOut, bool terminalErr)
{
    std::string message;
    message += terminalOut ? '1' : '0';
    message += terminalErr ? '1' : '0';
    for (const std::string &argument : arguments)
        PutString(message, argument);
    return message;
}

bool DecodeSetup(const std::string &message, std::vector<std::string> &arguments, bool &terminalOut, bool &terminalErr)
{
    if (message.size() < 2)
        return false;
    terminalOut = message[0] == '1';
    terminalErr = message[1] == '1';
    for (size_t at = 2; at < message.size();) {
        std::string argument;
        if (!GetString(message, at, argument))
            return false;
        arguments.push_back(std::move(argument));
    }
    return true;
}
