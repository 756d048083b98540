#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/base/time_provider.h"

namespace quorvel::testing {

// A wall clock that moves only when the test moves it. Both clocks advance together;
// any thread may read them while the test thread sets them.
class ManualTimeProvider : public TimeProvider {
public:
    explicit ManualTimeProvider(Time start = Time::fromSeconds(1'700'000'000))
        : wall_(start.toTimestamp()) {}

    Time now() override { return Time(wall_.load(std::memory_order_relaxed)); }
    SteadyTime steadyNow() override { return SteadyTime(steady_.load(std::memory_order_relaxed)); }

    void advance(Duration d) {
        wall_.fetch_add(static_cast<uint64_t>(d.totalMicroseconds()), std::memory_order_relaxed);
        steady_.fetch_add(d.totalMicroseconds(), std::memory_order_relaxed);
    }
    void set(Time t) { wall_.store(t.toTimestamp(), std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> wall_;
    std::atomic<int64_t> steady_{0};
};

}  // namespace quorvel::testing
