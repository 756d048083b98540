/*
 * Arming an alarm stores a deadline in a state shared with the queued timer wait, and starts a
 * wait only if none is queued or the queued one would end too late. When the latest wait ends, it
 * reads that state under the reactor lock and calls the function, waits on for the rest, or does
 * nothing. Disarming just clears a flag and leaves the wait queued.
 */
#include "foundation/reactor/asio_alarm.h"

#include <limits>

#include "foundation/reactor/asio_reactor.h"
#include "foundation/reactor/scoped_reactor_lock.h"

namespace quorvel {

std::chrono::nanoseconds toAsioDelay(const Duration& delay) {
    // The largest count of microseconds that still fits in int64_t once multiplied by 1000:
    // 9223372036854775, about 292 years.
    constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000;
    const int64_t micros = delay.totalMicroseconds();
    if (micros > kLimit) {
        return std::chrono::nanoseconds::max();
    }
    return std::chrono::nanoseconds(micros < -kLimit ? -kLimit * 1000 : micros * 1000);
}

struct AsioAlarm::State {
    State(boost::asio::io_context& context, std::function<void()> call)
        : timer(context), function(std::move(call)) {}

    boost::asio::steady_timer timer;
    std::function<void()> function;
    Clock::time_point deadline;
    // Numbers the waits; only the latest one may call the function.
    uint64_t wait = 0;
    // Armed means the function is due at the deadline; waiting means a wait is queued, which stays
    // true after disarm() until that wait ends.
    bool armed = false;
    bool waiting = false;
};

namespace {

std::chrono::steady_clock::time_point deadlineAfter(const Duration& delay) {
    const auto now = std::chrono::steady_clock::now();
    const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::max(toAsioDelay(delay), std::chrono::nanoseconds(0)));
    // Compares with the room left on the clock, because now + step would itself overflow for a
    // saturated delay.
    if (step > std::chrono::steady_clock::time_point::max() - now) {
        return std::chrono::steady_clock::time_point::max();
    }
    return now + step;
}

}  // namespace

AsioAlarm::AsioAlarm(AsioReactor& reactor, std::function<void()> function)
    : reactor_(reactor),
      state_(std::make_shared<State>(reactor.ioContext(), std::move(function))) {}

// Destroying the timer completes its wait as aborted; the wait finds the state gone.
AsioAlarm::~AsioAlarm() = default;

void AsioAlarm::arm(const Duration& delay) {
    state_->deadline = deadlineAfter(delay);
    state_->armed = true;
    // Armed for 10 ms and at once re-armed for 50, the queued wait ends at 10 ms and a new one
    // covers the other 40.
    if (state_->waiting && state_->timer.expiry() <= state_->deadline) {
        return;
    }
    startWait(reactor_, state_);
}

void AsioAlarm::disarm() {
    state_->armed = false;
}

void AsioAlarm::startWait(AsioReactor& reactor, const std::shared_ptr<State>& state) {
    state->timer.expires_at(state->deadline);
    state->waiting = true;
    // Setting the expiry cancelled any earlier wait, but its handler still runs; the new number
    // makes it return without effect.
    const uint64_t wait = ++state->wait;
    reactor.waitStarted();
    state->timer.async_wait(
        [&reactor, weak = std::weak_ptr<State>(state), wait](const boost::system::error_code&) {
            onWaitEnded(reactor, weak, wait);
        });
}

void AsioAlarm::onWaitEnded(AsioReactor& reactor, const std::weak_ptr<State>& weak, uint64_t wait) {
    ScopedReactorLock lock(reactor);
    reactor.waitEnded();
    // Keeps the state, and so the function, alive while the function runs, even
    // when the function destroys the alarm.
    const std::shared_ptr<State> state = weak.lock();
    if (!state || state->wait != wait) {
        return;
    }
    state->waiting = false;
    if (!state->armed) {
        return;
    }
    if (Clock::now() < state->deadline) {
        startWait(reactor, state);
        return;
    }
    // Cleared before the call, so the function can arm the alarm again.
    state->armed = false;
    state->function();
}

}  // namespace quorvel
