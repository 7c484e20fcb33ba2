// What the worker processes need of the system: jobs_linux.cpp and
// jobs_windows.cpp make it; jobs.cpp holds what is the same on both.
#ifndef RAVLO_TOOLS_JOBS_PLATFORM_H
#define RAVLO_TOOLS_JOBS_PLATFORM_H

#include "run/locking.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

using Clock = std::chrono::steady_clock;

// A condition a Lock waits on.
class Signal {
public:
    Signal();
    ~Signal();
    Signal(const Signal &) = delete;
    Signal &operator=(const Signal &) = delete;
    void WakeOne();
    void WakeAll();

private:
    friend class Lock;
    struct Native;
    std::unique_ptr<Native> native_;
};

class CAPABILITY("mutex") Lock {
public:
    Lock();
    ~Lock();
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    void Acquire() ACQUIRE();
    void Release() RELEASE();
    // Lets the lock go until signal wakes it (or until), and takes it again.
    void Wait(Signal &signal) REQUIRES(this);
    void WaitUntil(Signal &signal, Clock::time_point until) REQUIRES(this);

private:
    struct Native;
    std::unique_ptr<Native> native_;
};

// A thread that body runs in, joined when this ends; std::system_error if
// it cannot be made.
class Thread {
public:
    explicit Thread(std::function<void()> body);
    ~Thread();
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;

private:
    struct Native;
    std::unique_ptr<Native> native_;
};

// A worker process, this executable in worker mode, and its channel: its
// standard input and output. It may be started again once ended.
class WorkerProcess {
public:
    WorkerProcess();
    ~WorkerProcess();
    WorkerProcess(const WorkerProcess &) = delete;
    WorkerProcess &operator=(const WorkerProcess &) = delete;

    // 0, or the system's error code for why it could not be started.
    int Start();
    // Ends it at once; from any thread, while it runs.
    void Kill();
    // Closes its channel, waits for it to end and says how it ended.
    std::string End();
    bool Running() const;
    // The bytes that have come from it, at most size: 0 at the end, -1 on an
    // error.
    long Read(char *data, size_t size);
    // False when it cannot be written to: it died, which is a record, not
    // the end of the run.
    bool Write(const char *data, size_t size);

private:
    struct Native;
    std::unique_ptr<Native> native_;
};

// In a worker: its channel to the parent.
long ReadFromParent(char *data, size_t size);
bool WriteToParent(const char *data, size_t size);

// Makes the workers end when this process ends, however it ends.
void EndWorkersWithThisProcess();

#endif
