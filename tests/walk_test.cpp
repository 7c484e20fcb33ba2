// The walk holds its ground: each folder is opened in the folder it was
// found in, not by its name, so that a folder renamed while the walk is in
// it, and another put in its place, do not lead the walk elsewhere; and a
// tree deeper than the folders a thread keeps open is walked whole. The walk
// is driven here as ravlo-check drives it, and the change made at one point
// of it: when a folder has been listed, before the walk goes into the folders
// in it (the slices' adjuster). Runs on Linux and, built for Windows, under
// Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "input/paths.h"
#include "input/paths_system.h"

namespace {

const std::vector<std::string> REAL = {"top/a/b/c/f.m2v", "top/a/b/g.m2v", "top/a/h.m2v"};
const std::vector<std::string> DECOY = {"decoy/b/c/decoy.m2v", "decoy/b/decoy.m2v"};

// Folders d/d/... depth deep; each has a folder e holding leaf, so that
// every level is still to be gone back to when the walk is deepest. Returns
// the walk's records, in its order (d sorts before e).
std::vector<std::string> Chain(const std::string &top, size_t depth, const std::string &leaf)
{
    std::vector<std::string> names;
    for (size_t level = depth + 1; level-- > 0;) {
        std::string name = top;
        for (size_t i = 0; i < level; i++)
            name += "/d";
        names.push_back(name + "/e/" + leaf);
    }
    return names;
}

struct WalkCase {
    std::string name;
    std::vector<std::string> files;
    std::string after;              // the folder listed when the change is made
    std::string move, to, in = "";  // move is renamed to, and in (if any) to move
    // The records, in order; none: each level of the deep tree's.
    std::vector<std::string> expected;
};

// In the system's own form: on Windows the \\?\ form, which takes any length.
fs::path Native(const fs::path &path)
{
#ifdef _WIN32
    return L"\\\\?\\" + path.lexically_normal().make_preferred().native();
#else
    return path;
#endif
}

// Removes a tree of any depth, each folder in it moved up beside it first
// (MinGW's directory_iterator takes no name past MAX_PATH), under a name
// no other run of the tests takes.
void RemoveTree(const fs::path &folder)
{
    static int moved = 0;
    static const std::string run = std::to_string(std::random_device()());
    std::error_code error;
    std::vector<fs::path> inner;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder, error)) {
        if (entry.is_directory(error))
            inner.push_back(entry.path());
        else
            fs::remove(entry.path(), error);
    }
    for (const fs::path &each : inner) {
        const fs::path beside = folder.parent_path() / ("removed-" + run + "-" + std::to_string(moved++));
        fs::rename(each, beside, error);
        RemoveTree(beside);
    }
    fs::remove(folder, error);
}

// Two threads that take turns at listing a walk's folders, as the threads
// of a run may: a folder is opened in one that the other thread holds open.
// The second lists every eighth level from the first on, so that the first
// still holds more levels of a deep tree than it keeps open.
class TakingTurns {
public:
    TakingTurns()
    {
        for (Turn &turn : turns_)
            turn.thread = std::thread([&turn] { Serve(turn); });
    }
    ~TakingTurns()
    {
        for (Turn &turn : turns_) {
            {
                const std::lock_guard<std::mutex> held(turn.lock);
                turn.stop = true;
            }
            turn.changed.notify_all();
            turn.thread.join();
        }
    }
    TakingTurns(const TakingTurns &) = delete;
    TakingTurns &operator=(const TakingTurns &) = delete;

    // Runs task in the thread whose turn the level gives, and waits for it.
    void Run(size_t level, const std::function<void()> &task)
    {
        Turn &turn = turns_[level % 8 == 1];
        std::unique_lock<std::mutex> held(turn.lock);
        turn.task = &task;
        turn.changed.notify_all();
        turn.changed.wait(held, [&] { return !turn.task; });
    }

private:
    struct Turn {
        std::thread thread;
        std::mutex lock;
        std::condition_variable changed;
        const std::function<void()> *task = nullptr;
        bool stop = false;
    };

    static void Serve(Turn &turn)
    {
        std::unique_lock<std::mutex> held(turn.lock);
        while (turn.changed.wait(held, [&] { return turn.task || turn.stop; }), !turn.stop) {
            (*turn.task)();
            turn.task = nullptr;
            turn.changed.notify_all();
        }
    }

    Turn turns_[2];
};

// Walks a directory as WalkDirectory does, each folder listed in the thread
// whose turn its level gives.
void WalkInTurns(const Target &directory, Targets &targets, TakingTurns &turns, size_t level)
{
    std::optional<DirectoryEntries> entries;
    turns.Run(level, [&] { entries.emplace(directory, targets.adjuster()); });
    while (!entries->Done()) {
        Listing slice;
        entries->Next(64, slice);
        for (Target &entry : slice.entries) {
            if (entry.directory)
                WalkInTurns(entry, targets, turns, level + 1);
            else
                targets.add(std::move(entry));
        }
    }
}

// A case, walked in one thread or in two taking turns.
class WalkHeld : public testing::TestWithParam<std::tuple<WalkCase, bool>> {
protected:
    const WalkCase &Case() const { return std::get<0>(GetParam()); }

    void SetUp() override
    {
        // A folder made for this run alone: the suites of two builds may
        // run at once.
        std::random_device random;
        do
            root_ = fs::temp_directory_path() / ("ravlo-walk-" + std::to_string(random()) + "-" + Case().name);
        while (!fs::create_directory(Native(root_)));
        for (const std::string &file : Case().files) {
            fs::create_directories(Native((root_ / fs::u8path(file)).parent_path()));
            std::ofstream(Native(root_ / fs::u8path(file)));
        }
    }
    void TearDown() override
    {
        RemoveTree(Native(root_));
        EXPECT_FALSE(fs::exists(Native(root_)));
    }

    // The records of a walk of the folder top, each named relative to the
    // case's folder, an error marked so; the change is made once the folder
    // after has been listed.
    std::vector<std::string> Walk()
    {
        const WalkCase &c = Case();
        std::vector<std::string> seen;
        Targets targets;
        targets.add = [&](Target &&target) {
            const std::string name = fs::u8path(target.name).lexically_relative(root_).generic_u8string();
            seen.push_back(name + (target.error ? " (error)" : ""));
        };
        bool changed = false;
        targets.adjuster = [&]() -> std::function<void(Listing &)> {
            return [&](Listing &listing) {
                const auto inAfter = [&](const Target &entry) {
                    return fs::u8path(entry.name).parent_path() == root_ / fs::u8path(c.after);
                };
                if (changed || c.after.empty() || std::none_of(listing.entries.begin(), listing.entries.end(), inAfter))
                    return;
                changed = true;
                fs::rename(Native(root_ / fs::u8path(c.move)), Native(root_ / fs::u8path(c.to)));
                if (!c.in.empty())
                    fs::rename(Native(root_ / fs::u8path(c.in)), Native(root_ / fs::u8path(c.move)));
            };
        };
        std::vector<Target> given;
        Targets arguments;
        arguments.add = [&](Target &&target) { given.push_back(std::move(target)); };
        AddArgument((root_ / "top").u8string(), true, arguments);
        EXPECT_EQ(given.size(), 1u);
        TakingTurns turns;
        for (const Target &directory : given) {
            if (std::get<1>(GetParam()))
                WalkInTurns(directory, targets, turns, 0);
            else
                WalkDirectory(directory, targets);
        }
        EXPECT_TRUE(changed || c.after.empty()) << "the walk never listed " << c.after;
        return seen;
    }

    fs::path root_;
};

// Deeper than the folders a thread keeps open, walked in one thread or
// seven levels in eight in one (TakingTurns): the levels the walk goes back
// to are opened again, each in its parent, from the top.
const size_t PAST_THE_BUDGET = MOST_FOLDERS_HELD + 64;

std::vector<std::string> Concatenated(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<WalkCase> WalkCases()
{
    const std::vector<std::string> deep = Chain("top/a", PAST_THE_BUDGET, "f.m2v");
    const std::string deepest = deep.front().substr(0, deep.front().size() - std::string("/e/f.m2v").size());
    return {
        // The folders in a folder renamed after it was listed are found
        // where it is now: their records keep the names the walk gave them.
        {"Renamed", REAL, "top/a", "top/a", "top/moved", "", REAL},
        // ... and not in another folder put where it was.
        {"ReplacedByAnother", Concatenated(REAL, DECOY), "top/a", "top/a", "top/moved", "decoy", REAL},
        // A tree deeper than the folders kept open, walked whole.
        {"DeeperThanTheFoldersKept", deep, "", "", "", "", deep},
        // The same tree with its top folder swapped for another when the walk
        // is deepest: the levels opened again from the top are not found, the
        // other folder's files never listed (checked below).
        {"DeepAndReplaced",
         Concatenated(deep, Chain("decoy", PAST_THE_BUDGET, "decoy.m2v")),
         deepest,
         "top/a",
         "top/moved",
         "decoy",
         {}},
    };
}

TEST_P(WalkHeld, ListsTheFoldersItOpened)
{
    const std::vector<std::string> seen = Walk();
    if (!Case().expected.empty()) {
        EXPECT_EQ(seen, Case().expected);
        return;
    }
    // Each level's file is found in the folder the walk opened, or else its
    // folder is not found: never listed from the other folder. The deepest
    // levels are still held, and some opened again from the top, where the
    // other folder is now.
    const std::vector<std::string> real = Chain("top/a", PAST_THE_BUDGET, "f.m2v");
    const auto notFound = [](const std::string &file) { return file.substr(0, file.rfind('/')) + " (error)"; };
    if (std::get<1>(GetParam())) {
        // The folder swapped is one the second thread holds all along: each
        // level is opened again in it, and found.
        EXPECT_EQ(seen, real);
        return;
    }
    ASSERT_EQ(seen.size(), real.size());
    EXPECT_EQ(seen.front(), real.front());
    size_t errors = 0;
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_TRUE(seen[i] == real[i] || seen[i] == notFound(real[i])) << seen[i];
        errors += seen[i] != real[i];
    }
    EXPECT_GT(errors, 0u) << "no level was opened again from the top";
}

INSTANTIATE_TEST_SUITE_P(WalkCases, WalkHeld, testing::Combine(testing::ValuesIn(WalkCases()), testing::Bool()),
                         [](const testing::TestParamInfo<WalkHeld::ParamType> &info) {
                             return std::get<0>(info.param).name + (std::get<1>(info.param) ? "InThreads" : "");
                         });

}  // namespace
