#include "run/jobs.h"
#include "run/jobs_platform.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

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
const Clock::duration FIRST_RETRY = std::chrono::milliseconds(50);
const Clock::duration LAST_RETRY = std::chrono::seconds(2);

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
    PutPath(message, target.frames);
    PutString(message, target.framesName);
    PutPath(message, target.titleStream);
    PutString(message, target.titleStreamName);
    PutPath(message, target.titleChapters);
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
        !GetPath(message, at, target.frames) || !GetString(message, at, target.framesName) ||
        !GetPath(message, at, target.titleStream) || !GetString(message, at, target.titleStreamName) ||
        !GetPath(message, at, target.titleChapters) || !GetString(message, at, recording))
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

// A message as it is sent: its length, then its bytes.
std::string Framed(const std::string &payload)
{
    std::string message;
    PutString(message, payload);
    return message;
}

// Holds a lock for its lifetime, however that ends.
class SCOPED_CAPABILITY Held {
public:
    explicit Held(Lock &lock) ACQUIRE(lock) : lock_(lock) { lock_.Acquire(); }
    ~Held() RELEASE() { lock_.Release(); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

private:
    Lock &lock_;
};

// Messages as they come, read as many at a time as have come.
class MessageReader {
public:
    using ReadSome = std::function<long(char *data, size_t size)>;
    explicit MessageReader(ReadSome read = {}) : read_(std::move(read)) {}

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
            const long got = read_(buffer_.data() + end_, buffer_.size() - end_);
            if (got <= 0)
                return false;
            end_ += static_cast<size_t>(got);
        }
    }

private:
    static const size_t READ_BYTES = 64 << 10;
    ReadSome read_;
    std::string buffer_;
    size_t at_ = 0;   // of the next message
    size_t end_ = 0;  // of the bytes read
};

}  // namespace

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

struct Slot {
    enum State { WAITING, TAKEN, DONE };
    Target target;
    State state = WAITING;
    Record record;
    size_t number = 0;  // of the slots that came into the window before it
};

// A thread's worker as the time limit sees it.
struct Watched {
    WorkerProcess *worker;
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
    std::vector<Watched *> watched GUARDED_BY(lock);
    Signal watch;  // for the time limit's thread: the run ends
    bool watching GUARDED_BY(lock) = true;
    size_t count;     // of workers asked for
    size_t capacity;  // of the window
    mutable Lock lock;
    Signal workToDo;                           // for the workers' threads: a path was queued, or the run ends
    Signal recordsDone;                        // for the tool's thread: a record is done
    Signal retry;                              // for threads without a worker: stop waiting to start one
    std::deque<Slot> window GUARDED_BY(lock);  // references stay valid as slots come and go at the ends
    size_t dispatched GUARDED_BY(lock) = 0;    // slots of the window before it are taken or done
    size_t pushed GUARDED_BY(lock) = 0;        // slots that came into the window
    size_t popped GUARDED_BY(lock) = 0;        // and that left it
    bool finishing GUARDED_BY(lock) = false;
    bool stopping GUARDED_BY(lock) = false;
    std::vector<WorkerProcess *> workers GUARDED_BY(lock);  // the running ones, for Stop
    size_t mostWorkers GUARDED_BY(lock) = 0;                // running at once
    std::string startError GUARDED_BY(lock);                // why the first worker that could not be started could not
    std::vector<std::unique_ptr<Thread>> threads;
    std::vector<Record> ready;  // taken from the window's front by Flush, being written

    // One thread's loop: a batch of paths out to its worker, their records
    // back. A thread whose worker cannot be started tries again later;
    // meanwhile the workers that run take the paths, or, with none, the
    // tool's own thread checks them (CheckOneHere).
    void Serve() EXCLUDES(lock)
    {
        WorkerProcess worker;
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
            if (!worker.Running() && (retrying ? Clock::now() >= retryAt : dispatched < window.size())) {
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
        if (worker.Running())
            Retire(worker);
    }

    // The time limit's thread: ends a worker that has been on one path for
    // longer than the limit; its thread makes the record (Check).
    void Watch() EXCLUDES(lock)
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
                    each->worker->Kill();
                } else {
                    next = std::min(next, each->since + timeout);
                }
            }
            lock.WaitUntil(watch, next);
        }
    }

    // Starts a thread's worker and sends it its setup. Called with the lock
    // held, so that Stop ends every worker started.
    bool Start(WorkerProcess &worker, MessageReader &answers) REQUIRES(lock)
    {
        const int error = worker.Start();
        if (error) {
            if (startError.empty())
                startError = std::system_category().message(error);
            return false;
        }
        workers.push_back(&worker);
        mostWorkers = std::max(mostWorkers, workers.size());
        answers = MessageReader([&worker](char *data, size_t size) { return worker.Read(data, size); });
        // A worker that cannot be written to has died: its answers say so.
        const std::string message = Framed(setup);
        worker.Write(message.data(), message.size());
        return true;
    }

    // Fills the slots' records from the worker's answers, in order; returns
    // how many it filled. A worker that dies dies on the first path not
    // answered, whose record says so; the rest go back to be taken again.
    size_t Check(WorkerProcess &worker, MessageReader &answers, const std::vector<Slot *> &batch, Watched &watch)
        EXCLUDES(lock)
    {
        std::string messages;
        for (const Slot *slot : batch)
            PutString(messages, EncodeTarget(slot->target));
        worker.Write(messages.data(), messages.size());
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
    bool CheckOneHere() REQUIRES(lock)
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
        Unlocked([&] { slot.record = here(slot.target); });
        slot.state = Slot::DONE;
        return true;
    }

    // Takes a worker off the running list and ends it; says how it ended.
    std::string Retire(WorkerProcess &worker) EXCLUDES(lock)
    {
        {
            Held held(lock);
            workers.erase(std::remove(workers.begin(), workers.end(), &worker), workers.end());
        }
        return worker.End();
    }

    // Writes the records at the front that are done; with wait, waits for
    // the front one first. Called with the lock held; they are taken out
    // together and written without it, so that the workers' threads are not
    // held up record by record.
    void Flush(bool wait) REQUIRES(lock)
    {
        while (!window.empty()) {
            if (window.front().state != Slot::DONE) {
                if (CheckOneHere())
                    continue;
                if (!wait)
                    return;
                Unlocked(flush);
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
            Unlocked([this] {
                for (Record &record : ready)
                    emit(std::move(record));
            });
        }
    }

    // Calls body without the lock, which is taken again however it ends.
    template <class Body> void Unlocked(const Body &body) REQUIRES(lock)
    {
        lock.Release();
        try {
            body();
        } catch (...) {
            lock.Acquire();
            throw;
        }
        lock.Acquire();
    }

    void Push(Slot &&slot) EXCLUDES(lock)
    {
        Held held(lock);
        while (window.size() >= capacity)
            Flush(true);
        slot.number = pushed++;
        window.push_back(std::move(slot));
        workToDo.WakeOne();
        Flush(false);
    }

    void Stop() EXCLUDES(lock)
    {
        {
            Held held(lock);
            stopping = true;
            for (WorkerProcess *worker : workers)
                worker->Kill();
            workToDo.WakeAll();
            retry.WakeAll();
            watch.WakeAll();
        }
        threads.clear();
    }
};

Jobs::Jobs(JobsOptions options, RecordSink sink) : state_(std::make_unique<JobsState>())
{
    const int count = options.count;
    const double timeout = options.timeout;
    state_->setup = std::move(options.setup);
    state_->here = std::move(options.here);
    state_->died = std::move(options.died);
    state_->emit = std::move(sink.emit);
    state_->flush = std::move(sink.flush);
    // Rounded up: a limit shorter than a tick is still a limit, not none.
    state_->timeout = std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(timeout));
    state_->timedOut = std::move(options.timedOut);
    state_->count = static_cast<size_t>(count);
    state_->capacity = state_->count * WINDOW_PER_JOB;
    EndWorkersWithThisProcess();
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
    if (MustCheckHere(target))
        state_->Push(Slot{{}, Slot::DONE, state_->here(target)});
    else
        state_->Push(Slot{std::move(target), Slot::WAITING, {}});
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
    Held held(state.lock);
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
    MessageReader input(ReadFromParent);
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
        const std::string answer = Framed(EncodeRecord(check(target)));
        if (!WriteToParent(answer.data(), answer.size()))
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
