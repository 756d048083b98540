/*
 * These tests check the reactor's promises on order, locking, ticks, exceptions and the release of
 * work. Some let a ReactorThread turn the loop while the test thread waits for effects with
 * waitUntil or runSync. Those about work left at the end call stop() and then run() on the test
 * thread, so the release has happened by the time run() returns. Tick listeners point at plain
 * test objects, so the tests renew or destroy the owning handles on the loop before those objects
 * go.
 */
#include "foundation/reactor/asio_reactor.h"

#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "foundation/base/system_time_provider.h"
#include "foundation/reactor/scoped_reactor_lock.h"
#include "tests/support/log_capture.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

using testing::LogCapture;
using testing::ReactorThread;
using testing::waitUntil;

// Order is promised within one posting thread, while posts of different threads may interleave.
// The lists need no lock: the loop thread alone appends, and the atomic count, raised after each
// append, makes them visible to the test thread once it reads 4 * 2000 = 8000.
TEST(AsioReactor, PostsFromSeveralThreadsKeepEachThreadsOrder) {
    ReactorThread loop;
    constexpr int kThreads = 4;
    constexpr int kPosts = 2000;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> done{0};
    AsyncHandle owner;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i) {
                loop.reactor()->post(owner, [&, t, i] {
                    seen[t].push_back(i);
                    ++done;
                });
            }
        });
    }
    for (auto& p : posters) {
        p.join();
    }
    ASSERT_TRUE(waitUntil([&] { return done == kThreads * kPosts; }));
    for (const auto& list : seen) {
        ASSERT_EQ(list.size(), static_cast<size_t>(kPosts));
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    }
}

TEST(AsioReactor, DropsWorkWhoseOwnerWasRenewedOrDestroyedAndReleasesItOnTheLoop) {
    auto reactor = std::make_shared<AsioReactor>();
    std::atomic<int> calls{0};
    auto destroyedOn = std::make_shared<std::atomic<std::thread::id>>();
    // Records the thread that destroys it, and so the thread on which the function holding it was
    // released.
    struct Witness {
        std::shared_ptr<std::atomic<std::thread::id>> where;
        ~Witness() { *where = std::this_thread::get_id(); }
    };
    AsyncHandle owner;
    reactor->post(owner, [&] { ++calls; });
    {
        // The block ends this local reference, which leaves the reactor's copy of the function as
        // the sole owner of the witness.
        auto witness = std::make_shared<Witness>();
        witness->where = destroyedOn;
        reactor->postDelayed(owner, Duration::milliseconds(1), [&calls, witness] { ++calls; });
    }
    // Renewing the handle makes the stubs taken by the two earlier posts uncallable. The loop
    // starts only afterwards, so neither can have run before this line.
    owner = AsyncHandle();
    reactor->post(owner, [&] { ++calls; });  // under the new token: runs
    ReactorThread loop(reactor);
    std::thread::id loopThread;
    loop.runSync([&] { loopThread = std::this_thread::get_id(); });
    // A default thread id means that the witness has not been destroyed yet.
    ASSERT_TRUE(waitUntil([&] { return destroyedOn->load() != std::thread::id(); }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(destroyedOn->load(), loopThread);
}

TEST(AsioReactor, DelayedWorkRunsOnceAfterItsDelay) {
    ReactorThread loop;
    SystemTimeProvider clock;
    AsyncHandle owner;
    std::atomic<int> calls{0};
    std::atomic<int64_t> elapsedMicros{0};
    // Read before posting, so the measured time can only be longer than the delay, never shorter.
    // It is also stored before calls is raised, so it is complete once the wait below ends.
    const SteadyTime start = clock.steadyNow();
    loop.reactor()->postDelayed(owner, Duration::milliseconds(30), [&] {
        elapsedMicros = (clock.steadyNow() - start).totalMicroseconds();
        ++calls;
    });
    // The longest delay must saturate; if it wrapped round to a time already past, this work would
    // run too and calls would reach 2.
    loop.reactor()->postDelayed(owner, Duration::max(), [&] { ++calls; });
    ASSERT_TRUE(waitUntil([&] { return calls == 1; }));
    EXPECT_GE(elapsedMicros, 30'000);
    loop.runSync([] {});
    EXPECT_EQ(calls, 1);
}

TEST(AsioReactor, ThrowingTaskIsLoggedAndTheLoopGoesOn) {
    LogCapture capture("asioreactor");
    ReactorThread loop;
    AsyncHandle owner;
    std::atomic<bool> next{false};
    loop.reactor()->post(owner, [] { throw std::runtime_error("boom"); });
    loop.reactor()->post(owner, [&] { next = true; });
    // The loop logs the exception before it turns again, so once the second task has run the line
    // is already there to be counted.
    ASSERT_TRUE(waitUntil([&] { return next.load(); }));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].channel, "asioreactor");
    EXPECT_EQ(lines[0].text, "Unhandled exception thrown by scheduled task: boom");
    // The lock was released as the exception left the handler.
    std::thread other([&] { ScopedReactorLock lock(loop.reactor()); });
    // Were the loop thread still holding the lock, this join would not return.
    other.join();
}

TEST(AsioReactor, StopFromAnotherThreadEndsRunAndRunThenReturnsAtOnce) {
    AsioReactor reactor;
    // With nothing queued, run() still blocks, since the reactor's work guard keeps the context
    // busy until stop(). The sleep makes it likely that run() is already blocked by then, but the
    // test passes in either order.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reactor.stop();
    });
    EXPECT_TRUE(reactor.run());
    stopper.join();
    EXPECT_TRUE(reactor.run());
}

// Delayed work holds what its function captured; once the loop has ended that is
// let go of without being called, whether the work was waiting when the
// loop stopped or posted afterwards, so nothing waits for a loop that never turns.
TEST(AsioReactor, DelayedWorkIsReleasedUncalledOnceTheLoopHasEnded) {
    for (const bool postedAfterTheEnd : {false, true}) {
        SCOPED_TRACE(postedAfterTheEnd ? "posted after the end" : "waiting at the end");
        AsioReactor reactor;
        AsyncHandle owner;
        auto held = std::make_shared<int>(0);
        const std::weak_ptr<int> watched = held;
        bool called = false;
        auto post = [&] {
            reactor.postDelayed(owner, Duration::seconds(60), [&called, held] { called = true; });
        };
        if (!postedAfterTheEnd) {
            post();
        }
        // Stopping first means that run() calls no handler and goes straight to releasing what is
        // queued.
        reactor.stop();
        EXPECT_TRUE(reactor.run());
        if (postedAfterTheEnd) {
            post();
        }
        // The reactor is still alive here, so an expired pointer proves that the end of the loop
        // released the function, not the reactor's destructor.
        held.reset();
        EXPECT_TRUE(watched.expired());
        EXPECT_FALSE(called);
    }
}

// The same for posted work, which is what a host's last streams leave behind when it
// stops the loop at once after disposing them: work that holds the reactor itself
// (through a socket, a stream, a context) must not keep it for ever.
TEST(AsioReactor, PostedWorkIsReleasedUncalledOnceTheLoopHasEnded) {
    for (const bool postedAfterTheEnd : {false, true}) {
        SCOPED_TRACE(postedAfterTheEnd ? "posted after the end" : "waiting at the end");
        auto reactor = std::make_shared<AsioReactor>();
        const std::weak_ptr<AsioReactor> watched = reactor;
        AsyncHandle owner;
        bool called = false;
        auto post = [&] {
            // The function holds the reactor whose queue holds the function. Such a cycle keeps
            // the destructor from ever running, so the release has to come from run(), or from
            // post() itself after the end.
            reactor->post(owner, [&called, held = reactor] { called = true; });
        };
        if (!postedAfterTheEnd) {
            // Two items share one queued drain, so this checks that the whole queue is let go.
            post();
            post();
        }
        reactor->stop();
        EXPECT_TRUE(reactor->run());
        if (postedAfterTheEnd) {
            post();
        }
        reactor.reset();
        EXPECT_TRUE(watched.expired()) << "the queued work kept the reactor";
        EXPECT_FALSE(called);
    }
}

// A socket's pending read whose handler holds the socket and the reactor is what a
// connection closed just before the host stops the loop leaves in the io_context:
// once the loop has ended it is let go of too, without being called.
TEST(AsioReactor, PendingSocketCompletionsAreReleasedUncalledOnceTheLoopHasEnded) {
    auto reactor = std::make_shared<AsioReactor>();
    const std::weak_ptr<AsioReactor> watched = reactor;
    // Port 0 lets the system choose a free port. The test sends nothing to it, so the read stays
    // pending.
    auto socket = std::make_shared<boost::asio::ip::udp::socket>(
        reactor->ioContext(),
        boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const std::weak_ptr<boost::asio::ip::udp::socket> watchedSocket = socket;
    bool called = false;
    // The buffer and the sender endpoint belong to the pending read until it is released, so they
    // are declared outside the handler.
    std::array<char, 16> bytes{};
    boost::asio::ip::udp::endpoint sender;
    socket->async_receive_from(boost::asio::buffer(bytes), sender,
                               [&called, reactor, socket](const boost::system::error_code&,
                                                          size_t) { called = true; });
    // From here on the handler of the pending read is the socket's only owner.
    socket.reset();
    reactor->stop();
    EXPECT_TRUE(reactor->run());
    EXPECT_TRUE(watchedSocket.expired()) << "the pending read kept its socket";
    reactor.reset();
    EXPECT_TRUE(watched.expired()) << "the pending read kept the reactor";
    EXPECT_FALSE(called);
}

TEST(AsioReactor, PostedWorkRunsInOrderAndGoesOnAfterOneThrows) {
    ReactorThread loop;
    AsyncHandle owner;
    std::mutex mutex;
    std::vector<int> ran;
    for (int i = 0; i < 6; ++i) {
        loop.reactor()->post(owner, [&, i] {
            {
                std::lock_guard lock(mutex);
                ran.push_back(i);
            }
            // The throw comes after the entry is recorded, so 2 is in the list as well. If all six
            // were drained as one batch, 3, 4 and 5 have not run yet and go back to the front of
            // the queue, which keeps the order.
            if (i == 2) {
                throw std::runtime_error("boom");
            }
        });
    }
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return ran.size() == 6;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(AsioReactor, WorkRunsUnderTheReactorLockAndWaitsForAHostThreadHoldingIt) {
    ReactorThread loop;
    AsyncHandle owner;
    std::atomic<bool> ran{false};
    {
        ScopedReactorLock lock(loop.reactor());
        EXPECT_TRUE(lock.held());
        // Posting takes the queue's own mutex and not the reactor lock, so the loop can accept the
        // work while this thread holds it off.
        loop.reactor()->post(owner, [&] { ran = true; });
        // Gives the loop time to reach the lock. A slow machine can make this check prove less,
        // but cannot make it fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(ran) << "the loop must wait for the lock";
    }
    ASSERT_TRUE(waitUntil([&] { return ran.load(); }));
    loop.runSync([&] {
        // Callbacks hold the lock; it is recursive, so taking it again works.
        ScopedReactorLock again(*loop.reactor());
        EXPECT_TRUE(again.held());
    });
    // A null reactor is accepted and leaves the guard holding nothing.
    ScopedReactorLock none(std::shared_ptr<Reactor>{});
    EXPECT_FALSE(none.held());
}

// A listener whose handle dies with it, so the reactor skips it once it is gone. The count is
// atomic because the test thread reads it while the loop raises it.
struct TickOwner {
    AsyncHandle handle;
    std::atomic<int> ticks{0};
    void onTick() { ++ticks; }
};

TEST(AsioReactor, TickRunsWhileListenersLiveStopsWithoutThemAndRestarts) {
    ReactorThread loop;
    auto first = std::make_unique<TickOwner>();
    loop.reactor()->addTickListener(first->handle, makeDelegate<&TickOwner::onTick>(first.get()));
    ASSERT_TRUE(waitUntil([&] { return first->ticks >= 3; }));
    // Destroyed on the loop, so no tick can be inside the object at that moment.
    loop.runSync([&] { first.reset(); });
    // With its only owner gone the next tick removes the listener and goes idle;
    // a new listener starts it again.
    TickOwner second;
    // Three default periods of 20 ms, normally enough for the tick to go idle. If it has not, the
    // new listener joins the running tick and the test still passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    loop.reactor()->addTickListener(second.handle, makeDelegate<&TickOwner::onTick>(&second));
    ASSERT_TRUE(waitUntil([&] { return second.ticks >= 2; }));
    loop.runSync([&] { second.handle = AsyncHandle(); });
}

TEST(AsioReactor, ListenerAddedInsideATickIsFirstCalledOnTheNextTick) {
    ReactorThread loop;
    struct Adder {
        Reactor* reactor;
        AsyncHandle handle;
        TickOwner* late;
        int ticks = 0;
        // Stays -1 if the first tick never got as far as adding the listener.
        int lateTicksWhenAdded = -1;
        void onTick() {
            if (++ticks == 1) {
                reactor->addTickListener(late->handle, makeDelegate<&TickOwner::onTick>(late));
                lateTicksWhenAdded = late->ticks;
            }
        }
    };
    TickOwner late;
    Adder adder{loop.reactor().get(), {}, &late};
    loop.reactor()->addTickListener(adder.handle, makeDelegate<&Adder::onTick>(&adder));
    ASSERT_TRUE(waitUntil([&] { return late.ticks >= 1; }));
    loop.runSync([&] {
        EXPECT_EQ(adder.lateTicksWhenAdded, 0);
        // Read between two ticks, when both counts are at rest. The late listener missed exactly
        // the tick that added it: after two ticks of the adder it has one.
        EXPECT_EQ(late.ticks, adder.ticks - 1);
        adder.handle = AsyncHandle();
        late.handle = AsyncHandle();
    });
}

TEST(AsioReactor, ThrowingTickListenerIsLoggedAndOthersKeepTicking) {
    LogCapture capture("asioreactor");
    ReactorThread loop;
    struct Thrower {
        AsyncHandle handle;
        std::atomic<int> calls{0};
        void onTick() {
            ++calls;
            throw std::runtime_error("listener failed");
        }
    } thrower;
    TickOwner healthy;
    // The empty delegate has a live owner of its own, so it is really called, and throws, instead
    // of being skipped.
    AsyncHandle emptyOwner;
    loop.reactor()->addTickListener(thrower.handle, makeDelegate<&Thrower::onTick>(&thrower));
    loop.reactor()->addTickListener(emptyOwner, Delegate<void()>());
    // Added last, so it ticks only if the exceptions of both listeners before it were caught.
    loop.reactor()->addTickListener(healthy.handle, makeDelegate<&TickOwner::onTick>(&healthy));
    // Three calls of the thrower also show that a listener stays registered after it throws.
    ASSERT_TRUE(waitUntil([&] { return healthy.ticks >= 3 && thrower.calls >= 3; }));
    EXPECT_TRUE(capture.contains("Unhandled exception thrown by tick listener: listener failed"));
    EXPECT_TRUE(capture.contains("Unhandled exception thrown by tick listener: Bad functor call"));
    loop.runSync([&] {
        thrower.handle = AsyncHandle();
        healthy.handle = AsyncHandle();
        emptyOwner = AsyncHandle();
    });
}

TEST(AsioReactor, SetCallbackNeverCallsAndTimeProviderIsShared) {
    auto provider = std::make_shared<SystemTimeProvider>();
    ReactorThread loop(std::make_shared<AsioReactor>(provider));
    std::atomic<int> calls{0};
    loop.reactor()->setCallback([&] { ++calls; });
    // Passing through the loop once gives a stored callback the chance to run, which must not
    // happen.
    loop.runSync([] {});
    EXPECT_EQ(calls, 0);
    // Compares pointers: the reactor hands out the very provider it was given.
    EXPECT_EQ(loop.reactor()->timeProvider(), provider);
}

}  // namespace
}  // namespace quorvel
