#include "jobs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#else
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <sched.h>
#include <spawn.h>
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

std::string EncodeTarget(const Target &target)
{
    const auto &native = target.path.native();
    std::string message;
    PutString(message, target.name);
    PutString(message,
              std::string(reinterpret_cast<const char *>(native.data()), native.size() * sizeof(fs::path::value_type)));
    message += target.walked ? '1' : '0';
    return message;
}

bool DecodeTarget(const std::string &message, Target &target)
{
    size_t at = 0;
    std::string path;
    if (!GetString(message, at, target.name) || !GetString(message, at, path) || at + 1 != message.size() ||
        path.size() % sizeof(fs::path::value_type))
        return false;
    fs::path::string_type native(path.size() / sizeof(fs::path::value_type), 0);
    std::memcpy(native.data(), path.data(), path.size());
    target.path = native;
    target.walked = message[at] == '1';
    return true;
}

std::string EncodeRecord(const Record &record)
{
    std::string message;
    PutString(message, record.out);
    PutString(message, record.err);
    message += record.error ? '1' : '0';
    message += std::to_string(record.result);
    return message;
}

bool DecodeRecord(const std::string &message, Record &record)
{
    size_t at = 0;
    if (!GetString(message, at, record.out) || !GetString(message, at, record.err) || at + 2 > message.size())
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

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

class Thread {
public:
    explicit Thread(std::function<void()> body) : body_(std::move(body))
    {
        handle_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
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

bool StartWorker(Worker &worker)
{
    wchar_t self[32768];
    const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
    if (length == 0 || length == 32768)
        return false;
    std::wstring command = L"\"" + std::wstring(self, length) + L"\" --worker";
    HANDLE childIn, childOut;
    if (!CreatePipe(&childIn, &worker.toWorker, nullptr, PIPE_BUFFER))
        return false;
    if (!CreatePipe(&worker.fromWorker, &childOut, nullptr, PIPE_BUFFER)) {
        CloseHandle(childIn);
        CloseHandleOnce(worker.toWorker);
        return false;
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
    CloseHandle(childIn);
    CloseHandle(childOut);
    gSpawnLock.Release();
    if (!made) {
        CloseHandleOnce(worker.toWorker);
        CloseHandleOnce(worker.fromWorker);
        return false;
    }
    // Not made suspended: were this process ended before the worker joins
    // the job, a suspended worker would wait for ever, where a running one
    // reads the end of its input and ends.
    if (WorkerJob())
        AssignProcessToJobObject(WorkerJob(), process.hProcess);
    CloseHandle(process.hThread);
    worker.process = process.hProcess;
    return true;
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

private:
    std::mutex mutex_;
};

class Thread {
public:
    explicit Thread(std::function<void()> body) : thread_(std::move(body)) {}
    ~Thread() { thread_.join(); }
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;

private:
    std::thread thread_;
};

// The workers alive, for a signal handler to end.
std::atomic<pid_t> gWorkerIds[MAX_JOBS];

// SIGINT, SIGTERM or SIGHUP: the workers are killed and reaped, then the
// signal ends this process as it would have.
extern "C" void EndWorkersAndDie(int signalNumber)
{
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
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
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

bool StartWorker(Worker &worker)
{
    static std::atomic<size_t> nextSlot{0};
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    char name[] = "ravlo-check", mode[] = "--worker";
    char *arguments[] = {name, mode, nullptr};
    pid_t pid;
    const int failed = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (failed) {
        close(ends[0]);
        errno = failed;
        return false;
    }
    worker.pid = pid;
    worker.channel = ends[0];
    if (worker.slot == 0)
        worker.slot = nextSlot++ % MAX_JOBS + 1;
    gWorkerIds[worker.slot - 1] = pid;
    return true;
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
    const int count = static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
#else
    cpu_set_t set;
    const int count = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
#endif
    return std::clamp(count, 1, 8);
}

struct Slot {
    Target target;
    bool done = false;
    Record record;
};

struct JobsState {
    std::string setup;
    std::function<Record(const Target &, const std::string &)> died;
    std::function<void(Record &&)> emit;
    size_t count;     // of workers
    size_t capacity;  // of the window
    Lock lock;
    Signal workToDo;          // for the workers' threads: a path was queued, or the run ends
    Signal recordsDone;       // for the tool's thread: a record is done
    std::deque<Slot> window;  // references stay valid as slots come and go at the ends
    size_t dispatched = 0;    // slots of the window handed out or done
    bool finishing = false;
    bool stopping = false;
    std::vector<Worker *> workers;  // the running ones, for Stop
    std::vector<std::unique_ptr<Thread>> threads;
    std::vector<Record> ready;  // taken from the window's front by Flush, being written

    // One worker's loop: a batch of paths out, their records back.
    void Serve()
    {
        Worker worker;
        MessageReader answers;
        std::vector<Slot *> batch;
        lock.Acquire();
        for (;;) {
            while (dispatched < window.size() && window[dispatched].done)
                dispatched++;
            if (stopping || (finishing && dispatched == window.size()))
                break;
            if (dispatched == window.size()) {
                lock.Wait(workToDo);
                continue;
            }
            // A share of what waits, so that every worker has some; one path
            // at a time while little waits, so that a path that blocks (a
            // FIFO, a stalled share) holds up no other while workers are free.
            const size_t share = std::clamp<size_t>((window.size() - dispatched) / (4 * count), 1, BATCH_PATHS);
            size_t bytes = 0;
            batch.clear();
            for (; dispatched < window.size() && batch.size() < share && bytes < BATCH_BYTES; dispatched++) {
                Slot &slot = window[dispatched];
                if (!slot.done) {
                    batch.push_back(&slot);
                    bytes += slot.target.name.size() + slot.target.path.native().size() * sizeof(fs::path::value_type);
                }
            }
            lock.Release();
            Check(worker, answers, batch);
            lock.Acquire();
            for (Slot *slot : batch)
                slot->done = true;
            recordsDone.WakeOne();
        }
        lock.Release();
        if (Running(worker))
            Retire(worker);
    }

    // Fills each slot's record. The worker answers in order, so a worker
    // that dies dies on the first path not answered; the rest go to the next.
    void Check(Worker &worker, MessageReader &answers, const std::vector<Slot *> &batch)
    {
        for (size_t next = 0; next < batch.size();) {
            std::string messages;
            if (!Running(worker)) {
                bool stopped, started;
                {
                    Held held(lock);
                    stopped = stopping;
                    started = !stopped && StartWorker(worker);
                    if (started)
                        workers.push_back(&worker);
                }
                if (!started) {
                    batch[next]->record =
                        died(batch[next]->target, std::string("the check's process could not be "
                                                              "started: ") +
                                                      (stopped ? "the run was stopped" : std::strerror(errno)));
                    next++;
                    continue;
                }
                answers = MessageReader(FromWorker(worker));
                PutString(messages, setup);
            }
            for (size_t i = next; i < batch.size(); i++)
                PutString(messages, EncodeTarget(batch[i]->target));
            std::string reply;
            // A worker that cannot be written to has died: its answers say so.
            WriteBytes(ToWorker(worker), messages.data(), messages.size());
            while (next < batch.size() && answers.Receive(reply) && DecodeRecord(reply, batch[next]->record))
                next++;
            if (next == batch.size())
                return;
            batch[next]->record = died(batch[next]->target, "the check's process died: " + Retire(worker));
            next++;
        }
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
            if (!window.front().done) {
                if (!wait)
                    return;
                lock.Wait(recordsDone);
                continue;
            }
            ready.clear();
            while (!window.empty() && window.front().done) {
                ready.push_back(std::move(window.front().record));
                window.pop_front();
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
        }
        threads.clear();
    }
};

Jobs::Jobs(int count, std::string setup, std::function<Record(const Target &, const std::string &)> died,
           std::function<void(Record &&)> emit)
    : state_(std::make_unique<JobsState>())
{
    state_->setup = std::move(setup);
    state_->died = std::move(died);
    state_->emit = std::move(emit);
    state_->count = static_cast<size_t>(count);
    state_->capacity = state_->count * WINDOW_PER_JOB;
#ifndef _WIN32
    EndWorkersOnSignals();
#endif
    for (int i = 0; i < count; i++)
        state_->threads.push_back(std::make_unique<Thread>([state = state_.get()] { state->Serve(); }));
}

Jobs::~Jobs()
{
    if (!state_->threads.empty())
        state_->Stop();
}

void Jobs::Add(Target &&target)
{
    state_->Push(Slot{std::move(target), false, {}});
}

void Jobs::AddRecord(Record &&record)
{
    state_->Push(Slot{{}, true, std::move(record)});
}

void Jobs::Finish()
{
    JobsState &state = *state_;
    {
        Held held(state.lock);
        state.finishing = true;
        state.workToDo.WakeAll();
        while (!state.window.empty())
            state.Flush(true);
    }
    state.threads.clear();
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
