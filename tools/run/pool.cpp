#include "run/pool.h"
#include "run/locking.h"
#include "run/pool_platform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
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
// Paths added, side by side in memory: a run of them is one task, of which a
// thread takes a share at once rather than coming to the queue for each.
const size_t ROOT_BLOCK_SLOTS = 64;

// Directories are read ahead, before the writing comes to them, while the
// names held of those not yet sliced whole are fewer than NAMES_AHEAD, and
// READS_AHEAD at most at once: a tree of large folders holds the names of
// a few, not of every one listed ahead.
const size_t NAMES_AHEAD = 65536;
const size_t READS_AHEAD = 4;

// A list's names, queued faster than they are checked, wait for room in the
// window for this share of it, once it is full.
const size_t NAMES_ROOM_SHARE = 4;

// Paths one thread takes at once, at most: a share of the paths queued
// shrinks as they do, so that the last paths spread over the threads, and a
// path that blocks (a FIFO, a stalled share) holds few others.
const size_t SHARE_PATHS = 32;
// Paths queued for each thread checking before another is woken.
const size_t PATHS_A_THREAD_COMES_FOR = 4;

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
    HERE,     // a list entry looked at, to be checked by the writing thread (MustCheckHere)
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
    bool named = false;                      // a list entry not yet looked at: its target holds its name alone
};

// Whether the writing thread need not wait for a slot: its record is made,
// its entries are listed, or it is the writing thread's to check.
bool Settled(const Slot &slot)
{
    const int state = slot.state;
    return state == DONE || state == LISTED || state == HERE;
}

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

// A slice of a directory's entries, listed, to be put in its place.
struct Slice {
    std::unique_ptr<Block> block;
    std::vector<Task> work;      // the checks and listings of its entries, in order
    size_t files = 0;            // to check
    const Slot *last = nullptr;  // file
    size_t left = 0;             // names of the directory after it
    Skipped skipped;
};

// The slot a thread is checking or listing, which the time limit may take
// from it: the thread and the time limit each end the claim, and the first
// to come has the slot; the other is told so and leaves it. A thread whose
// slot was taken is left to its call and never claims another.
class Claim {
public:
    void Begin(Slot &slot) { slot_ = &slot; }
    // Whether the slot was still claimed, which it is no longer.
    bool End(Slot &slot)
    {
        Slot *expected = &slot;
        return slot_.compare_exchange_strong(expected, nullptr);
    }
    // Null while the thread is on none.
    Slot *Current() const { return slot_; }

private:
    std::atomic<Slot *> slot_{nullptr};
};

// What a thread holds of the window, given back when its slot is taken.
struct Share {
    Slot *end = nullptr;   // after the last slot of its share of a task
    size_t reserved = 0;   // of the window, for the slice it is listing
    bool reading = false;  // a directory not read before
};

struct Worker {
    std::unique_ptr<Bitstream> reader = MakeReader();
    Claim busy;
    std::atomic<int64_t> since{0};  // when its slot was begun, in Clock ticks
    std::thread thread;

private:
    friend struct ::PoolState;
    Share share_;  // only through PoolState::ShareOf, under the lock
};

}  // namespace

struct PoolState : std::enable_shared_from_this<PoolState> {
    CheckWithReader check;
    std::function<Target(const std::string &)> look;
    std::function<void(Record &&)> emit;
    std::function<void()> flush;
    std::function<std::function<void(Listing &)>()> adjuster;
    Clock::duration timeout{};  // zero: none
    std::function<Record(const Target &)> timedOut;
    size_t count = 1;  // of threads checking
    size_t capacity = 0;

    mutable Mutex lock;
    std::condition_variable workToDo;         // for the threads: a task was queued, room was made, or the run ends
    std::condition_variable recordsDone;      // for the writing thread
    std::deque<Task> tasks GUARDED_BY(lock);  // in the records' order: the first is the earliest
    // The paths added, in order, in blocks of ROOT_BLOCK_SLOTS; a block's
    // slots stay where they are until it is written, and the first block's
    // before rootFront are written.
    std::deque<std::unique_ptr<Block>> root GUARDED_BY(lock);
    size_t rootFront GUARDED_BY(lock) = 0;
    // Where the writing is: the blocks of the directories it is in, the
    // next slot of each.
    std::vector<std::pair<std::unique_ptr<Block>, size_t>> cursor GUARDED_BY(lock);
    // Whole slices' blocks written, to be used again: freed, they would stay
    // in the memory of the thread that made them, a slice's worth for each
    // one that thread had in the window at once, for every thread.
    std::vector<std::unique_ptr<Block>> spare GUARDED_BY(lock);
    size_t live GUARDED_BY(lock) = 0;           // slots in memory, written or not
    size_t reserved GUARDED_BY(lock) = 0;       // for the slices being listed
    size_t reading GUARDED_BY(lock) = 0;        // directories being read
    size_t namesHeld GUARDED_BY(lock) = 0;      // of the directories read and not yet sliced whole, the names left
    size_t pathsQueued GUARDED_BY(lock) = 0;    // in the tasks, to check
    size_t written GUARDED_BY(lock) = 0;        // records, since memory was last given back
    size_t idle GUARDED_BY(lock) = 0;           // threads waiting for a task
    size_t wokenForPaths GUARDED_BY(lock) = 0;  // of them, woken for paths and not yet back
    bool roomWanted GUARDED_BY(lock) = false;   // a thread waits for the window to have room for a listing
    bool stopping GUARDED_BY(lock) = false;
    std::vector<std::shared_ptr<Worker>>
        workers GUARDED_BY(lock);          // the running ones, not those left to a stalled call
    std::atomic<Slot *> awaited{nullptr};  // the slot the writing thread waits on
    size_t found GUARDED_BY(lock) = 0;
    std::string latest GUARDED_BY(lock);
    Skipped skipped GUARDED_BY(lock);

    std::unique_ptr<Bitstream> ownReader;  // for the checks made in the thread that adds

    // Starts a thread, which holds the state for as long as it runs: one left
    // in a stalled call may outlive the run. One that cannot be made (too
    // many threads) leaves its work to the others, or to the writing thread.
    void Start() REQUIRES(lock)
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
            worker->thread = std::thread([self = shared_from_this(), worker, ownTable = std::move(ownTable),
                                          copiedFolders = FolderDescriptorsHeld()]() mutable {
                TakeOwnDescriptorTable(copiedFolders);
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
        if (!worker.busy.End(slot))
            return false;
        slot.record = std::move(record);
        slot.state = DONE;
        if (awaited == &slot) {
            MutexLock held(lock);
            recordsDone.notify_one();
        }
        return true;
    }

    // Publishes the slot a thread is on, for the time limit: from here on it
    // may be taken from the thread (AbandonStalled).
    void Begin(Worker &worker, Slot &slot)
    {
        worker.since = Clock::now().time_since_epoch().count();
        worker.busy.Begin(slot);
    }

    // A thread's loop: the earliest task first, a share of it at a time.
    void Serve(Worker &worker) EXCLUDES(lock)
    {
        MutexLock held(lock);
        for (;;) {
            if (stopping)
                return;
            if (tasks.empty()) {
                Idle();
                continue;
            }
            const auto next = TaskToTake();
            if (next == tasks.end()) {
                roomWanted = true;
                Idle();
                continue;
            }
            Task &task = *next;
            if (task.listing) {
                Slot &slot = *task.first;
                tasks.erase(next);
                ShareOf(worker).end = nullptr;
                if (!List(slot, &worker))
                    return;
                continue;
            }
            // Of all the paths queued, not of this task's: a large directory's
            // slices are tasks of their own. Shared among the threads at work,
            // not all there are: where paths come slower than they are
            // checked, as from a list, the few at work take more at once
            // rather than each coming to the lock for one.
            const size_t atWork = std::max<size_t>(1, workers.size() - idle);
            const size_t share = std::min(task.count, std::clamp<size_t>(pathsQueued / (2 * atWork), 1, SHARE_PATHS));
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
            ShareOf(worker).end = first + share;
            held.Unlock();
            for (Slot *slot = first; slot != first + share; slot++)
                if (!(slot->named ? CheckNamed(worker, *slot) : Finished(worker, *slot, CheckSlot(worker, *slot))))
                    return;
            held.Lock();
        }
    }

    void Idle() REQUIRES(lock)
    {
        idle++;
        lock.Wait(workToDo);
        idle--;
        wokenForPaths -= wokenForPaths > 0;
    }

    // Wakes a waiting thread for each path added, unless the threads that
    // will come round to the queue (those checking, and those woken for it)
    // are enough for the paths in it: a list handed out one path at a time
    // would otherwise wake a thread for each, and more jobs would be slower.
    // With none waiting, a thread is started as before, up to count: a check
    // stalled in an open holds no path back.
    void WakeForPaths(size_t added) REQUIRES(lock)
    {
        for (; added > 0; added--) {
            const size_t comingRound = workers.size() - idle + wokenForPaths;
            if (idle > 0 && comingRound > 0 && pathsQueued <= comingRound * PATHS_A_THREAD_COMES_FOR)
                return;
            if (wokenForPaths < idle) {
                workToDo.notify_one();
                wokenForPaths++;
            } else if (idle == 0 && workers.size() < count) {
                Wake(1);
            } else {
                return;
            }
        }
    }

    // With one job and no time limit the writing thread checks what a walk
    // finds itself: a thread beside it would only hand each record over.
    // (Paths given, which may be FIFOs waiting for a writer, still start one,
    // so that the records before them are not held.)
    void WakeForListing(size_t queued) REQUIRES(lock)
    {
        if (count > 1 || timeout != Clock::duration::zero())
            Wake(queued);
    }

    // Wakes threads for the paths and directories queued, and starts more,
    // up to count, while none is idle. A first path alone (one file, or one
    // directory to list) starts none: the writing thread takes it when it
    // comes to wait, so that a run of one file pays for no thread. Under a
    // time limit the writing thread must stay free to keep it.
    void Wake(size_t queued) REQUIRES(lock)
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

    // A list entry's slot: its name looked at here, then checked, unless it
    // is a directory to walk or names this process's descriptors: then it
    // goes back (HandBack). False as Finished.
    bool CheckNamed(Worker &worker, Slot &slot) EXCLUDES(lock)
    {
        slot.state = RUNNING;
        // Under a time limit the slot may go before the look returns.
        const bool limited = timeout != Clock::duration::zero();
        const std::string copied = limited ? slot.target.name : std::string();
        const std::string &name = limited ? copied : slot.target.name;
        Begin(worker, slot);
        Target target = look(name);
        if (!target.directory && (target.error || !MustCheckHere(target)))
            return Finished(worker, slot, check(worker.reader.get(), target));
        if (!worker.busy.End(slot))
            return false;
        MutexLock held(lock);
        HandBack(slot, std::move(target));
        return true;
    }

    // Puts a list entry looked at in its slot: a directory, to be listed
    // in its place, or a path for the writing thread to check in its turn.
    void HandBack(Slot &slot, Target &&target) REQUIRES(lock)
    {
        slot.named = false;
        slot.target = std::move(target);
        if (slot.target.directory) {
            found--;
            slot.state = WAITING;
            tasks.push_front({&slot, 1, true});
            Wake(1);
        } else {
            slot.state = HERE;
        }
        if (awaited == &slot)
            recordsDone.notify_one();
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
    std::deque<Task>::iterator TaskToTake() REQUIRES(lock)
    {
        auto task = tasks.begin();
        while (task != tasks.end() && task->listing && !MayList(*task->first))
            task++;
        return task;
    }

    // A listing that may begin: always for the one the writing waits on;
    // else while the window has room, and a directory not yet read only
    // while few names are held and few directories read.
    bool MayList(const Slot &slot) const REQUIRES(lock)
    {
        return slot.wanted ||
               (live + reserved < capacity && (slot.rest || (reading < READS_AHEAD && namesHeld < NAMES_AHEAD)));
    }

    // Lists a slice of a directory taken off the tasks, without the lock,
    // reading the directory first unless a slice before took the rest, and
    // puts the entries in its place, the rest of the directory last. By a
    // worker (false if the time limit took it meanwhile) or by the writing
    // thread (worker null).
    bool List(Slot &slot, Worker *worker) REQUIRES(lock)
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
            ShareOf(*worker).reserved = most;
            ShareOf(*worker).reading = read;
            Begin(*worker, slot);
        }
        lock.Unlock();
        Slice slice = ListSlice(target, std::move(entries), std::move(block), most);
        // Taken, the slot and its listing are the time limit's: the lock is
        // taken again only to be let go as the thread ends.
        const bool taken = worker && !worker->busy.End(slot);
        lock.Lock();
        if (taken)
            return false;
        reserved -= most;
        namesHeld += slice.left;
        pathsQueued += slice.files;
        if (read)
            reading--;
        if (worker)
            ShareOf(*worker).reserved = 0;
        found += slice.files;
        if (slice.last)
            latest = slice.last->target.name;
        AddSkipped(skipped, slice.skipped);
        live += slice.block->size;
        tasks.insert(tasks.begin(), slice.work.begin(), slice.work.end());
        slot.children = std::move(slice.block);
        slot.state = LISTED;
        size_t queued = 0;
        for (const Task &task : slice.work)
            queued += task.count;
        WakeForListing(queued);
        recordsDone.notify_one();
        return true;
    }

    // Lists up to most entries of a directory, reading it first unless a
    // slice before took the rest (entries), into block if they fit in it;
    // the rest of the directory, if any, goes in the last slot.
    Slice ListSlice(const Target &target, std::unique_ptr<DirectoryEntries> entries, std::unique_ptr<Block> block,
                    size_t most)
    {
        if (!entries)
            entries = std::make_unique<DirectoryEntries>(target, adjuster ? adjuster() : nullptr);
        Listing listing;
        entries->Next(most, listing);
        const bool more = !entries->Done();
        Slice slice;
        slice.left = entries->Left();
        slice.skipped = listing.skipped;
        const size_t size = listing.entries.size() + (more ? 1 : 0);
        if (block && size <= block->capacity)
            block->size = size;
        else
            block = std::make_unique<Block>(size);
        std::vector<Task> &work = slice.work;
        for (size_t i = 0; i < listing.entries.size(); i++) {
            Slot &entry = block->slots[i];
            entry.target = std::move(listing.entries[i]);
            if (entry.target.directory) {
                work.push_back({&entry, 1, true});
            } else if (entry.target.error) {
                entry.record = check(nullptr, entry.target);
                entry.state = DONE;
            } else {
                slice.files++;
                slice.last = &entry;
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
        slice.block = std::move(block);
        return slice;
    }

    // The slot the writing is at, entering the directories listed and
    // leaving those written; null at the end of what was added.
    Slot *Next() REQUIRES(lock)
    {
        for (;;) {
            Slot *slot;
            if (cursor.empty()) {
                if (root.empty() || rootFront == root.front()->size)
                    return nullptr;
                slot = &root.front()->slots[rootFront];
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
    void Leave() REQUIRES(lock)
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
    void Pass() REQUIRES(lock)
    {
        if (cursor.empty())
            PassRootSlot();
        else
            cursor.back().second++;
        live--;
        if (roomWanted && live < capacity) {
            roomWanted = false;
            workToDo.notify_all();
        }
    }

    // Leaves a slot of root, freeing what it holds; the block goes once its
    // last slot is written.
    void PassRootSlot() REQUIRES(lock)
    {
        Slot &slot = root.front()->slots[rootFront];
        slot.target = {};
        slot.record = {};
        slot.children.reset();
        slot.rest.reset();
        if (++rootFront == ROOT_BLOCK_SLOTS) {
            root.pop_front();
            rootFront = 0;
        }
    }

    Slot &NewRootSlot() REQUIRES(lock)
    {
        if (root.empty() || root.back()->size == ROOT_BLOCK_SLOTS) {
            root.push_back(std::make_unique<Block>(ROOT_BLOCK_SLOTS));
            root.back()->size = 0;
        }
        Block &block = *root.back();
        return block.slots[block.size++];
    }

    // Queues the check of a path added, in the last task when it is the
    // path before this one in the same block.
    void QueuePath(Slot &slot) REQUIRES(lock)
    {
        const bool follows = &slot != &root.back()->slots[0] && !tasks.empty() && !tasks.back().listing &&
                             tasks.back().first + tasks.back().count == &slot;
        if (follows)
            tasks.back().count++;
        else
            tasks.push_back({&slot, 1, false});
        pathsQueued++;
    }

    // Whether the thread that adds is to look at a list's next names itself:
    // while the threads have more paths queued than they take at once, it
    // would only wait for them, and the names it looks at cost them nothing.
    bool LooksAtNamesHere() const REQUIRES(lock) { return pathsQueued > count * SHARE_PATHS; }

    // Queues a list's names, to be looked at where they are checked; wakes
    // threads for them before it waits for room, and once they are queued.
    void PushNames(std::string *first, std::string *end) REQUIRES(lock)
    {
        size_t unwoken = 0;
        const Slot *last = nullptr;
        for (; first != end; first++) {
            std::string &name = *first;
            // A full window waits for room for a share of it, not for one
            // slot: names come faster than they are checked, and each
            // slot made room for would wake this thread again.
            if (live >= capacity) {
                WakeForPaths(std::exchange(unwoken, 0));
                Write(false, capacity / NAMES_ROOM_SHARE);
            }
            Slot &slot = NewRootSlot();
            slot.target.name = std::move(name);
            slot.named = true;
            live++;
            found++;
            QueuePath(slot);
            unwoken++;
            last = &slot;
        }
        if (last)
            latest = last->target.name;
        WakeForPaths(unwoken);
        Write(false);
    }

    // Writes the records that are done at the front, waiting until there is
    // room in the window for room slots, or to the end of what was added.
    // Called with the lock held, in the thread that adds.
    void Write(bool toTheEnd, size_t room = 1) REQUIRES(lock)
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
                lock.Unlock();
                if (trim)
                    ReleaseFreedMemory();
                try {
                    for (Record &record : ready)
                        emit(std::move(record));
                } catch (...) {
                    lock.Lock();
                    throw;
                }
                ready.clear();
                lock.Lock();
                continue;
            }
            if (slot && slot->state == HERE) {
                CheckInThisThread(*slot, slot->target);
                continue;
            }
            if (!slot || (!toTheEnd && live + room <= capacity))
                return;
            Wait(*slot);
        }
    }

    // Waits for the slot the writing is at: writes what emit holds, lists
    // a directory itself if none of the threads has taken it, and, under a
    // time limit, takes a slot that took too long from its thread.
    void Wait(Slot &slot) REQUIRES(lock)
    {
        lock.Unlock();
        try {
            flush();
        } catch (...) {
            lock.Lock();
            throw;
        }
        lock.Lock();
        if (Settled(slot))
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
            List(directory, nullptr);
            return;
        }
        if (workers.empty() && !tasks.empty() && timeout == Clock::duration::zero()) {
            CheckHere();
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
        // Paths not woken for (WakeForPath) are not left queued while this
        // thread waits.
        if (!tasks.empty() && idle > 0)
            workToDo.notify_all();
        if (!Settled(slot)) {
            if (timeout == Clock::duration::zero()) {
                lock.Wait(recordsDone);
            } else {
                const Clock::time_point next = AbandonStalled();
                if (!Settled(slot))
                    lock.WaitUntil(recordsDone, next);
            }
        }
        awaited = nullptr;
    }

    Share &ShareOf(Worker &worker) REQUIRES(lock) { return worker.share_; }

    // The reader of the thread that adds, made when it first checks.
    Bitstream *OwnReader()
    {
        if (!ownReader)
            ownReader = MakeReader();
        return ownReader.get();
    }

    // With no thread running, the writing thread does the first task, or
    // one check of it.
    void CheckHere() REQUIRES(lock)
    {
        Task &task = tasks.front();
        Slot &slot = *task.first;
        if (task.listing) {
            tasks.pop_front();
            List(slot, nullptr);
            return;
        }
        task.first++;
        pathsQueued--;
        if (--task.count == 0)
            tasks.pop_front();
        if (!slot.named)
            return CheckInThisThread(slot, slot.target);
        slot.state = RUNNING;
        lock.Unlock();
        Target target = look(slot.target.name);
        lock.Lock();
        if (target.directory)
            HandBack(slot, std::move(target));
        else
            CheckInThisThread(slot, target);
    }

    // Checks a slot's path here, in the writing thread.
    void CheckInThisThread(Slot &slot, const Target &target) REQUIRES(lock)
    {
        slot.state = RUNNING;
        lock.Unlock();
        Record record = check(OwnReader(), target);
        lock.Lock();
        slot.record = std::move(record);
        slot.state = DONE;
    }

    // The record of the first task's path, or directory, that no thread
    // could be started for.
    void GiveUpFirstTask() REQUIRES(lock)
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
        slot.target.error = ToldError("not checked: no thread could be started for it, the others being held in "
                                      "calls that timed out");
        slot.record = check(nullptr, slot.target);
        slot.state = DONE;
    }

    // Takes from their threads the slots they have been on for longer than
    // the time limit, wherever they are in the window: each one's record says
    // so, the rest of the thread's share goes back to the tasks, and a new
    // thread takes the place of the one left in the call. Returns when the
    // next may be due.
    Clock::time_point AbandonStalled() REQUIRES(lock)
    {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = now + timeout;
        for (size_t i = 0; i < workers.size(); i++) {
            Worker &worker = *workers[i];
            Slot *slot = worker.busy.Current();
            // since is set before busy: it is this slot's, or a later one's.
            const Clock::time_point due = Clock::time_point(Clock::duration(worker.since)) + timeout;
            if (!slot || now < due) {
                next = slot ? std::min(next, due) : next;
                continue;
            }
            if (!worker.busy.End(*slot))
                continue;  // it has just finished
            slot->record = timedOut(slot->target);
            slot->state = DONE;
            // A listing's names go with it.
            Share &share = ShareOf(worker);
            if (share.reserved && share.reading)
                reading--;
            reserved -= std::exchange(share.reserved, 0);
            // A listing has no share of a task: its end is null.
            if (share.end && slot + 1 < share.end) {
                tasks.push_front({slot + 1, static_cast<size_t>(share.end - (slot + 1)), false});
                pathsQueued += tasks.front().count;
            }
            worker.thread.detach();
            workers.erase(workers.begin() + static_cast<std::ptrdiff_t>(i--));
            Start();
            Wake(tasks.empty() ? 0 : 1);
        }
        return next;
    }

    void Push(Target &&target, Record *record) REQUIRES(lock)
    {
        while (live >= capacity)
            Write(false);
        if (!target.directory) {
            found++;
            latest = target.name;
        }
        Slot &slot = NewRootSlot();
        slot.target = std::move(target);
        live++;
        if (record) {
            slot.record = std::move(*record);
            slot.state = DONE;
        } else if (slot.target.directory) {
            tasks.push_back({&slot, 1, true});
            Wake(1);
        } else {
            QueuePath(slot);
            WakeForPaths(1);
        }
        Write(false);
    }

    void Stop(bool join) EXCLUDES(lock)
    {
        std::vector<std::shared_ptr<Worker>> ending;
        {
            MutexLock held(lock);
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
    state.look = std::move(options.look);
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
        MutexLock held(state_->lock);
        state_->Push(std::move(target), nullptr);
        return;
    }
    Record record = state_->check(state_->OwnReader(), target);
    MutexLock held(state_->lock);
    Target named;
    named.name = std::move(target.name);
    state_->Push(std::move(named), &record);
}

bool Pool::TakesNames() const
{
    return static_cast<bool>(state_->look);
}

void Pool::AddNames(std::vector<std::string> &&names)
{
    PoolState &state = *state_;
    for (size_t at = 0; at < names.size();) {
        const size_t end = std::min(names.size(), at + ROOT_BLOCK_SLOTS);
        bool here;
        {
            MutexLock held(state.lock);
            here = state.LooksAtNamesHere();
            if (!here)
                state.PushNames(&names[at], &names[0] + end);
        }
        for (; here && at < end; at++)
            Add(state.look(names[at]));
        at = end;
    }
}

void Pool::Finish()
{
    {
        MutexLock held(state_->lock);
        state_->Write(true);
    }
    state_->flush();
    state_->Stop(true);
}

size_t Pool::Found(std::string &latest) const
{
    MutexLock held(state_->lock);
    latest = state_->latest;
    return state_->found;
}

Skipped Pool::WalksSkipped() const
{
    MutexLock held(state_->lock);
    return state_->skipped;
}
