// Checks at once in threads of this process, each with a reader of its own,
// and the walks handed out among them a directory at a time. The records
// still come out in the order and with the content of one job: the order of
// the names given and of a sorted depth-first walk, through a window of
// bounded size.
#ifndef RAVLO_TOOLS_POOL_H
#define RAVLO_TOOLS_POOL_H

#include "bitstream.h"
#include "input/paths.h"
#include "run/jobs.h"

#include <functional>
#include <memory>
#include <string>

// The record for a path, read with the calling thread's reader; many threads
// call it at once.
using CheckWithReader = std::function<Record(Bitstream *reader, const Target &target)>;

// A reader for one thread, its buffer left for the reads to fill.
std::unique_ptr<Bitstream> MakeReader();

struct PoolState;

class Pool {
public:
    // emit: takes the records in order, in the thread that calls Add and
    // Finish; it may hold them, and flush (called before that thread waits)
    // writes what it holds. Either may throw, which ends the run. adjuster
    // (may be empty) makes what is called on each slice of a directory's
    // entries (Targets), in the thread that made it.
    // timeout: seconds a check or a listing may take, 0 for no limit;
    // timedOut gives the record of a path that took longer, whose thread is
    // left to itself and replaced.
    Pool(int count, CheckWithReader check, std::function<void(Record &&)> emit, std::function<void()> flush,
         std::function<std::function<void(Listing &)>()> adjuster, double timeout,
         std::function<Record(const Target &)> timedOut);
    ~Pool();
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    // Queues a path to check, an error, or a directory to walk; waits,
    // writing records, while the window is full.
    void Add(Target &&target);
    // Queues the record of a path checked here (standard input).
    void AddRecord(const std::string &name, Record &&record);
    // Waits for every record and writes it; ends the threads that are not
    // stalled in a check.
    void Finish();
    // Paths found so far, walked or added, and the latest of them.
    size_t Found(std::string &latest) const;
    // What the walks passed over.
    Skipped WalksSkipped() const;

private:
    std::shared_ptr<PoolState> state_;
};

#endif
