// Checks at once in worker processes: each holds its own reader, and a crash
// stays inside one worker. The records still come out in the order of the
// paths, through a window of bounded size.
#ifndef RAVLO_TOOLS_JOBS_H
#define RAVLO_TOOLS_JOBS_H

#include "input/paths.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// What the tool writes for one path, as it is written: the worker formats it,
// so that any per-path output rides on the same messages.
struct Record {
    std::string out;   // for standard output
    std::string err;   // for standard error
    std::string page;  // the report page's entry (--report), or empty
    bool error = false;
    int result = -1;
};

// Jobs (threads, or worker processes) at most; a larger -j is refused.
constexpr int MAX_JOBS = 256;

// The number of CPUs this process may run on.
int DefaultJobCount();

// The job count -j gives: a whole number from 1 to MAX_JOBS, in decimal
// digits only; 0 for any other text.
int ParseJobCount(const std::string &text);

// Whether a path names one of this process's own descriptors or the process
// itself (/dev/stdin, /dev/fd/N, /proc/self/fd/N, anything under /proc/self;
// a name given, not walked, also through symlinks at its end). A worker
// would open its own instead, whose standard input and output are its
// channel to this process, so such a path is checked here.
bool NamesThisProcess(const Target &target);

struct JobsState;

// N worker processes fed from the paths as they are added. A worker that
// cannot be started (too many open files or processes) is tried again later,
// while those that did start take the paths; while none runs, the paths are
// checked in this process, one at a time, as with -j 1.
class Jobs {
public:
    // setup: the first message each new worker reads (its options).
    // here: the record for a path checked in this process.
    // died: the record for a path whose worker died, and how.
    // emit: takes the records in order; it may hold them, and flush (called
    // before this thread waits for a record) writes what it holds. Either
    // may throw, which ends the run. timeout: seconds a worker may take on
    // one path, 0 for no limit; past it the worker is ended and timedOut
    // gives the path's record.
    Jobs(int count, std::string setup, std::function<Record(const Target &)> here,
         std::function<Record(const Target &, const std::string &)> died, std::function<void(Record &&)> emit,
         std::function<void()> flush, double timeout, std::function<Record(const Target &)> timedOut);
    ~Jobs();
    Jobs(const Jobs &) = delete;
    Jobs &operator=(const Jobs &) = delete;

    // Queues a path for a worker; waits, writing records, while the window
    // is full.
    void Add(Target &&target);
    // Queues a record made here (an error, or standard input checked here).
    void AddRecord(Record &&record);
    // Waits for every record and writes it; ends the workers.
    void Finish();
    // After Finish: the run's one warning of workers that could not be
    // started, and why, without the tool's name; empty when all could be.
    std::string StartWarning() const;

private:
    std::unique_ptr<JobsState> state_;
};

// Worker mode: reads the setup message from standard input, hands it to
// start, then answers each path with its record until the input ends.
// Returns the process's exit status.
int RunWorker(const std::function<std::function<Record(const Target &)>(const std::string &setup)> &start);

// The setup message: the options as arguments, and whether the tool's output
// and errors go to a terminal.
std::string EncodeSetup(const std::vector<std::string> &arguments, bool terminalOut, bool terminalErr);
bool DecodeSetup(const std::string &message, std::vector<std::string> &arguments, bool &terminalOut, bool &terminalErr);

#endif
