/*
 * Simulates a reactor with a queue ordered by due time and a clock that advance() moves. Posts,
 * delayed calls and alarms all become items through schedule(). advance() takes them one at a time
 * with takeDue(), which sets the clock to the item's time, and then runs those whose owner lives
 * and whose arming is still the latest.
 */
#include "foundation/reactor/testing/stepped_reactor.h"

#include <atomic>
#include <stdexcept>

namespace quorvel::testing {

// The reactor's time: the wall clock from the start given, the steady clock from 0,
// both moved only by the reactor.
class SteppedReactor::Clock : public TimeProvider {
public:
    explicit Clock(Time start) : start_(start) {}
    Time now() override { return start_ + Duration::microseconds(elapsed_.load()); }
    SteadyTime steadyNow() override { return SteadyTime(elapsed_.load()); }
    // Moves the clock forward only. An item that is already overdue, or an outer advance() ending
    // before a nested one did, leaves the time as it is.
    void set(Time to) {
        const int64_t micros = (to - start_).totalMicroseconds();
        if (micros > elapsed_.load()) {
            elapsed_.store(micros);
        }
    }

private:
    const Time start_;
    std::atomic<int64_t> elapsed_{0};
};

// Replaces an arming by number instead of removing its item from the queue. Arming twice queues
// items numbered 1 and 2 and leaves the counter at 2, so advance() skips the first and runs the
// second; disarm() raises the counter to 3 and neither runs.
class SteppedReactor::Alarm : public ReactorAlarm {
public:
    Alarm(SteppedReactor& reactor, std::function<void()> function)
        : reactor_(reactor), function_(std::move(function)) {}

    void arm(const Duration& delay) override {
        reactor_.schedule(reactor_.now() + delay,
                          Item{handle_.getStub(), function_, arming_, ++*arming_});
    }
    void disarm() override { ++*arming_; }

private:
    SteppedReactor& reactor_;
    std::function<void()> function_;
    // Shared with the queued items, because advance() reads the counter even when the alarm itself
    // is gone.
    std::shared_ptr<uint64_t> arming_ = std::make_shared<uint64_t>(0);
    AsyncHandle handle_;
};

SteppedReactor::SteppedReactor(Time start) : clock_(std::make_shared<Clock>(start)) {}

SteppedReactor::~SteppedReactor() = default;

std::shared_ptr<TimeProvider> SteppedReactor::timeProvider() {
    return clock_;
}

Time SteppedReactor::now() const {
    return clock_->now();
}

void SteppedReactor::schedule(Time due, Item item) {
    std::lock_guard lock(mutex_);
    queue_.emplace(std::make_pair(due, sequence_++), std::move(item));
}

void SteppedReactor::postDelayed(const AsyncHandle& owner, const Duration& delay,
                                 const std::function<void()>& function) {
    schedule(now() + delay, Item{owner.getStub(), function, nullptr, 0});
}

void SteppedReactor::post(const AsyncHandle& owner, std::function<void()> function) {
    schedule(now(), Item{owner.getStub(), std::move(function), nullptr, 0});
}

std::unique_ptr<ReactorAlarm> SteppedReactor::createAlarm(const std::function<void()>& function) {
    return std::make_unique<Alarm>(*this, function);
}

void SteppedReactor::addTickListener(const AsyncHandle&, const Delegate<void()>&) {
    throw std::logic_error("SteppedReactor has no ticks");
}

size_t SteppedReactor::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

bool SteppedReactor::takeDue(Time end, Item& item) {
    std::lock_guard lock(mutex_);
    if (queue_.empty() || queue_.begin()->first.first > end) {
        return false;
    }
    // The item leaves the queue before it runs, so its function may schedule more work, and one
    // that throws is not run again.
    const auto first = queue_.begin();
    clock_->set(first->first.first);
    item = std::move(first->second);
    queue_.erase(first);
    return true;
}

void SteppedReactor::advance(const Duration& span) {
    // Fixed before any work runs. Items scheduled by that work still run in this call if they fall
    // due by this time.
    const Time end = now() + span;
    Time instant = now();
    uint64_t runsAtInstant = 0;
    for (Item item; takeDue(end, item);) {
        // The count starts again whenever the clock has moved, so a long run of periodic work
        // never reaches the limit; only work piling up at one instant does.
        runsAtInstant = now() == instant ? runsAtInstant + 1 : 0;
        instant = now();
        if (runsAtInstant > kMaxRunsPerInstant) {
            throw std::runtime_error("SteppedReactor: work keeps posting itself at one instant");
        }
        // Checked just before the call, so an item run earlier in the same advance() can still
        // disarm this one.
        const bool current = !item.arming || *item.arming == item.armedAs;
        if (item.owner.canCall() && current) {
            // The mutex is recursive, so the function can post, arm or take the reactor lock again
            // while it is held here.
            std::lock_guard lock(mutex_);
            item.function();
        }
    }
    // The last item may have left the clock short of the end of the span, or there may have been
    // none.
    clock_->set(end);
}

}  // namespace quorvel::testing
