// Worker processes on Windows: this executable started again with a pipe
// each way, in a job object that ends them with this process. Windows' own
// threads and locks: the C++ runtime's would bring in winpthreads.
#include "run/jobs.h"
#include "run/jobs_platform.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace {

const DWORD PIPE_BUFFER = 256 << 10;

// The bytes that have come, at most size: 0 at the end, -1 on an error.
long ReadSome(HANDLE from, char *data, size_t size)
{
    DWORD got = 0;
    if (!ReadFile(from, data, static_cast<DWORD>(size), &got, nullptr))
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    return static_cast<long>(got);
}

bool WriteBytes(HANDLE to, const char *data, size_t size)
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

void CloseHandleOnce(HANDLE &handle)
{
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
}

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
SRWLOCK gSpawnLock = SRWLOCK_INIT;

}  // namespace

struct Signal::Native {
    CONDITION_VARIABLE condition = CONDITION_VARIABLE_INIT;
};

Signal::Signal() : native_(std::make_unique<Native>()) {}
Signal::~Signal() = default;

void Signal::WakeOne()
{
    WakeConditionVariable(&native_->condition);
}

void Signal::WakeAll()
{
    WakeAllConditionVariable(&native_->condition);
}

struct Lock::Native {
    SRWLOCK lock = SRWLOCK_INIT;
};

Lock::Lock() : native_(std::make_unique<Native>()) {}
Lock::~Lock() = default;

void Lock::Acquire()
{
    AcquireSRWLockExclusive(&native_->lock);
}

void Lock::Release()
{
    ReleaseSRWLockExclusive(&native_->lock);
}

void Lock::Wait(Signal &signal)
{
    SleepConditionVariableSRW(&signal.native_->condition, &native_->lock, INFINITE, 0);
}

void Lock::WaitUntil(Signal &signal, Clock::time_point until)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left > 0)
        SleepConditionVariableSRW(&signal.native_->condition, &native_->lock, static_cast<DWORD>(left), 0);
}

struct Thread::Native {
    std::function<void()> body;
    HANDLE handle = nullptr;

    static DWORD WINAPI Run(void *self)
    {
        static_cast<Native *>(self)->body();
        return 0;
    }
};

Thread::Thread(std::function<void()> body) : native_(std::make_unique<Native>())
{
    native_->body = std::move(body);
    native_->handle = CreateThread(nullptr, 0, Native::Run, native_.get(), 0, nullptr);
    if (!native_->handle)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
}

Thread::~Thread()
{
    WaitForSingleObject(native_->handle, INFINITE);
    CloseHandle(native_->handle);
}

struct WorkerProcess::Native {
    HANDLE process = nullptr;
    HANDLE toWorker = INVALID_HANDLE_VALUE, fromWorker = INVALID_HANDLE_VALUE;
};

WorkerProcess::WorkerProcess() : native_(std::make_unique<Native>()) {}
WorkerProcess::~WorkerProcess() = default;

int WorkerProcess::Start()
{
    Native &worker = *native_;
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
    AcquireSRWLockExclusive(&gSpawnLock);
    SetHandleInformation(childIn, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(childOut, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    const bool made =
        CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    const int error = made ? 0 : static_cast<int>(GetLastError());
    CloseHandle(childIn);
    CloseHandle(childOut);
    ReleaseSRWLockExclusive(&gSpawnLock);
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

void WorkerProcess::Kill()
{
    TerminateProcess(native_->process, 1);
}

std::string WorkerProcess::End()
{
    Native &worker = *native_;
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

bool WorkerProcess::Running() const
{
    return native_->process != nullptr;
}

long WorkerProcess::Read(char *data, size_t size)
{
    return ReadSome(native_->fromWorker, data, size);
}

bool WorkerProcess::Write(const char *data, size_t size)
{
    return WriteBytes(native_->toWorker, data, size);
}

long ReadFromParent(char *data, size_t size)
{
    return ReadSome(GetStdHandle(STD_INPUT_HANDLE), data, size);
}

bool WriteToParent(const char *data, size_t size)
{
    return WriteBytes(GetStdHandle(STD_OUTPUT_HANDLE), data, size);
}

// The job object does it (WorkerJob).
void EndWorkersWithThisProcess() {}

int DefaultJobCount()
{
    // The CPUs in the process's affinity mask; none when its threads span
    // processor groups, and then every CPU.
    DWORD_PTR process = 0, system = 0;
    int count = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        for (; process != 0; process &= process - 1)
            count++;
    if (count == 0)
        count = static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    return std::clamp(count, 1, MAX_JOBS);
}
