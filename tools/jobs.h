// Checks at once in worker processes: each holds its own reader, and a crash
// stays inside one worker. The records still come out in the order of the
// paths, through a window of bounded size.
#ifndef RAVLO_TOOLS_JOBS_H
#define RAVLO_TOOLS_JOBS_H

#include "paths.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// What the tool writes for one path, as it is written: the worker formats it,
// so that any per-path output rides on the same messages.
struct Record {
    std::string out;  // for standard output
    std::string err;  // for standard error
    bool error = false;
    int result = -1;
};

// Worker processes at most; a larger -j is refused.
constexpr int MAX_JOBS = 256;

// The number of CPUs this process may run on, at most 8. From the page cache
// the walk and the hand-over to workers bound the rate past about 8, and more
// workers only add wake-ups; where each open or read waits (a network share),
// more pay.
int DefaultJobCount();

struct JobsState;

// N worker processes fed from the paths as they are added.
class Jobs {
public:
    // setup: the first message each new worker reads (its options).
    // died: the record for a path whose worker died, and how.
    // emit: takes the records in order; it may throw, which ends the run.
    Jobs(int count, std::string setup, std::function<Record(const Target &, const std::string &)> died,
         std::function<void(Record &&)> emit);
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
