#pragma once

#include <chrono>
#include <functional>

#include "tests/support/reactor_thread.h"
#include "tests/support/wait.h"

namespace quorvel::testing {

// Polls `predicate` on the loop thread (so it may read loop-owned state) until it
// holds or `timeout` passes; returns its last value.
inline bool waitOnLoop(ReactorThread& loop, const std::function<bool()>& predicate,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return waitUntil(
        [&] {
            bool done = false;
            loop.runSync([&] { done = predicate(); });
            return done;
        },
        timeout);
}

// Two more turns of the loop, so that what the last one posted (a close_notify
// still going out after its socket was released) has finished.
inline void drainLoop(ReactorThread& loop) {
    loop.runSync([] {});
    loop.runSync([] {});
}

}  // namespace quorvel::testing
