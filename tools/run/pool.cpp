#include "run/pool.h"
#include "run/pool_platform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Slots in memory, at most, beyond the directories the walk is in: found
// and not yet written; enough for a few directories of a thousand files
// listed ahead, and past 64 jobs 64 a job, a few shares each. A directory's
// entries come a slice at a time, so that one larger holds its names
// (DirectoryEntries), not a slot for each; the writing may take one slice
// past the window, for the directory it waits on.
const size_t WINDOW_PER_JOB = 64;
const size_t LEAST_WINDOW = 4096;
const size_t SLICE_ENTRIES = 256;

// Directories are read ahead, before the writing comes to them, while the
// names held of those not yet sliced whole are fewer than NAMES_AHEAD, and
// READS_AHEAD at most at once: a tree of large folders holds the names of
// a few, not of every one listed ahead.
const size_t NAMES_AHEAD = 65536;
const size_t READS_AHEAD = 4;

// Paths one thread takes at once, at most: a share of the paths queued
// shrinks as they do, so that the last paths spread over the threads, and a
// path that blocks (a FIFO, a stalled share) holds few others.
const size_t SHARE_PATHS = 32;

// Records written to emit at once, at most, before the window is looked at
// again.
const size_t EMIT_BATCH = 256;

// A window's records are made in the threads that list and check them and
// freed in the writing thread: the memory stays in the allocator's arena of
// the thread that made it, each arena keeping the most its thread held at
// once. It is given back to the system every TRIM_EVERY records written.
const size_t TRIM_EVERY = 16384;

enum SlotState : int {
    WAITING,  // to be checked, or, for a directory, listed
    RUNNING,  // taken by a thread
    DONE,     // its record is made
    LISTED,   // a directory whose entries are its children
};

struct Block;

// One record in the window, or a directory that stands for its entries.
struct Slot {
    Target target;
    Record record;
    std::atomic<int> state{WAITING};
    std::unique_ptr<Block> children;         // a directory's entries, once listed
    std::unique_ptr<DirectoryEntries> rest;  // the rest of a directory, past the slice before this slot
    bool wanted = false;                     // the next record to write waits for this directory's listing
};

// A directory's entries, in order.
struct Block {
    explicit Block(size_t size) : slots(new Slot[size]), size(size), capacity(size) {}
    std::unique_ptr<Slot[]> slots;
    size_t size;
    size_t capacity;  // of slots, when it is used again for a smaller slice
};

// Work for a thread: the checks of count slots from first on, or the listing
// of one directory.
struct Task {
    Slot *first;
    size_t count;
    bool listing;
};

// Marks a thread's slot taken from it by the time limit.
Slot *const ABANDONED = reinterpret_cast<Slot *>(alignof(Slot));

struct Worker {
    std::unique_ptr<Bitstream> reader = MakeReader();
    std::atomic<Slot *> busy{nullptr};  // the slot being checked or listed
    std::atomic<int64_t> since{0};      // when it was begun, in Clock ticks
    Slot *shareEnd = nullptr;           // after the last slot of its share; under the lock
    size_t reserved = 0;                // of the window, for the slice it is listing; under the lock
    bool reading = false;               // a directory not read before; under the lock
    std::thread thread;
};

}  // namespace

struct PoolState : std::enable_shared_from_this<PoolState> {
    CheckWithReader check;
    std::function<void(Record &&)> emit;
    std::function<void()> flush;
    std::function<std::function<void(Listing &)>()> adjuster;
    Clock::duration timeout{};  // zero: none
    std::function<Record(const Target &)> timedOut;
    size_t count = 1;  // of threads checking
    size_t capacity = 0;

    mutable std::mutex lock;
    std::condition_variable workToDo;     // for the threads: a task was queued, room was made, or the run ends
    std::condition_variable recordsDone;  // for the writing thread
    std::deque<Task> tasks;               // in the records' order: the first is the earliest
    std::deque<Slot> root;                // the paths added, in order; references stay as they come and go
    // Where the writing is: the blocks of the directories it is in, the
    // next slot of each.
    std::vector<std::pair<std::unique_ptr<Block>, size_t>> cursor;
    // Whole slices' blocks written, to be used again: freed, they would stay
    // in the memory of the thread that made them, a slice's worth for each
    // one that thread had in the window at once, for every thread.
    std::vector<std::unique_ptr<Block>> spare;
    size_t live = 0;          // slots in memory, written or not
    size_t reserved = 0;      // for the slices being listed
    size_t reading = 0;       // directories being read
    size_t namesHeld = 0;     // of the directories read and not yet sliced whole, the names left
    size_t pathsQueued = 0;   // in the tasks, to check
    size_t written = 0;       // records, since memory was last given back
    size_t idle = 0;          // threads waiting for a task
    bool roomWanted = false;  // a thread waits for the window to have room for a listing
    bool stopping = false;
    std::vector<std::shared_ptr<Worker>> workers;  // the running ones, not those left to a stalled call
    std::atomic<Slot *> awaited{nullptr};          // the slot the writing thread waits on
    size_t found = 0;
    std::string latest;
    Skipped skipped;

    std::unique_ptr<Bitstream> ownReader;  // for the checks made in the thread that adds

    // Starts a thread, which holds the state for as long as it runs: one left
    // in a stalled call may outlive the run. One that cannot be made (too
    // many threads) leaves its work to the others, or to the writing thread.
    void Start()
    {
        // Once the run ends, a listing that finishes starts none: no one
        // would join or detach it.
        if (stopping)
            return;
        std::shared_ptr<Worker> worker;
        std::promise<void> ownTable;
        std::future<void> tableTaken = ownTable.get_future();
        try {
            worker = std::make_shared<Worker>();  // its reader, too
            worker->thread = std::thread([self = shared_from_this(), worker, ownTable = std::move(ownTable)]() mutable {
                TakeOwnDescriptorTable();
                ownTable.set_value();
                self->Serve(*worker);
            });
        } catch (const std::system_error &) {
            return;
        } catch (const std::bad_alloc &) {
            return;
        }
        // Until then the thread shares the table of this one, which must
        // open nothing that its copy would keep.
        tableTaken.wait();
        workers.push_back(std::move(worker));
    }

    // Makes a slot's record, unless the time limit took the slot first; false
    // then, and the thread is to end without touching anything of the run.
    bool Finished(Worker &worker, Slot &slot, Record &&record)
    {
        Slot *expected = &slot;
        if (!worker.busy.compare_exchange_strong(expected, nullptr))
            return false;
        slot.record = std::move(record);
        slot.state = DONE;
        if (awaited == &slot) {
            std::lock_guard<std::mutex> held(lock);
            recordsDone.notify_one();
        }
        return true;
    }

    // Publishes the slot a thread is on, for the time limit: from here on it
    // may be taken from the thread (AbandonStalled).
    void Begin(Worker &worker, Slot &slot)
    {
        worker.since = Clock::now().time_since_epoch().count();
        worker.busy = &slot;
    }

    // A thread's loop: the earliest task first, a share of it at a time.
    void Serve(Worker &worker)
    {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            if (stopping)
                return;
            if (tasks.empty()) {
                Idle(held);
                continue;
            }
            const auto next = TaskToTake();
            if (next == tasks.end()) {
                roomWanted = true;
                Idle(held);
                continue;
            }
            Task &task = *next;
            if (task.listing) {
                Slot &slot = *task.first;
                tasks.erase(next);
                worker.shareEnd = nullptr;
                if (!List(held, slot, &worker))
                    return;
                continue;
            }
            // Of all the paths queued, not of this task's: a large directory's
            // slices are tasks of their own.
            const size_t share = std::min(task.count, std::clamp<size_t>(pathsQueued / (2 * count), 1, SHARE_PATHS));
            pathsQueued -= share;
            Slot *first = task.first;
            task.first += share;
            task.count -= share;
            if (task.count == 0) {
                tasks.erase(next);
                // The writing thread lists while it waits (see Wait).
                if (awaited && !tasks.empty() && tasks.front().listing)
                    recordsDone.notify_one();
            }
            worker.shareEnd = first + share;
            held.unlock();
            for (Slot *slot = first; slot != first + share; slot++)
                if (!Finished(worker, *slot, CheckSlot(worker, *slot)))
                    return;
            held.lock();
        }
    }

    void Idle(std::unique_lock<std::mutex> &held)
    {
        idle++;
        workToDo.wait(held);
        idle--;
    }

    // Wakes threads for the paths and directories queued, and starts more,
    // up to count, while none is idle. A first path alone (one file, or one
    // directory to list) starts none: the writing thread takes it when it
    // comes to wait, so that a run of one file pays for no thread. Under a
    // time limit the writing thread must stay free to keep it.
    void Wake(size_t queued)
    {
        if (workers.empty() && tasks.size() == 1 && tasks.front().count == 1 && timeout == Clock::duration::zero())
            return;
        const size_t waking = std::min(queued, idle);
        if (waking > 1)
            workToDo.notify_all();
        else if (waking == 1)
            workToDo.notify_one();
        for (size_t more = queued - waking; more > 0 && workers.size() < count; more--)
            Start();
    }

    Record CheckSlot(Worker &worker, Slot &slot)
    {
        slot.state = RUNNING;
        if (timeout == Clock::duration::zero()) {
            Begin(worker, slot);
            return check(worker.reader.get(), slot.target);
        }
        // Under a time limit the slot may go before the check returns: what
        // the check reads is copied before the slot can be taken (Begin).
        const Target target = slot.target;
        Begin(worker, slot);
        return check(worker.reader.get(), target);
    }

    // The task to take next: the earliest that may begin, a check or a
    // listing there is room for; end() if none may. A listing waiting for
    // room must not hold up those after it: the writing may wait on one of
    // them, as a directory listed ahead puts its entries before the rest.
    std::deque<Task>::iterator TaskToTake()
    {
        return std::find_if(tasks.begin(), tasks.end(),
                            [this](const Task &task) { return !task.listing || MayList(*task.first); });
    }

    // A listing that may begin: always for the one the writing waits on;
    // else while the window has room, and a directory not yet read only
    // while few names are held and few directories read.
    bool MayList(const Slot &slot) const
    {
        return slot.wanted ||
               (live + reserved < capacity && (slot.rest || (reading < READS_AHEAD && namesHeld < NAMES_AHEAD)));
    }

    // Lists a slice of a directory taken off the tasks, without the lock,
    // reading the directory first unless a slice before took the rest, and
    // puts the entries in its place, the rest of the directory last. By a
    // worker (false if the time limit took it meanwhile) or by the writing
    // thread (worker null).
    bool List(std::unique_lock<std::mutex> &held, Slot &slot, Worker *worker)
    {
        slot.state = RUNNING;
        // Under a time limit the slot may go before the listing returns.
        const Target target = slot.target;
        std::unique_ptr<DirectoryEntries> entries = std::move(slot.rest);
        // Past the first slice, a directory is large: its slices are whole.
        std::unique_ptr<Block> block;
        if (entries && !spare.empty()) {
            block = std::move(spare.back());
            spare.pop_back();
        }
        const size_t room = live + reserved < capacity ? capacity - live - reserved : 0;
        const size_t most = slot.wanted ? SLICE_ENTRIES : std::clamp<size_t>(room, 1, SLICE_ENTRIES);
        reserved += most;
        const bool read = !entries;
        if (read)
            reading++;
        else
            namesHeld -= entries->Left();
        if (worker) {
            worker->reserved = most;
            worker->reading = read;
            Begin(*worker, slot);
        }
        held.unlock();
        if (!entries)
            entries = std::make_unique<DirectoryEntries>(target, adjuster ? adjuster() : nullptr);
        Listing listing;
        entries->Next(most, listing);
        const bool more = !entries->Done();
        const size_t left = entries->Left();
        const size_t size = listing.entries.size() + (more ? 1 : 0);
        if (block && size <= block->capacity)
            block->size = size;
        else
            block = std::make_unique<Block>(size);
        std::vector<Task> work;
        size_t files = 0;
        const Slot *last = nullptr;  // file
        for (size_t i = 0; i < listing.entries.size(); i++) {
            Slot &entry = block->slots[i];
            entry.target = std::move(listing.entries[i]);
            if (entry.target.directory) {
                work.push_back({&entry, 1, true});
            } else if (!entry.target.error.empty()) {
                entry.record = check(nullptr, entry.target);
                entry.state = DONE;
            } else {
                files++;
                last = &entry;
                if (!work.empty() && !work.back().listing && work.back().first + work.back().count == &entry)
                    work.back().count++;
                else
                    work.push_back({&entry, 1, false});
            }
        }
        // The rest is listed first, as room allows, so that the threads never
        // wait for the next slice.
        if (more) {
            Slot &rest = block->slots[block->size - 1];
            rest.target = target;
            rest.rest = std::move(entries);
            work.insert(work.begin(), {&rest, 1, true});
        }
        if (worker) {
            Slot *expected = &slot;
            if (!worker->busy.compare_exchange_strong(expected, nullptr))
                return false;
        }
        held.lock();
        reserved -= most;
        namesHeld += left;
        pathsQueued += files;
        if (read)
            reading--;
        if (worker)
            worker->reserved = 0;
        found += files;
        if (last)
            latest = last->target.name;
        AddSkipped(skipped, listing.skipped);
        live += block->size;
        tasks.insert(tasks.begin(), work.begin(), work.end());
        slot.children = std::move(block);
        slot.state = LISTED;
        size_t queued = 0;
        for (const Task &task : work)
            queued += task.count;
        Wake(queued);
        recordsDone.notify_one();
        return true;
    }

    // The slot the writing is at, entering the directories listed and
    // leaving those written; null at the end of what was added.
    Slot *Next()
    {
        for (;;) {
            Slot *slot;
            if (cursor.empty()) {
                if (root.empty())
                    return nullptr;
                slot = &root.front();
            } else if (cursor.back().second == cursor.back().first->size) {
                Leave();
                continue;
            } else {
                slot = &cursor.back().first->slots[cursor.back().second];
            }
            if (slot->state != LISTED)
                return slot;
            std::unique_ptr<Block> children = std::move(slot->children);
            Pass();
            // A block written to its end goes before the one it leads to: the
            // slices of a large directory are not held one inside another.
            if (!cursor.empty() && cursor.back().second == cursor.back().first->size)
                Leave();
            cursor.emplace_back(std::move(children), 0);
        }
    }

    // Leaves the block the writing is in, written; keeps it to be used
    // again if it is a whole slice's.
    void Leave()
    {
        std::unique_ptr<Block> block = std::move(cursor.back().first);
        cursor.pop_back();
        if (block->capacity != SLICE_ENTRIES + 1 || spare.size() > capacity / SLICE_ENTRIES)
            return;
        for (size_t i = 0; i < block->capacity; i++) {
            Slot &slot = block->slots[i];
            slot.target = {};
            slot.record = {};
            slot.state = WAITING;
            slot.wanted = true;
        }
        spare.push_back(std::move(block));
    }

    // Leaves the slot the writing is at.
    void Pass()
    {
        if (cursor.empty())
            root.pop_front();
        else
            cursor.back().second++;
        live--;
        if (roomWanted && live < capacity) {
            roomWanted = false;
            workToDo.notify_all();
        }
    }

    // Writes the records that are done at the front; with wait, until
    // there is room in the window (room), or to the end of what was added.
    // Called with the lock held, in the thread that adds.
    void Write(std::unique_lock<std::mutex> &held, bool toTheEnd)
    {
        std::vector<Record> ready;
        for (;;) {
            Slot *slot = Next();
            while (slot && slot->state == DONE && ready.size() < EMIT_BATCH) {
                ready.push_back(std::move(slot->record));
                Pass();
                slot = Next();
            }
            if (!ready.empty()) {
                const bool trim = (written += ready.size()) >= TRIM_EVERY;
                if (trim)
                    written = 0;
                held.unlock();
                if (trim)
                    ReleaseFreedMemory();
                try {
                    for (Record &record : ready)
                        emit(std::move(record));
                } catch (...) {
                    held.lock();
                    throw;
                }
                ready.clear();
                held.lock();
                continue;
            }
            if (!slot || (!toTheEnd && live < capacity))
                return;
            Wait(held, *slot);
        }
    }

    // Waits for the slot the writing is at: writes what emit holds, lists
    // a directory itself if none of the threads has taken it, and, under a
    // time limit, takes a slot that took too long from its thread.
    void Wait(std::unique_lock<std::mutex> &held, Slot &slot)
    {
        held.unlock();
        try {
            flush();
        } catch (...) {
            held.lock();
            throw;
        }
        held.lock();
        if (slot.state == DONE || slot.state == LISTED)
            return;
        if (slot.target.directory && !slot.wanted) {
            slot.wanted = true;
            workToDo.notify_all();
        }
        // Without a time limit this thread lists too, when it would wait
        // anyway: a walk goes on while every thread waits in a check.
        const auto next = TaskToTake();
        if (timeout == Clock::duration::zero() && next != tasks.end() && next->listing) {
            Slot &directory = *next->first;
            tasks.erase(next);
            List(held, directory, nullptr);
            return;
        }
        if (workers.empty() && !tasks.empty() && timeout == Clock::duration::zero()) {
            CheckHere(held);
            return;
        }
        // Under a time limit nothing here could end a stalled call: with
        // every thread left to one and none to be started, the paths get a
        // record that says so.
        if (workers.empty() && !tasks.empty()) {
            Start();
            if (workers.empty()) {
                GiveUpFirstTask();
                return;
            }
        }
        awaited = &slot;
        if (slot.state != DONE && slot.state != LISTED) {
            if (timeout == Clock::duration::zero()) {
                recordsDone.wait(held);
            } else {
                const Clock::time_point next = AbandonStalled();
                if (slot.state != DONE && slot.state != LISTED)
                    recordsDone.wait_until(held, next);
            }
        }
        awaited = nullptr;
    }

    // The reader of the thread that adds, made when it first checks.
    Bitstream *OwnReader()
    {
        if (!ownReader)
            ownReader = MakeReader();
        return ownReader.get();
    }

    // With no thread running, the writing thread does the first task, or
    // one check of it.
    void CheckHere(std::unique_lock<std::mutex> &held)
    {
        Task &task = tasks.front();
        Slot &slot = *task.first;
        if (task.listing) {
            tasks.pop_front();
            List(held, slot, nullptr);
            return;
        }
        task.first++;
        pathsQueued--;
        if (--task.count == 0)
            tasks.pop_front();
        slot.state = RUNNING;
        held.unlock();
        Record record = check(OwnReader(), slot.target);
        held.lock();
        slot.record = std::move(record);
        slot.state = DONE;
    }

    // The record of the first task's path, or directory, that no thread
    // could be started for.
    void GiveUpFirstTask()
    {
        Task &task = tasks.front();
        Slot &slot = *task.first;
        task.first++;
        if (!task.listing)
            pathsQueued--;
        if (--task.count == 0)
            tasks.pop_front();
        // The rest of a directory goes with the slot.
        if (slot.rest)
            namesHeld -= slot.rest->Left();
        slot.rest.reset();
        slot.target.error = "not checked: no thread could be started for it, the others being held in calls that "
                            "timed out";
        slot.record = check(nullptr, slot.target);
        slot.state = DONE;
    }

    // Takes from their threads the slots they have been on for longer than
    // the time limit, wherever they are in the window: each one's record says
    // so, the rest of the thread's share goes back to the tasks, and a new
    // thread takes the place of the one left in the call. Returns when the
    // next may be due.
    Clock::time_point AbandonStalled()
    {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = now + timeout;
        for (size_t i = 0; i < workers.size(); i++) {
            Worker &worker = *workers[i];
            Slot *slot = worker.busy;
            // since is set before busy: it is this slot's, or a later one's.
            const Clock::time_point due = Clock::time_point(Clock::duration(worker.since)) + timeout;
            if (!slot || slot == ABANDONED || now < due) {
                next = slot && slot != ABANDONED ? std::min(next, due) : next;
                continue;
            }
            if (!worker.busy.compare_exchange_strong(slot, ABANDONED))
                continue;  // it has just finished
            slot->record = timedOut(slot->target);
            slot->state = DONE;
            // A listing's names go with it.
            if (worker.reserved && worker.reading)
                reading--;
            reserved -= std::exchange(worker.reserved, 0);
            // A listing has no share: shareEnd is null.
            if (worker.shareEnd && slot + 1 < worker.shareEnd) {
                tasks.push_front({slot + 1, static_cast<size_t>(worker.shareEnd - (slot + 1)), false});
                pathsQueued += tasks.front().count;
            }
            worker.thread.detach();
            workers.erase(workers.begin() + static_cast<std::ptrdiff_t>(i--));
            Start();
            Wake(tasks.empty() ? 0 : 1);
        }
        return next;
    }

    void Push(std::unique_lock<std::mutex> &held, Target &&target, Record *record)
    {
        while (live >= capacity)
            Write(held, false);
        if (!target.directory) {
            found++;
            latest = target.name;
        }
        Slot &slot = root.emplace_back();
        slot.target = std::move(target);
        live++;
        if (record) {
            slot.record = std::move(*record);
            slot.state = DONE;
        } else {
            tasks.push_back({&slot, 1, slot.target.directory});
            pathsQueued += slot.target.directory ? 0 : 1;
            Wake(1);
        }
        Write(held, false);
    }

    void Stop(bool join)
    {
        std::vector<std::shared_ptr<Worker>> ending;
        {
            std::lock_guard<std::mutex> held(lock);
            stopping = true;
            workToDo.notify_all();
            ending.swap(workers);
        }
        for (const auto &worker : ending)
            if (join)
                worker->thread.join();
            else
                worker->thread.detach();
    }
};

std::unique_ptr<Bitstream> MakeReader()
{
    // Default-initialised: each open sets every field it reads.
    return std::unique_ptr<Bitstream>(new Bitstream);
}

Pool::Pool(PoolOptions options, RecordSink sink) : state_(std::make_shared<PoolState>())
{
    PoolState &state = *state_;
    state.check = std::move(options.check);
    state.emit = std::move(sink.emit);
    state.flush = std::move(sink.flush);
    state.adjuster = std::move(options.adjuster);
    // Rounded up: a limit shorter than a tick is still a limit, not none.
    state.timeout = std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(options.timeout));
    state.timedOut = std::move(options.timedOut);
    state.count = static_cast<size_t>(options.count);
    state.capacity = std::max(LEAST_WINDOW, state.count * WINDOW_PER_JOB);
}

Pool::~Pool()
{
    // A thread may be stalled in a call: it is left to it, and the state
    // stays for it.
    state_->Stop(false);
}

void Pool::Add(Target &&target)
{
    if (!MustCheckHere(target)) {
        std::unique_lock<std::mutex> held(state_->lock);
        state_->Push(held, std::move(target), nullptr);
        return;
    }
    Record record = state_->check(state_->OwnReader(), target);
    std::unique_lock<std::mutex> held(state_->lock);
    Target named;
    named.name = std::move(target.name);
    state_->Push(held, std::move(named), &record);
}

void Pool::Finish()
{
    {
        std::unique_lock<std::mutex> held(state_->lock);
        state_->Write(held, true);
    }
    state_->flush();
    state_->Stop(true);
}

size_t Pool::Found(std::string &latest) const
{
    std::lock_guard<std::mutex> held(state_->lock);
    latest = state_->latest;
    return state_->found;
}

Skipped Pool::WalksSkipped() const
{
    std::lock_guard<std::mutex> held(state_->lock);
    return state_->skipped;
}
