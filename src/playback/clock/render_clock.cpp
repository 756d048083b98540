/*
 * Turns wall time into render time and back from one small state: two base times, a speed and a
 * pause flag. Readers take a snapshot with load() and compute from that, except the speed and
 * pause getters, which read their one atomic. A change builds a whole new state, from a snapshot
 * or from defaults, and publishes it with store(), so of two changes made at once one could be
 * lost. Changes of speed or pause go through rebased(), which banks the render time reached so far
 * under the old settings.
 */
#include "playback/clock/render_clock.h"

#include <cmath>
#include <ostream>
#include <thread>
#include <utility>

#include "foundation/base/time_provider.h"

namespace quorvel {

namespace {

// A reader that finds a change in progress spins this many times before it lets the
// writer's thread run.
constexpr int kSpinsBeforeYield = 64;

// Truncates toward zero; values beyond the 64-bit range saturate and NaN (from a NaN
// speed) gives 0, so no speed can make the conversion undefined.
Duration toMicroseconds(double micros) {
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (std::isnan(micros)) {
        return Duration(0);
    }
    // 2^63 is exact as a double but the largest int64_t, 2^63 - 1, is not, so equality must
    // saturate too: casting 2^63 itself would be undefined.
    if (micros >= kLimit) {
        return Duration::max();
    }
    if (micros <= -kLimit) {
        return Duration::min();
    }
    return Duration(static_cast<int64_t>(micros));
}

double toDouble(Duration d) {
    return static_cast<double>(d.totalMicroseconds());
}

}  // namespace

RenderClock::RenderClock(std::shared_ptr<TimeProvider> timeProvider)
    : timeProvider_(std::move(timeProvider)) {}

RenderClock::State RenderClock::load() const {
    for (int spins = 0;; ++spins) {
        const uint32_t before = sequence_.load(std::memory_order_acquire);
        if ((before & 1U) == 0) {
            State state;
            state.baseRenderTime = Time(baseRenderTime_.load(std::memory_order_relaxed));
            state.baseClockTime = Time(baseClockTime_.load(std::memory_order_relaxed));
            state.speed = speed_.load(std::memory_order_relaxed);
            state.paused = paused_.load(std::memory_order_relaxed);
            // Keeps the field reads above from sinking below the second look at the sequence;
            // without it a half-written state could pass the check.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (sequence_.load(std::memory_order_relaxed) == before) {
                return state;
            }
        }
        if (spins >= kSpinsBeforeYield) {
            std::this_thread::yield();
        }
    }
}

void RenderClock::store(const State& state) {
    const uint32_t sequence = sequence_.load(std::memory_order_relaxed);
    sequence_.store(sequence + 1, std::memory_order_relaxed);
    // A reader that sees any new field value must also see the odd sequence, so this fence stands
    // between them; the release store of the even value then publishes the complete set.
    std::atomic_thread_fence(std::memory_order_release);
    baseRenderTime_.store(state.baseRenderTime.toTimestamp(), std::memory_order_relaxed);
    baseClockTime_.store(state.baseClockTime.toTimestamp(), std::memory_order_relaxed);
    speed_.store(state.speed, std::memory_order_relaxed);
    paused_.store(state.paused, std::memory_order_relaxed);
    sequence_.store(sequence + 2, std::memory_order_release);
}

Time RenderClock::renderTimeAt(const State& state, Time now) {
    if (state.paused) {
        return state.baseRenderTime;
    }
    return state.baseRenderTime + toMicroseconds(toDouble(now - state.baseClockTime) * state.speed);
}

Time RenderClock::getTime() const {
    // The snapshot first: a change made after it is then judged at a later instant,
    // never an earlier one.
    const State state = load();
    return renderTimeAt(state, timeProvider_->now());
}

Time RenderClock::toClockTime(const Time& renderTime) const {
    const State state = load();
    // Speed 0 must be caught here, before the division below.
    if (state.speed == 0.0 || state.paused) {
        return Time::max();
    }
    if (!state.baseClockTime.isValid()) {
        return Time::min();
    }
    return state.baseClockTime +
           toMicroseconds(toDouble(renderTime - state.baseRenderTime) / state.speed);
}

double RenderClock::getSpeed() const {
    return speed_.load(std::memory_order_relaxed);
}

bool RenderClock::isPaused() const {
    return paused_.load(std::memory_order_relaxed);
}

bool RenderClock::isReversed() const {
    return getSpeed() < 0.0;
}

void RenderClock::advance(Duration d) {
    State state = load();
    state.baseClockTime -= d;
    store(state);
}

RenderClock::State RenderClock::rebased() const {
    State state = load();
    const Time now = timeProvider_->now();
    // Must come before the base wall time is overwritten, since the elapsed time is measured from
    // the old one; the same instant serves both, so no time is lost between them.
    state.baseRenderTime = renderTimeAt(state, now);
    state.baseClockTime = now;
    return state;
}

void RenderClock::rebase() {
    store(rebased());
}

void RenderClock::clear() {
    store(State{});
}

void RenderClock::setTime(const Time& t) {
    State state = load();
    state.baseRenderTime = t;
    state.baseClockTime = timeProvider_->now();
    store(state);
}

void RenderClock::setPaused(bool paused) {
    State state = rebased();
    // The re-base ran under the old flag: pausing banks the time run so far, and resuming restarts
    // from the frozen time with the paused stretch left out.
    state.paused = paused;
    store(state);
}

void RenderClock::setSpeed(double speed) {
    State state = rebased();
    state.speed = speed;
    store(state);
}

std::ostream& operator<<(std::ostream& out, const RenderClock& clock) {
    const RenderClock::State state = clock.load();
    if (!state.baseClockTime.isValid()) {
        return out << "RC(inactive)";
    }
    out << "RC(" << RenderClock::renderTimeAt(state, clock.timeProvider_->now());
    if (state.paused) {
        out << ", paused";
    } else {
        out << ", speed " << state.speed;
    }
    return out << ")";
}

}  // namespace quorvel
