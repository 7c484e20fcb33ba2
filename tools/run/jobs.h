// Checks at once in worker processes: each holds its own reader, and a crash
// stays inside one worker. The records still come out in the order of the
// paths, through a window of bounded size.
#ifndef RAVLO_TOOLS_JOBS_H
#define RAVLO_TOOLS_JOBS_H

#include "input/paths.h"
#include "run/engine.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Jobs (threads, or worker processes) at most; a larger -j is refused.
constexpr int MAX_JOBS = 256;

// The number of CPUs this process may run on.
int DefaultJobCount();

// The job count -j gives: a whole number from 1 to MAX_JOBS, in decimal
// digits only; 0 for any other text.
int ParseJobCount(const std::string &text);

struct JobsState;

struct JobsOptions {
    int count = 1;
    // The first message each new worker reads (its options).
    std::string setup;
    // The record for a path checked in this process.
    CheckPath here;
    // The record for a path whose worker died, and how.
    std::function<Record(const Target &, const std::string &how)> died;
    // Seconds a worker may take on one path, 0 for no limit; past it the
    // worker is ended and timedOut gives the path's record.
    double timeout = 0;
    CheckPath timedOut;
};

// N worker processes fed from the paths as they are added. A worker that
// cannot be started (too many open files or processes) is tried again later,
// while those that did start take the paths; while none runs, the paths are
// checked in this process, one at a time, as with -j 1.
class Jobs final : public Engine {
public:
    Jobs(JobsOptions options, RecordSink sink);
    ~Jobs() override;
    Jobs(const Jobs &) = delete;
    Jobs &operator=(const Jobs &) = delete;

    // Queues a path for a worker; waits, writing records, while the window
    // is full.
    void Add(Target &&target) override;
    // Waits for every record and writes it; ends the workers.
    void Finish() override;
    std::string StartWarning() const override;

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
