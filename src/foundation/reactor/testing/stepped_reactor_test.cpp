/*
 * Checks the stepped reactor through a ReactorTimer and through direct posts and alarms. Time
 * passes only in advance(), so the expected firing times are exact and nothing sleeps.
 */
#include "foundation/reactor/testing/stepped_reactor.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/reactor/reactor_timer.h"

namespace quorvel::testing {
namespace {

TEST(SteppedReactorTest, TimersFireAtTheirDueTimesOnTheMovedClock) {
    const auto reactor = std::make_shared<SteppedReactor>();
    const Time start = reactor->now();
    std::vector<int64_t> firedAt;
    ReactorTimer timer(reactor);
    timer.start(
        Duration::seconds(10),
        [&] { firedAt.push_back((reactor->now() - start).totalMicroseconds()); }, true);
    reactor->advance(Duration::milliseconds(9999));
    EXPECT_TRUE(firedAt.empty());
    // 9,999 ms plus 21,000 ms brings the clock to 30,999 ms, so the expiries at 10, 20 and 30
    // seconds all run in this one call and the one at 40 does not.
    reactor->advance(Duration::seconds(21));
    EXPECT_EQ(firedAt, (std::vector<int64_t>{10'000'000, 20'000'000, 30'000'000}));
    EXPECT_EQ((reactor->now() - start).totalMicroseconds(), 30'999'000);
    timer.cancel();
    reactor->advance(Duration::seconds(60));
    EXPECT_EQ(firedAt.size(), 3u);
}

TEST(SteppedReactorTest, WorkOfAGoneOwnerAndDisarmedAlarmsDoNotRun) {
    SteppedReactor reactor;
    int runs = 0;
    {
        AsyncHandle gone;
        reactor.post(gone, [&] { ++runs; });
        reactor.postDelayed(gone, Duration::seconds(1), [&] { ++runs; });
    }
    // Adding 100 tells a stray alarm call apart from posted work, which adds 1.
    const auto alarm = reactor.createAlarm([&] { runs += 100; });
    alarm->arm(Duration::seconds(1));
    alarm->arm(Duration::seconds(2));
    // At 1.5 seconds the first arming has come due and been skipped, while the second, due at 2,
    // is still waiting.
    reactor.advance(Duration::milliseconds(1500));
    EXPECT_EQ(runs, 0) << "the first arming was replaced";
    alarm->disarm();
    reactor.advance(Duration::seconds(5));
    EXPECT_EQ(runs, 0);
    AsyncHandle owner;
    reactor.post(owner, [&] { ++runs; });
    reactor.runReady();
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace quorvel::testing
