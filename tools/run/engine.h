// The engines that check a run's paths: threads of this process (Pool),
// worker processes (Jobs), or the adding thread alone. Each is handed the
// paths as they are found and gives their records in that order.
#ifndef RAVLO_TOOLS_ENGINE_H
#define RAVLO_TOOLS_ENGINE_H

#include "input/paths.h"
#include "run/record.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Where an engine's records go, in order, in the thread that adds the paths.
struct RecordSink {
    // Takes a record; it may hold it.
    std::function<void(Record &&)> emit;
    // Writes what emit holds; called before that thread waits for a record.
    // Either may throw, which ends the run.
    std::function<void()> flush;
};

// A record for a path, made in the calling thread.
using CheckPath = std::function<Record(const Target &target)>;

class Engine {
public:
    virtual ~Engine() = default;
    // Queues a path to check (an error, or, for an engine that walks, a
    // directory); waits, writing records, while the window is full. A path
    // that MustCheckHere is checked in this thread, in its turn.
    virtual void Add(Target &&target) = 0;
    // Whether AddNames takes a list's entries as they are read, to be looked
    // at (their status read, PoolOptions::look) in the threads that check
    // them; if not, the caller makes each one's record and adds it.
    virtual bool TakesNames() const { return false; }
    // Queues a list's entries, none empty, each one a record in its turn;
    // waits, writing records, while the window is full.
    virtual void AddNames(std::vector<std::string> &&) {}
    // Waits for every record and writes it.
    virtual void Finish() = 0;
    // Whether Add takes a directory and walks it; if not, the caller walks.
    virtual bool Walks() const { return false; }
    // For an engine that walks: the paths found so far, walked or added, and
    // the latest of them.
    virtual size_t Found(std::string &) const { return 0; }
    // What its walks passed over.
    virtual Skipped WalksSkipped() const { return {}; }
    // After Finish: the run's one warning of workers that could not be
    // started, and why, without the tool's name; empty when all could be.
    virtual std::string StartWarning() const { return ""; }
};

// Whether a path names one of this process's own descriptors or the process
// itself (/dev/stdin, /dev/fd/N, /proc/self/fd/N, anything under /proc/self;
// a name given, not walked, also through symlinks at its end). A worker
// would open its own instead, whose standard input and output are its
// channel to this process, so such a path is checked here.
bool NamesThisProcess(const Target &target);

// Whether a path is checked by the thread that adds it: an error, and
// standard input or any path naming this process's descriptors (see
// NamesThisProcess), which two threads would read in turns and a worker
// would take for its own.
bool MustCheckHere(const Target &target);

// Checks each path as it is added, with check, and writes its record.
std::unique_ptr<Engine> CheckingHere(CheckPath check, RecordSink sink);

// Makes the engine start gives when the first path comes; with alone (not
// empty), when the second does: a run of one path is checked with alone, as
// CheckingHere does, which costs less than starting a worker.
std::unique_ptr<Engine> StartedByPaths(std::function<std::unique_ptr<Engine>()> start, CheckPath alone,
                                       RecordSink sink);

#endif
