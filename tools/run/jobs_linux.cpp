// Worker processes on Linux: spawned from /proc/self/exe, each with one
// socket both ways; the signals that end the run end them first.
#include "run/jobs.h"
#include "run/jobs_platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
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

namespace {

// The bytes that have come, at most size: 0 at the end, -1 on an error.
long ReadSome(int from, char *data, size_t size)
{
    ssize_t got;
    while ((got = read(from, data, size)) < 0 && errno == EINTR) {
    }
    return static_cast<long>(got);
}

// A worker's end is a socket, written without SIGPIPE: a worker that died
// is a record, not the end of the run.
bool WriteBytes(int to, const char *data, size_t size)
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

// The signals that end the run, and its workers with it.
const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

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

}  // namespace

struct Signal::Native {
    std::condition_variable condition;
};

Signal::Signal() : native_(std::make_unique<Native>()) {}
Signal::~Signal() = default;

void Signal::WakeOne()
{
    native_->condition.notify_one();
}

void Signal::WakeAll()
{
    native_->condition.notify_all();
}

struct Lock::Native {
    std::mutex mutex;
};

Lock::Lock() : native_(std::make_unique<Native>()) {}
Lock::~Lock() = default;

void Lock::Acquire()
{
    native_->mutex.lock();
}

void Lock::Release()
{
    native_->mutex.unlock();
}

void Lock::Wait(Signal &signal)
{
    std::unique_lock<std::mutex> held(native_->mutex, std::adopt_lock);
    signal.native_->condition.wait(held);
    held.release();
}

void Lock::WaitUntil(Signal &signal, Clock::time_point until)
{
    std::unique_lock<std::mutex> held(native_->mutex, std::adopt_lock);
    signal.native_->condition.wait_until(held, until);
    held.release();
}

struct Thread::Native {
    std::thread thread;
};

// The thread never takes the ending signals, so that their handler never
// runs in a thread while it starts a worker.
Thread::Thread(std::function<void()> body) : native_(std::make_unique<Native>())
{
    sigset_t ending, previous;
    sigemptyset(&ending);
    for (const int signalNumber : ENDING_SIGNALS)
        sigaddset(&ending, signalNumber);
    pthread_sigmask(SIG_BLOCK, &ending, &previous);
    try {
        native_->thread = std::thread(std::move(body));
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Thread::~Thread()
{
    native_->thread.join();
}

struct WorkerProcess::Native {
    pid_t pid = -1;
    int channel = -1;  // both ways
    size_t slot = 0;   // in gWorkerIds

    int Spawn()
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
        pid_t spawned;
        const int failed = posix_spawn(&spawned, "/proc/self/exe", &actions, &attributes, arguments, environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(ends[1]);
        if (failed) {
            close(ends[0]);
            return failed;
        }
        pid = spawned;
        channel = ends[0];
        if (slot == 0)
            slot = nextSlot++ % MAX_JOBS + 1;
        gWorkerIds[slot - 1] = pid;
        return 0;
    }
};

WorkerProcess::WorkerProcess() : native_(std::make_unique<Native>()) {}
WorkerProcess::~WorkerProcess() = default;

int WorkerProcess::Start()
{
    gStarting++;
    const int error = gEnding ? EINTR : native_->Spawn();
    gStarting--;
    return error;
}

void WorkerProcess::Kill()
{
    kill(native_->pid, SIGKILL);
}

std::string WorkerProcess::End()
{
    Native &worker = *native_;
    if (worker.channel != -1)
        close(worker.channel);
    worker.channel = -1;
    int status = 0;
    while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
    }
    gWorkerIds[worker.slot - 1] = 0;
    worker.pid = -1;
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

bool WorkerProcess::Running() const
{
    return native_->pid > 0;
}

long WorkerProcess::Read(char *data, size_t size)
{
    return ReadSome(native_->channel, data, size);
}

bool WorkerProcess::Write(const char *data, size_t size)
{
    return WriteBytes(native_->channel, data, size);
}

long ReadFromParent(char *data, size_t size)
{
    return ReadSome(0, data, size);
}

bool WriteToParent(const char *data, size_t size)
{
    return WriteBytes(1, data, size);
}

void EndWorkersWithThisProcess()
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

int DefaultJobCount()
{
    // A set for 1,024 CPUs: on a machine with more the call fails, and then
    // every CPU counts.
    cpu_set_t set;
    const int count =
        sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    return std::clamp(count, 1, MAX_JOBS);
}
