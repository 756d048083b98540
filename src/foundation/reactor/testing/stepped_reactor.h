#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "foundation/base/time.h"
#include "foundation/base/time_provider.h"
#include "foundation/reactor/reactor.h"

namespace quorvel::testing {

// A reactor for tests whose clock moves only when the test moves it. Posted,
// delayed and alarmed work runs inside advance() and runReady(), on the calling
// thread, in due order, with the clock set to each item's due time before it runs;
// work whose owner has gone is dropped. So a ten-second timer is ten seconds of
// the test's choosing, not of its run time. There are no sockets and no ticks.
// Use it from one thread; the lock is there for code that takes it.
class SteppedReactor : public Reactor {
public:
    // Work that posts itself again at once would hold one instant for ever.
    static constexpr uint64_t kMaxRunsPerInstant = 100'000;

    explicit SteppedReactor(Time start = Time::fromSeconds(1'700'000'000));
    ~SteppedReactor() override;

    void postDelayed(const AsyncHandle& owner, const Duration& delay,
                     const std::function<void()>& function) override;
    void post(const AsyncHandle& owner, std::function<void()> function) override;
    std::unique_ptr<ReactorAlarm> createAlarm(const std::function<void()>& function) override;
    // Throws std::logic_error: nothing here ticks.
    void addTickListener(const AsyncHandle& owner, const Delegate<void()>& listener) override;
    void setCallback(std::function<void()> callback) override { callback_ = std::move(callback); }
    std::shared_ptr<TimeProvider> timeProvider() override;
    void lock() override { mutex_.lock(); }
    void unlock() override { mutex_.unlock(); }

    Time now() const;
    // Runs what is due, moving the clock through `span` item by item; ends with the
    // clock `span` later. Throws std::runtime_error past kMaxRunsPerInstant at one
    // instant; exceptions of the work pass through.
    void advance(const Duration& span);
    void runReady() { advance(Duration()); }
    // Items waiting, due or not (dropped ones count until their time).
    size_t pending() const;

private:
    class Clock;
    class Alarm;

    struct Item {
        AsyncStub owner;
        std::function<void()> function;
        // For an alarm: its arming counter and the arming this item belongs to.
        std::shared_ptr<uint64_t> arming;
        uint64_t armedAs = 0;
    };

    void schedule(Time due, Item item);
    bool takeDue(Time end, Item& item);

    std::shared_ptr<Clock> clock_;
    mutable std::recursive_mutex mutex_;
    // By due time, then by the order of scheduling.
    std::multimap<std::pair<Time, uint64_t>, Item> queue_;
    uint64_t sequence_ = 0;
    std::function<void()> callback_;
};

}  // namespace quorvel::testing
