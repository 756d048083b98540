#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/base/async_handle.h"
#include "foundation/reactor/reactor.h"

namespace quorvel::testing {

// A reactor whose posted work waits until the test runs it, on the test's thread,
// with the time provider the test moves. Posting is safe from any thread.
class QueuedReactor final : public Reactor {
public:
    explicit QueuedReactor(std::shared_ptr<TimeProvider> timeProvider);

    // Runs what was posted, in order, work posted meanwhile included (at most
    // `limit` items); the number run. Work whose owner has gone is skipped.
    std::size_t runPending(std::size_t limit = 1000);
    std::size_t pendingCount();

    void postDelayed(const AsyncHandle& owner, const Duration& delay,
                     const std::function<void()>& function) override;
    void post(const AsyncHandle& owner, std::function<void()> function) override;
    std::unique_ptr<ReactorAlarm> createAlarm(const std::function<void()>& function) override;
    void addTickListener(const AsyncHandle& owner, const Delegate<void()>& listener) override;
    void setCallback(std::function<void()>) override {}
    std::shared_ptr<TimeProvider> timeProvider() override { return timeProvider_; }
    void lock() override { lock_.lock(); }
    void unlock() override { lock_.unlock(); }

private:
    struct Work {
        AsyncStub owner;
        std::function<void()> function;
    };

    const std::shared_ptr<TimeProvider> timeProvider_;
    std::recursive_mutex lock_;
    std::mutex queueMutex_;
    std::vector<Work> queue_;
};

}  // namespace quorvel::testing
