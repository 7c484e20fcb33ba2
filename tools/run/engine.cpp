/*
 * Tells which paths the adding thread must check itself, and provides two engines: one checks each
 * path as it is added, the other delays making a real engine until paths come. The delaying engine
 * may hold back its first path; a second one starts the real engine, which gets both in order.
 * Finish must follow the last Add, since a path still held gets its record only there.
 */
#include "run/engine.h"

#include <algorithm>
#include <optional>
#include <utility>

bool MustCheckHere(const Target &target)
{
    // One file of a recording that names a descriptor keeps the whole target in this thread.
    return static_cast<bool>(target.error) || target.standardInput || NamesThisProcess(target) ||
           std::any_of(target.recording.begin(), target.recording.end(), [](const RecordingFile &file) {
               Target named;
               named.path = file.path;
               return NamesThisProcess(named);
           });
}

namespace {

class Here final : public Engine {
public:
    Here(CheckPath check, RecordSink sink) : check_(std::move(check)), sink_(std::move(sink)) {}

    void Add(Target &&target) override
    {
        sink_.emit(check_(target));
        sink_.flush();
    }
    void Finish() override {}

private:
    CheckPath check_;
    RecordSink sink_;
};

class Started final : public Engine {
public:
    Started(std::function<std::unique_ptr<Engine>()> start, CheckPath alone, RecordSink sink)
        : start_(std::move(start)), alone_(std::move(alone)), sink_(std::move(sink))
    {
    }

    void Add(Target &&target) override
    {
        if (!started_ && alone_ && !first_) {
            first_ = std::move(target);
            return;
        }
        if (!started_)
            started_ = start_();
        // The held path goes in ahead of the new one, which keeps the records in order; emptying
        // first_ stops Finish from checking it again.
        if (first_)
            started_->Add(*std::exchange(first_, std::nullopt));
        started_->Add(std::move(target));
    }
    void Finish() override
    {
        if (first_)
            CheckingHere(alone_, sink_)->Add(*std::exchange(first_, std::nullopt));
        if (started_)
            started_->Finish();
    }
    std::string StartWarning() const override { return started_ ? started_->StartWarning() : ""; }

private:
    std::function<std::unique_ptr<Engine>()> start_;
    CheckPath alone_;
    RecordSink sink_;
    std::optional<Target> first_;
    std::unique_ptr<Engine> started_;
};

}  // namespace

std::unique_ptr<Engine> CheckingHere(CheckPath check, RecordSink sink)
{
    return std::make_unique<Here>(std::move(check), std::move(sink));
}

std::unique_ptr<Engine> StartedByPaths(std::function<std::unique_ptr<Engine>()> start, CheckPath alone, RecordSink sink)
{
    return std::make_unique<Started>(std::move(start), std::move(alone), std::move(sink));
}
