// Checks at once in threads of this process, each with a reader of its own,
// and the walks handed out among them a directory at a time. The records
// still come out in the order and with the content of one job: the order of
// the names given and of a sorted depth-first walk, through a window of
// bounded size.
#ifndef RAVLO_TOOLS_POOL_H
#define RAVLO_TOOLS_POOL_H

#include "bitstream.h"
#include "input/paths.h"
#include "run/engine.h"
#include "run/record.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The record for a path, read with the calling thread's reader; many threads
// call it at once.
using CheckWithReader = std::function<Record(Bitstream *reader, const Target &target)>;

// A reader for one thread, its buffer left for the reads to fill.
std::unique_ptr<Bitstream> MakeReader();

struct PoolState;

struct PoolOptions {
    int count = 1;  // threads checking
    CheckWithReader check;
    // Makes what is called on each slice of a directory's entries (Targets),
    // in the thread that made it; may be empty.
    std::function<std::function<void(Listing &)>()> adjuster;
    // The path, directory or error a list's entry (not empty) gives, its
    // status read (NamedTarget), in the thread that checks it, any thread;
    // set, AddNames takes the entries.
    std::function<Target(const std::string &name)> look;
    // Seconds a check or a listing may take, 0 for no limit; timedOut gives
    // the record of a path that took longer, whose thread is left to itself
    // and replaced.
    double timeout = 0;
    CheckPath timedOut;
};

// The records go to sink in the thread that calls Add and Finish.
class Pool final : public Engine {
public:
    Pool(PoolOptions options, RecordSink sink);
    ~Pool() override;
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    // Queues a path to check, an error, or a directory to walk; waits,
    // writing records, while the window is full.
    void Add(Target &&target) override;
    // Waits for every record and writes it; ends the threads that are not
    // stalled in a check.
    void Finish() override;
    bool Walks() const override { return true; }
    bool TakesNames() const override;
    void AddNames(std::vector<std::string> &&names) override;
    size_t Found(std::string &latest) const override;
    Skipped WalksSkipped() const override;

private:
    std::shared_ptr<PoolState> state_;
};

#endif
