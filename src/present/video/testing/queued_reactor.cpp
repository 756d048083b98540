/*
 * Keeps posted work in a vector until runPending takes it from the front, one item at a time. The
 * queue mutex is released before an item runs, so running work can post more. Delayed work, alarms
 * and tick listeners throw.
 */
#include "present/video/testing/queued_reactor.h"

#include <stdexcept>
#include <utility>

namespace quorvel::testing {

QueuedReactor::QueuedReactor(std::shared_ptr<TimeProvider> timeProvider)
    : timeProvider_(std::move(timeProvider)) {}

// The limit ends a run whose work keeps posting itself again.
std::size_t QueuedReactor::runPending(std::size_t limit) {
    std::size_t run = 0;
    while (run < limit) {
        Work next;
        {
            std::lock_guard guard(queueMutex_);
            if (queue_.empty()) {
                break;
            }
            next = std::move(queue_.front());
            queue_.erase(queue_.begin());
        }
        // An item whose owner is gone still counts towards the limit and the result.
        if (next.owner.canCall()) {
            std::lock_guard guard(lock_);
            next.function();
        }
        ++run;
    }
    return run;
}

std::size_t QueuedReactor::pendingCount() {
    std::lock_guard guard(queueMutex_);
    return queue_.size();
}

void QueuedReactor::post(const AsyncHandle& owner, std::function<void()> function) {
    std::lock_guard guard(queueMutex_);
    // Holds a stub of the owner, which is asked again when the work's turn comes.
    queue_.push_back(Work{owner.getStub(), std::move(function)});
}

void QueuedReactor::postDelayed(const AsyncHandle&, const Duration&, const std::function<void()>&) {
    throw std::logic_error("QueuedReactor has no delayed work");
}

std::unique_ptr<ReactorAlarm> QueuedReactor::createAlarm(const std::function<void()>&) {
    throw std::logic_error("QueuedReactor has no alarms");
}

void QueuedReactor::addTickListener(const AsyncHandle&, const Delegate<void()>&) {
    throw std::logic_error("QueuedReactor has no ticks");
}

}  // namespace quorvel::testing
