#pragma once

#include <functional>
#include <memory>

#include "foundation/base/time.h"
#include "foundation/reactor/reactor_alarm.h"

namespace quorvel {

class Reactor;

// A restartable one-shot or periodic timer on the reactor. Its callback runs on the
// reactor thread under the reactor lock, and never after cancel(), a new start() or
// the timer's destruction. The callback may restart, cancel or destroy the timer.
// Use it on the reactor thread or under the reactor lock. The timer keeps one alarm
// on the reactor, so restarting it on every event leaves one wait queued, not one
// per restart.
class ReactorTimer {
public:
    explicit ReactorTimer(const std::shared_ptr<Reactor>& reactor);
    ~ReactorTimer();
    ReactorTimer(const ReactorTimer&) = delete;
    ReactorTimer& operator=(const ReactorTimer&) = delete;

    // A periodic timer measures each period from the end of the previous callback;
    // with an interval of 0 it runs once.
    void start(const Duration& interval, const std::function<void()>& callback, bool periodic);
    void cancel();
    bool isActive() const { return static_cast<bool>(callback_); }

private:
    void onExpired();

    std::shared_ptr<Reactor> reactor_;
    std::unique_ptr<ReactorAlarm> alarm_;
    Duration interval_;
    bool periodic_ = false;
    std::function<void()> callback_;
    bool restarted_ = false;
    // Lets an expiry notice that its own callback destroyed the timer.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace quorvel
