/*
 * Computes the numbers behind performance counters: a smoothed mean, a level with its statistics,
 * and an event total with a windowed rate. Updates and snapshots hold the counter's mutex. Each
 * report copies the values through snapshot() first and calls the visitor once the lock is free,
 * so a visitor may use the counter again without deadlock.
 */
#include "foundation/diag/perf_counter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "foundation/base/system_time_provider.h"

namespace quorvel::perf {

namespace {
constexpr double kLevelAlpha = 50;
const Duration kRateWindow = Duration::seconds(2);
}  // namespace

MovingAverage::MovingAverage(double alpha) : alpha_(alpha) {
    // Written as a negation so that NaN, for which every comparison is false, is rejected too.
    if (!(alpha >= 1)) {
        throw std::invalid_argument("MovingAverage: alpha must be >= 1");
    }
}

void MovingAverage::add(double x) {
    if (!initialized_) {
        value_ = x;
        initialized_ = true;
        return;
    }
    // With alpha 50, a mean of 10 and a new value of 20 this gives (49 * 10 + 20) / 50 = 10.2.
    value_ = ((alpha_ - 1) * value_ + x) / alpha_;
}

void MovingAverage::reset() {
    value_ = 0;
    initialized_ = false;
}

LevelCounterWithStats::LevelCounterWithStats()
    : min_(std::numeric_limits<int32_t>::max()),
      max_(std::numeric_limits<int32_t>::min()),
      mean_(kLevelAlpha),
      variance_(kLevelAlpha) {}

void LevelCounterWithStats::setLevel(int32_t value) {
    std::lock_guard lock(mutex_);
    level_ = value;
    // min_ and max_ start at the opposite ends of the range, so the first sample replaces both.
    min_ = std::min(min_, value);
    max_ = std::max(max_, value);
    // The deviation is taken from the mean before this sample moves it, so mean_.add must stay
    // last. The first sample has no mean to differ from and leaves the variance empty.
    if (mean_.initialized()) {
        const double d = value - mean_.value();
        variance_.add(d * d);
    }
    mean_.add(value);
}

void LevelCounterWithStats::setLevelWithoutStats(int32_t value) {
    std::lock_guard lock(mutex_);
    level_ = value;
}

void LevelCounterWithStats::resetLevel() {
    // Takes no lock here: the callee locks the mutex, which is not recursive.
    setLevelWithoutStats(0);
}

void LevelCounterWithStats::reset() {
    std::lock_guard lock(mutex_);
    level_ = 0;
    min_ = std::numeric_limits<int32_t>::max();
    max_ = std::numeric_limits<int32_t>::min();
    mean_.reset();
    variance_.reset();
}

LevelSnapshot LevelCounterWithStats::snapshot() {
    std::lock_guard lock(mutex_);
    // Until a sample arrives min_ and max_ hold their starting extremes, which are reported as 0.
    const bool sampled = mean_.initialized();
    return {level_, sampled ? min_ : 0, sampled ? max_ : 0, mean_.value(),
            std::sqrt(variance_.value())};
}

void LevelCounterWithStats::report(const std::string& name, CounterVisitor& visitor) {
    const LevelSnapshot values = snapshot();
    visitor.visitLevel(name, values);
}

RateCounter::RateCounter() : RateCounter(std::make_shared<SystemTimeProvider>()) {}

RateCounter::RateCounter(std::shared_ptr<TimeProvider> clock) : clock_(std::move(clock)) {}

void RateCounter::add(uint64_t count) {
    std::lock_guard lock(mutex_);
    total_ += count;
    const Time now = clock_->now();
    if (!windowStart_.isValid()) {
        windowStart_ = now;
    } else if (const Duration elapsed = now - windowStart_; elapsed >= kRateWindow) {
        // 100 events over 2.5 seconds give a rate of 40. The add that closes a window is not part
        // of it; its count opens the next one below.
        rate_ = static_cast<double>(windowCount_) * Duration::kMicrosPerSecond /
                static_cast<double>(elapsed.totalMicroseconds());
        windowCount_ = 0;
        windowStart_ = now;
    }
    windowCount_ += count;
}

void RateCounter::reset() {
    std::lock_guard lock(mutex_);
    total_ = 0;
    windowCount_ = 0;
    // An invalid start makes the next add open a fresh window instead of measuring from the old
    // one.
    windowStart_ = Time();
    rate_ = 0;
}

RateSnapshot RateCounter::snapshot() {
    std::lock_guard lock(mutex_);
    return {total_, rate_};
}

void RateCounter::report(const std::string& name, CounterVisitor& visitor) {
    const RateSnapshot values = snapshot();
    visitor.visitRate(name, values);
}

}  // namespace quorvel::perf
