/*
 * Decides which names a run takes, by shard and by the records of an earlier run. SetShard and
 * ReadDone fill a Selection, and both belong before the first Wants call, since Wants reads the
 * shard without the lock. Selecting wraps a Selection around a walk's adjuster, so that one shared
 * set of counts serves every listing.
 */
#include "input/resume.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

namespace {

// A count of 1 to MAX_SHARDS in decimal digits; 0 for any other text.
uint32_t ParseCount(const std::string &text)
{
    // At most seven digits reach std::stoul, enough for MAX_SHARDS and too few to make it throw.
    if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const unsigned long count = std::stoul(text);
    return count <= MAX_SHARDS ? static_cast<uint32_t>(count) : 0;
}

// A name as a JSON record writes it, which a record read back gives too.
std::string SpeltInJson(const std::string &name)
{
    // Invalid UTF-8 is replaced rather than thrown on; ReadDone and Wants both build their keys
    // here, so such a name still matches its record.
    return nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The name a record with a string path was made for: a DVD title's (a
// positive "title" beside its path) as the title's target names it.
std::string DoneName(const nlohmann::json &record)
{
    const std::string path = record["path"].get<std::string>();
    const auto title = record.find("title");
    if (title == record.end() || !title->is_number_unsigned())
        return path;
    const uint64_t number = title->get<uint64_t>();
    if (number == 0 || number > INT_MAX)
        return path;
    return DvdTitleName(path, static_cast<int>(number));
}

}  // namespace

bool Selection::SetShard(const std::string &text)
{
    const size_t slash = text.find('/');
    if (slash == std::string::npos)
        return false;
    shard_ = ParseCount(text.substr(0, slash));
    shards_ = ParseCount(text.substr(slash + 1));
    // Zero also stands for a malformed count, so "5/4", "0/4" and "x/4" all leave no shard set.
    if (shard_ == 0 || shards_ == 0 || shard_ > shards_) {
        shard_ = shards_ = 0;
        return false;
    }
    return true;
}

bool Selection::ReadDone(const std::string &name, bool &cutLastLine)
{
    std::FILE *file = OpenList(name);
    if (!file)
        return false;
    std::string line;
    const auto take = [&] {
        // With exceptions off, a malformed line gives a discarded value, which is not an object.
        const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_object() && record.contains("path") && record["path"].is_string())
            done_[SpeltInJson(DoneName(record))]++;
        line.clear();
    };
    int c;
    while ((c = std::getc(file)) != EOF) {
        if (c == '\n')
            take();
        else
            line += static_cast<char>(c);
    }
    const bool read = !std::ferror(file);
    // Kept because fclose may change errno.
    const int error = errno;
    std::fclose(file);
    // Must come before the last take(), which clears the line.
    cutLastLine = !line.empty();
    if (!read) {
        errno = error;
        return false;
    }
    take();  // a whole record that only its newline was cut from is done
    return true;
}

bool Selection::Wants(const std::string &name)
{
    if (shards_ && ShardOf(name, shards_) != shard_)
        return false;
    const std::lock_guard<std::mutex> lock(doneGuard_);
    if (done_.empty())
        return true;
    const auto done = done_.find(SpeltInJson(name));
    if (done == done_.end())
        return true;
    // Each call uses up one record: with a count of 2, two calls return false and the third true.
    if (--done->second == 0)
        done_.erase(done);
    return false;
}

bool Selection::TellsSkipped() const
{
    return shard_ <= 1;
}

uint32_t ShardOf(const std::string &name, uint32_t shards)
{
    uint64_t hash = 14695981039346656037ULL;
    for (const char c : name) {
        // Without the cast, a signed char above 127 would sign-extend and change the hash.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    // The remainder runs from 0 to shards - 1, so a hash of 10 with 4 shards gives shard 3; shards
    // must not be 0.
    return static_cast<uint32_t>(hash % shards) + 1;
}

std::function<std::function<void(Listing &)>()> Selecting(std::function<std::function<void(Listing &)>()> adjuster,
                                                          std::shared_ptr<Selection> selection)
{
    return [adjuster = std::move(adjuster), selection = std::move(selection)] {
        return [adjust = adjuster ? adjuster() : nullptr, selection](Listing &listing) {
            if (adjust)
                adjust(listing);
            std::vector<Target> &entries = listing.entries;
            // remove_if tests each entry exactly once, which matters because Wants uses up counts.
            entries.erase(
                std::remove_if(entries.begin(), entries.end(),
                               [&](const Target &entry) { return !entry.directory && !selection->Wants(entry.name); }),
                entries.end());
        };
    };
}
