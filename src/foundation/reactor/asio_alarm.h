#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "foundation/reactor/reactor_alarm.h"

namespace quorvel {

class AsioReactor;

// A delay as boost.asio's timers take it, saturated instead of overflowing.
std::chrono::nanoseconds toAsioDelay(const Duration& delay);

// One boost.asio timer per alarm. Re-arming for a later time leaves the queued wait
// alone: when it fires early it waits on for the rest, so a flood of re-arms costs
// no queued work. Only an earlier time re-aims the timer, which completes the old
// wait as aborted on the next turn.
class AsioAlarm : public ReactorAlarm {
public:
    AsioAlarm(AsioReactor& reactor, std::function<void()> function);
    ~AsioAlarm() override;
    AsioAlarm(const AsioAlarm&) = delete;
    AsioAlarm& operator=(const AsioAlarm&) = delete;

    void arm(const Duration& delay) override;
    void disarm() override;

private:
    using Clock = boost::asio::steady_timer::clock_type;
    struct State;

    static void startWait(AsioReactor& reactor, const std::shared_ptr<State>& state);
    static void onWaitEnded(AsioReactor& reactor, const std::weak_ptr<State>& weak, uint64_t wait);

    AsioReactor& reactor_;
    // Shared weakly with the queued wait, which may complete after the alarm is gone.
    std::shared_ptr<State> state_;
};

}  // namespace quorvel
