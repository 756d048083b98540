/*
 * Keeps pending work in one map ordered by due time and then by scheduling number, and runs it
 * from a single loop that moves the manual clock itself. Posts, delayed posts and alarms differ
 * just in the item they queue, so they share the ordering, the owner check and the lock. Disarming
 * takes nothing out of the map: it changes the alarm's counter, and the loop passes over items
 * whose number no longer matches.
 */
#include "present/audio/testing/manual_reactor.h"

#include <stdexcept>

namespace quorvel::testing {
namespace {

// Work that re-posts itself at once would keep runFor at one instant for ever.
constexpr uint64_t kMaxRunsPerInstant = 100'000;

}  // namespace

class ManualReactor::Alarm : public ReactorAlarm {
public:
    Alarm(ManualReactor& reactor, std::function<void()> function)
        : reactor_(reactor), function_(std::move(function)) {}

    void arm(const Duration& delay) override {
        Item item;
        item.owner = handle_.getStub();
        item.function = function_;
        item.delayed = true;
        item.alarmArming = arming_;
        // Arming again replaces the earlier arming: after two calls from a new alarm the queued
        // items hold 1 and 2 while the counter reads 2, so the first is passed over.
        item.arming = ++*arming_;
        reactor_.schedule(reactor_.time_->now() + delay, std::move(item));
    }

    void disarm() override { ++*arming_; }

private:
    ManualReactor& reactor_;
    std::function<void()> function_;
    // Held jointly with the queued items, which can outlive the alarm and still read the counter.
    std::shared_ptr<uint64_t> arming_ = std::make_shared<uint64_t>(0);
    AsyncHandle handle_;
};

ManualReactor::ManualReactor(std::shared_ptr<ManualTimeProvider> time) : time_(std::move(time)) {}

void ManualReactor::schedule(Time due, Item item) {
    std::lock_guard lock(mutex_);
    queue_.emplace(std::make_pair(due, sequence_++), std::move(item));
}

void ManualReactor::postDelayed(const AsyncHandle& owner, const Duration& delay,
                                const std::function<void()>& function) {
    schedule(time_->now() + delay, Item{owner.getStub(), function, true, nullptr, 0});
}

void ManualReactor::post(const AsyncHandle& owner, std::function<void()> function) {
    schedule(time_->now(), Item{owner.getStub(), std::move(function), false, nullptr, 0});
}

std::unique_ptr<ReactorAlarm> ManualReactor::createAlarm(const std::function<void()>& function) {
    return std::make_unique<Alarm>(*this, function);
}

void ManualReactor::addTickListener(const AsyncHandle&, const Delegate<void()>&) {
    throw std::logic_error("ManualReactor has no ticks");
}

void ManualReactor::setCallback(std::function<void()>) {}

void ManualReactor::runFor(Duration d) {
    const Time end = time_->now() + d;
    Time instant = time_->now();
    uint64_t runsAtInstant = 0;
    while (true) {
        Item item;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty() || queue_.begin()->first.first > end) {
                break;
            }
            const auto first = queue_.begin();
            // An item already overdue runs at the present time, so the clock is not set back.
            const Time due = std::max(first->first.first, time_->now());
            item = std::move(first->second);
            queue_.erase(first);
            time_->set(due);
        }
        runsAtInstant = time_->now() == instant ? runsAtInstant + 1 : 0;
        instant = time_->now();
        if (runsAtInstant > kMaxRunsPerInstant) {
            throw std::runtime_error("ManualReactor: work keeps re-posting itself at one instant");
        }
        const bool current = !item.alarmArming || *item.alarmArming == item.arming;
        if (item.owner.canCall() && current) {
            delayedRuns_ += item.delayed ? 1 : 0;
            // The mutex is recursive, so the work can post, arm or disarm while this lock is held.
            std::lock_guard lock(mutex_);
            item.function();
        }
    }
    time_->set(end);
}

}  // namespace quorvel::testing
