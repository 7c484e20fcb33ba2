// Which paths a run of ravlo-check checks when it is one part of a larger
// run: the paths an earlier run's JSON records do not hold (--resume), and
// one stable share of the paths (--shard K/N). Both go by a path's name as
// its record writes it (a DVD title's as DvdTitleName names it), so that the
// parts' records together are one whole run's, whatever the walk order, the
// number of jobs or --isolate.
#ifndef RAVLO_TOOLS_RESUME_H
#define RAVLO_TOOLS_RESUME_H

#include "input/paths.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

// The paths a run keeps; by default every one.
class Selection {
public:
    // Takes "K/N": decimal digits, 1 <= K <= N <= MAX_SHARDS. False for any
    // other text.
    bool SetShard(const std::string &text);
    // Reads the records of an earlier run's JSON Lines output: each line
    // that is one whole JSON object with a string "path" holds that path
    // (with a "title", that DVD title of it);
    // any other line (the last one, cut off by the stop) is passed over.
    // False with errno set when the file cannot be opened or read.
    // cutLastLine tells that the file does not end with a newline.
    bool ReadDone(const std::string &name, bool &cutLastLine);

    // Whether the path named so (as the record names it) is to be checked:
    // in the shard, and not done. A name the earlier run has M records of
    // is done for its first M turns (a file both walked and listed has two).
    // Called from any thread.
    bool Wants(const std::string &name);
    // Whether the run tells what its walks passed over: with --shard, only
    // the first shard does, so that the shards' counts add up to one run's.
    bool TellsSkipped() const;

private:
    uint32_t shard_ = 0, shards_ = 0;  // K and N; 0: no shard
    // Each done path as the JSON record spells it (a name that is not UTF-8
    // with U+FFFD), held in memory, with its records not yet met again.
    std::unordered_map<std::string, size_t> done_;
    std::mutex doneGuard_;
};

constexpr uint32_t MAX_SHARDS = 1000000;

// The share a name is in: FNV-1a 64 over its bytes, mod shards, plus 1.
uint32_t ShardOf(const std::string &name, uint32_t shards);

// The walks' adjuster, followed by the selection: a listing's files and
// errors it does not want are taken out, its directories kept.
std::function<std::function<void(Listing &)>()> Selecting(std::function<std::function<void(Listing &)>()> adjuster,
                                                          std::shared_ptr<Selection> selection);

#endif
