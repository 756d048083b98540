#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/reactor/reactor.h"
#include "playback/clock/testing/manual_time_provider.h"

namespace quorvel::testing {

// A reactor whose time is a ManualTimeProvider: posted and delayed work runs only
// inside runFor, on the calling thread, in due order, with the clock moved to each
// item's due time first. Lets the audio tests play minutes of sound in
// milliseconds, deterministically.
class ManualReactor : public Reactor {
public:
    explicit ManualReactor(
        std::shared_ptr<ManualTimeProvider> time = std::make_shared<ManualTimeProvider>());

    void postDelayed(const AsyncHandle& owner, const Duration& delay,
                     const std::function<void()>& function) override;
    void post(const AsyncHandle& owner, std::function<void()> function) override;
    std::unique_ptr<ReactorAlarm> createAlarm(const std::function<void()>& function) override;
    void addTickListener(const AsyncHandle& owner, const Delegate<void()>& listener) override;
    void setCallback(std::function<void()> callback) override;
    std::shared_ptr<TimeProvider> timeProvider() override { return time_; }
    void lock() override { mutex_.lock(); }
    void unlock() override { mutex_.unlock(); }

    const std::shared_ptr<ManualTimeProvider>& clock() const { return time_; }
    // Runs what is due now, then moves the clock on through `d`, running each item
    // as it falls due; ends with the clock at now + d. Work that throws propagates.
    void runFor(Duration d);
    void runReady() { runFor(Duration()); }
    // Delayed items and alarms run so far (posts excluded): the loop's wake-ups.
    uint64_t delayedRuns() const { return delayedRuns_; }

private:
    struct Item {
        AsyncStub owner;
        std::function<void()> function;
        bool delayed = false;
        // Alarm items: the alarm's arming they belong to.
        std::shared_ptr<uint64_t> alarmArming;
        uint64_t arming = 0;
    };
    class Alarm;

    void schedule(Time due, Item item);

    std::shared_ptr<ManualTimeProvider> time_;
    std::recursive_mutex mutex_;
    // Due time, then order of scheduling.
    std::multimap<std::pair<Time, uint64_t>, Item> queue_;
    uint64_t sequence_ = 0;
    uint64_t delayedRuns_ = 0;
};

}  // namespace quorvel::testing
