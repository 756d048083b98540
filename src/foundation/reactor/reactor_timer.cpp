/*
 * Wraps one alarm as a restartable timer. start() first clears the old run through cancel(), then
 * arms the alarm, whose expiry reaches onExpired(). That runs the callback and re-arms a periodic
 * timer, with restarted_ telling it whether the callback called start() or cancel() meanwhile.
 */
#include "foundation/reactor/reactor_timer.h"

#include "foundation/reactor/reactor.h"

namespace quorvel {

ReactorTimer::ReactorTimer(const std::shared_ptr<Reactor>& reactor)
    : reactor_(reactor), alarm_(reactor->createAlarm([this] { onExpired(); })) {}

ReactorTimer::~ReactorTimer() = default;

void ReactorTimer::cancel() {
    alarm_->disarm();
    interval_ = Duration();
    periodic_ = false;
    callback_ = nullptr;
    restarted_ = true;
}

void ReactorTimer::start(const Duration& interval, const std::function<void()>& callback,
                         bool periodic) {
    cancel();
    interval_ = interval;
    periodic_ = periodic;
    callback_ = callback;
    alarm_->arm(interval_);
    restarted_ = true;
}

void ReactorTimer::onExpired() {
    restarted_ = false;
    // Moved into a local so that isActive() is already false inside the callback, and so that
    // restarting or destroying the timer there cannot destroy the function while it runs.
    std::function<void()> callback = std::move(callback_);
    callback_ = nullptr;
    const bool periodic = std::exchange(periodic_, false);
    const std::weak_ptr<int> alive = lifetime_;
    if (callback) {
        callback();
    }
    if (alive.expired()) {
        return;  // the callback destroyed this timer; touch nothing of it
    }
    if (periodic && !restarted_ && interval_ != Duration()) {
        periodic_ = true;
        callback_ = std::move(callback);
        alarm_->arm(interval_);
    }
}

}  // namespace quorvel
