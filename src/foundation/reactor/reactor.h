#pragma once

#include <functional>
#include <memory>

#include "foundation/base/async_handle.h"
#include "foundation/base/delegate.h"
#include "foundation/base/time.h"
#include "foundation/reactor/reactor_alarm.h"

namespace quorvel {

class TimeProvider;

// The single event loop. Everything it runs (posted work, delayed work, ticks and
// socket completions) runs on the loop thread under the reactor lock, and only
// while the owner's AsyncHandle still lives. Other threads post, or take the lock
// around any use of native objects.
class Reactor {
public:
    virtual ~Reactor() = default;

    // Runs `function` once, after at least `delay`. Any thread. There is no
    // cancel: renew or destroy `owner` to drop it.
    virtual void postDelayed(const AsyncHandle& owner, const Duration& delay,
                             const std::function<void()>& function) = 0;
    // Runs `function` once, in posting order. Any thread. The function is kept as
    // given: pass a temporary or move it in and it is not copied.
    virtual void post(const AsyncHandle& owner, std::function<void()> function) = 0;
    // A re-armable delayed call of `function` (see ReactorAlarm). Any thread; the
    // alarm must be destroyed before the reactor.
    virtual std::unique_ptr<ReactorAlarm> createAlarm(const std::function<void()>& function) = 0;
    // Calls `listener` on every tick (about every 20 ms) while `owner` lives. Any thread.
    virtual void addTickListener(const AsyncHandle& owner, const Delegate<void()>& listener) = 0;
    // Stores the function; nothing ever calls it.
    virtual void setCallback(std::function<void()> callback) = 0;
    virtual std::shared_ptr<TimeProvider> timeProvider() = 0;
    // The reactor lock: one recursive mutex. lock throws std::system_error on failure.
    virtual void lock() = 0;
    virtual void unlock() = 0;
};

}  // namespace quorvel
