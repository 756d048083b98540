/*
 * Runs ReactorTimer against a live loop thread with delays of a few milliseconds. Each test
 * creates the timer through onLoop(), waits on the test thread until an expected call has come or
 * just lets time pass, then calls settle() or a later marker to give unwanted calls a chance to
 * show. The counters are atomic because callbacks raise them on the loop thread while the test
 * thread reads them.
 */
#include "foundation/reactor/reactor_timer.h"

#include <atomic>

#include <gtest/gtest.h>

#include "tests/support/reactor_thread.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

using testing::ReactorThread;
using testing::waitUntil;

class ReactorTimerTest : public ::testing::Test {
protected:
    // Timers belong to the loop thread: make, use and destroy them there.
    void onLoop(const std::function<void()>& f) { loop.runSync(f); }
    // Sleeps 40 ms, well past the 1 to 5 ms delays used with it, then sends an empty call through
    // the loop before the counters are read. A stray extra call would normally have arrived by
    // then.
    void settle() {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        onLoop([] {});
    }

    ReactorThread loop;
    std::unique_ptr<ReactorTimer> timer;
    std::atomic<int> first{0};
    std::atomic<int> second{0};
};

// Both starts happen within one call on the loop thread, so the first expiry cannot run between
// them. Only the second callback may count, and once it has run the one-shot timer is inactive.
TEST_F(ReactorTimerTest, SecondStartReplacesTheFirstRun) {
    onLoop([&] {
        timer = std::make_unique<ReactorTimer>(loop.reactor());
        timer->start(
            Duration::milliseconds(5), [&] { ++first; }, false);
        timer->start(
            Duration::milliseconds(5), [&] { ++second; }, false);
    });
    ASSERT_TRUE(waitUntil([&] { return second == 1; }));
    settle();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    onLoop([&] {
        EXPECT_FALSE(timer->isActive());
        timer.reset();
    });
}

// Covers the two ways to drop a run before its 5 ms are up: cancel() on a periodic timer, and
// destruction of a one-shot timer that is still armed.
TEST_F(ReactorTimerTest, CancelOrDestructionBeforeExpiryMeansNoCall) {
    ReactorTimer* other = nullptr;
    onLoop([&] {
        timer = std::make_unique<ReactorTimer>(loop.reactor());
        timer->start(
            Duration::milliseconds(5), [&] { ++first; }, true);
        EXPECT_TRUE(timer->isActive());
        timer->cancel();
        EXPECT_FALSE(timer->isActive());
        other = new ReactorTimer(loop.reactor());
        other->start(
            Duration::milliseconds(5), [&] { ++second; }, false);
        delete other;
    });
    settle();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    onLoop([&] { timer.reset(); });
}

// The timer empties callback_ before it calls, so isActive() must read false inside the callback.
// The nested start() then stores a new function while the outer lambda is still running, which
// works because onExpired() holds the outer one in a local.
TEST_F(ReactorTimerTest, OneShotIsInactiveInItsCallbackAndMayRestartItself) {
    std::atomic<bool> activeInCallback{true};
    onLoop([&] {
        timer = std::make_unique<ReactorTimer>(loop.reactor());
        timer->start(
            Duration::milliseconds(2),
            [&] {
                activeInCallback = timer->isActive();
                ++first;
                timer->start(
                    Duration::milliseconds(2), [&] { ++second; }, false);
            },
            false);
    });
    ASSERT_TRUE(waitUntil([&] { return second == 1; }));
    settle();
    EXPECT_FALSE(activeInCallback);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    onLoop([&] { timer.reset(); });
}

// The third call cancels from inside the callback. cancel() sets restarted_, so onExpired() does
// not re-arm, and the count must stay at 3 through a pause that would fit many more 1 ms periods.
TEST_F(ReactorTimerTest, PeriodicRepeatsUntilItsCallbackCancels) {
    onLoop([&] {
        timer = std::make_unique<ReactorTimer>(loop.reactor());
        timer->start(
            Duration::milliseconds(1),
            [&] {
                if (++first == 3) {
                    timer->cancel();
                }
            },
            true);
    });
    ASSERT_TRUE(waitUntil([&] { return first == 3; }));
    settle();
    EXPECT_EQ(first, 3);
    onLoop([&] {
        EXPECT_FALSE(timer->isActive());
        timer.reset();
    });
}

// A periodic timer with no interval would re-arm for the same moment without end, so onExpired()
// re-arms only when the interval is not zero.
TEST_F(ReactorTimerTest, PeriodicWithZeroIntervalRunsOnce) {
    onLoop([&] {
        timer = std::make_unique<ReactorTimer>(loop.reactor());
        timer->start(
            Duration(), [&] { ++first; }, true);
    });
    ASSERT_TRUE(waitUntil([&] { return first == 1; }));
    settle();
    EXPECT_EQ(first, 1);
    onLoop([&] { timer.reset(); });
}

// The timer is periodic on purpose: after the callback, onExpired() would go on to read its
// members and re-arm. The expired weak pointer to lifetime_ makes it return first.
TEST_F(ReactorTimerTest, CallbackMayDestroyItsOwnTimer) {
    // Under ASan a use after free here fails the test.
    onLoop([&] {
        timer = std::make_unique<ReactorTimer>(loop.reactor());
        timer->start(
            Duration::milliseconds(1),
            [&] {
                ++first;
                timer.reset();
            },
            true);
    });
    ASSERT_TRUE(waitUntil([&] { return first == 1; }));
    settle();
    EXPECT_EQ(first, 1);
}

// start() inside the callback sets restarted_, so onExpired() leaves the new one-shot run in
// place. If it put the periodic callback back instead, first would go past 1.
TEST_F(ReactorTimerTest, PeriodicCallbackMayRestartAsOneShot) {
    onLoop([&] {
        timer = std::make_unique<ReactorTimer>(loop.reactor());
        timer->start(
            Duration::milliseconds(1),
            [&] {
                ++first;
                timer->start(
                    Duration::milliseconds(1), [&] { ++second; }, false);
            },
            true);
    });
    ASSERT_TRUE(waitUntil([&] { return second == 1; }));
    settle();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    onLoop([&] { timer.reset(); });
}

// A body time-out is restarted on every receive; each restart must replace the
// queued wait, not add one that lives until the old expiry.
TEST_F(ReactorTimerTest, RestartFloodKeepsOneWaitQueuedAndOnlyTheLastArmingFires) {
    constexpr int kRestarts = 200000;
    size_t before = 0;
    size_t afterFlood = 0;
    onLoop([&] {
        before = loop.reactor()->pendingWaits();
        timer = std::make_unique<ReactorTimer>(loop.reactor());
        for (int i = 0; i < kRestarts; ++i) {
            timer->start(
                Duration::seconds(3600), [&] { ++first; }, false);
        }
        afterFlood = loop.reactor()->pendingWaits();
        // An expiry earlier than the queued one must take effect at once: this run is due in 5 ms
        // although the last wait was set for an hour.
        timer->start(
            Duration::milliseconds(5), [&] { ++second; }, false);
    });
    EXPECT_EQ(afterFlood, before + 1);
    ASSERT_TRUE(waitUntil([&] { return second == 1; }));
    settle();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    // Back to the starting count, so the one-hour wait did not stay queued behind the 5 ms one.
    EXPECT_EQ(loop.reactor()->pendingWaits(), before);
    onLoop([&] { timer.reset(); });
}

// Restarting for a later time keeps the earlier wait queued; when it comes it must
// wait on, not fire the new run early.
TEST_F(ReactorTimerTest, RestartForALaterTimeDoesNotFireAtTheEarlierExpiry) {
    std::atomic<bool> markerFired{false};
    std::unique_ptr<ReactorTimer> marker;
    onLoop([&] {
        timer = std::make_unique<ReactorTimer>(loop.reactor());
        timer->start(
            Duration::milliseconds(5), [&] { ++first; }, false);
        timer->start(
            Duration::seconds(3600), [&] { ++second; }, false);
        marker = std::make_unique<ReactorTimer>(loop.reactor());
        // The marker is due at 60 ms, long after the replaced 5 ms expiry. Once it has fired, the
        // early wait has had its chance to call either function, and the test need not wait for
        // the hour.
        marker->start(
            Duration::milliseconds(60), [&] { markerFired = true; }, false);
    });
    ASSERT_TRUE(waitUntil([&] { return markerFired.load(); }));
    onLoop([&] {
        EXPECT_EQ(first, 0);
        EXPECT_EQ(second, 0);
        EXPECT_TRUE(timer->isActive());
        timer.reset();
        marker.reset();
    });
}

}  // namespace
}  // namespace quorvel
