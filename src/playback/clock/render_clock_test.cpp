/*
 * Checks the clock's arithmetic on one thread against a wall clock that stands still until a test
 * advances it, so expected times can be stated to the microsecond. The fixture gives each test a
 * fresh clock that was never set; a typical test sets it to a fixed start, changes speed or pause,
 * moves wall time and compares the result. A parameterized suite covers the speeds in both
 * directions of the mapping, and the other tests cover pausing, shifting, re-basing, the text form
 * and extreme speeds.
 */
#include "playback/clock/render_clock.h"

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "playback/clock/testing/manual_time_provider.h"

namespace quorvel {
namespace {

using testing::ManualTimeProvider;

class RenderClockTest : public ::testing::Test {
protected:
    Time wall() { return time->now(); }

    // Declared before the clock, whose initializer takes it: members are built in declaration
    // order.
    std::shared_ptr<ManualTimeProvider> time = std::make_shared<ManualTimeProvider>();
    RenderClock clock{time};
    // Later than the provider's initial wall time, so a mix-up of render and wall time shows.
    const Time start = Time::fromDateTime(2024, 3, 1, 12, 0, 0, 0);
};

std::string text(const RenderClock& clock) {
    std::ostringstream out;
    out << clock;
    return out.str();
}

TEST_F(RenderClockTest, NewClockShowsWallTimeAndMakesEverySampleDueAtOnce) {
    EXPECT_EQ(clock.getTime(), wall());
    EXPECT_EQ(clock.getSpeed(), 1.0);
    EXPECT_FALSE(clock.isPaused());
    EXPECT_EQ(clock.toClockTime(start), Time::min());
    EXPECT_EQ(clock.toClockTime(wall() + Duration::seconds(5)), Time::min());
    time->advance(Duration::milliseconds(250));
    EXPECT_EQ(clock.getTime(), wall());
}

TEST_F(RenderClockTest, SetTimeRunsFromThatTimeAtWallSpeed) {
    clock.setTime(start);
    const Time setAt = wall();
    EXPECT_EQ(clock.getTime(), start);
    time->advance(Duration::microseconds(1));
    EXPECT_EQ(clock.getTime(), start + Duration::microseconds(1));
    time->advance(Duration::seconds(3));
    EXPECT_EQ(clock.getTime(), start + Duration::microseconds(3'000'001));
    // Counted from the wall time of the set, not from now: 3.000001 s have passed, so this instant
    // is already past.
    EXPECT_EQ(clock.toClockTime(start + Duration::seconds(2)), setAt + Duration::seconds(2));
}

// Render time after one stretch of wall time, and the wall time at which a render
// time is reached, at each speed and direction; fractions truncate toward zero.
struct SpeedCase {
    double speed;
    Duration wallElapsed;
    Duration renderMoved;
    bool exactInverse = true;  // false where truncation loses the way back
};

class RenderClockSpeedTest : public RenderClockTest,
                             public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(RenderClockSpeedTest, MapsRenderTimeToWallTimeBothWays) {
    const SpeedCase& c = GetParam();
    clock.setTime(start);
    clock.setSpeed(c.speed);
    const Time base = wall();
    time->advance(c.wallElapsed);
    EXPECT_EQ(clock.getTime(), start + c.renderMoved);
    if (c.exactInverse) {
        EXPECT_EQ(clock.toClockTime(start + c.renderMoved), base + c.wallElapsed);
    }
    EXPECT_EQ(clock.isReversed(), c.speed < 0.0);
}

// The last three lose a fraction: 1 us at 1.5 moves 1.5, cut to 1, and the way back gives 1 / 1.5,
// cut to 0 instead of 1. At speed 0 the way back is Time::max().
INSTANTIATE_TEST_SUITE_P(
    Speeds, RenderClockSpeedTest,
    ::testing::Values(SpeedCase{1.0, Duration::seconds(1), Duration::seconds(1)},
                      SpeedCase{2.0, Duration::seconds(1), Duration::seconds(2)},
                      SpeedCase{4.0, Duration::milliseconds(500), Duration::seconds(2)},
                      SpeedCase{0.5, Duration::seconds(2), Duration::seconds(1)},
                      SpeedCase{-1.0, Duration::seconds(1), Duration::seconds(-1)},
                      SpeedCase{-4.0, Duration::seconds(1), Duration::seconds(-4)},
                      SpeedCase{0.0, Duration::seconds(5), Duration(0), false},
                      SpeedCase{1.5, Duration::microseconds(1), Duration::microseconds(1), false},
                      SpeedCase{-1.5, Duration::microseconds(1), Duration::microseconds(-1), false},
                      SpeedCase{0.25, Duration::microseconds(3), Duration(0), false}));

TEST_F(RenderClockTest, ToClockTimeScalesTheRenderDistanceFromTheBase) {
    struct Case {
        double speed;
        Duration renderOffset;
        Duration wallOffset;
    };
    // At -1 a render time ahead of the base was passed a second ago, hence the negative offset; 10
    // us at speed 3 is 3.33, cut to 3.
    const Case cases[] = {
        {2.0, Duration::seconds(2), Duration::seconds(1)},
        {-1.0, Duration::seconds(-1), Duration::seconds(1)},
        {-1.0, Duration::seconds(1), Duration::seconds(-1)},
        {0.5, Duration::milliseconds(100), Duration::milliseconds(200)},
        {3.0, Duration::microseconds(10), Duration::microseconds(3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed);
        clock.setSpeed(c.speed);
        // Puts the base at start and the current wall time whichever case ran before; wall time
        // stands still here, so the offsets count from wall().
        clock.setTime(start);
        EXPECT_EQ(clock.toClockTime(start + c.renderOffset), wall() + c.wallOffset);
    }
}

TEST_F(RenderClockTest, PauseFreezesTimeAndResumeContinuesWithoutAJump) {
    clock.setTime(start);
    time->advance(Duration::seconds(1));
    clock.setPaused(true);
    EXPECT_TRUE(clock.isPaused());
    time->advance(Duration::seconds(7));
    EXPECT_EQ(clock.getTime(), start + Duration::seconds(1));
    EXPECT_EQ(clock.toClockTime(start + Duration::seconds(2)), Time::max());
    clock.setPaused(false);
    // The 7 s spent paused are not caught up: resuming moves the base wall time to now.
    EXPECT_EQ(clock.getTime(), start + Duration::seconds(1));
    time->advance(Duration::milliseconds(10));
    EXPECT_EQ(clock.getTime(), start + Duration::milliseconds(1010));
}

TEST_F(RenderClockTest, SpeedZeroHoldsStillWithoutPausing) {
    clock.setTime(start);
    time->advance(Duration::seconds(1));
    clock.setSpeed(0.0);
    EXPECT_FALSE(clock.isPaused());
    EXPECT_FALSE(clock.isReversed());
    time->advance(Duration::seconds(30));
    EXPECT_EQ(clock.getTime(), start + Duration::seconds(1));
    EXPECT_EQ(clock.toClockTime(start + Duration::seconds(1)), Time::max());
    clock.setSpeed(1.0);
    time->advance(Duration::seconds(1));
    EXPECT_EQ(clock.getTime(), start + Duration::seconds(2));
}

TEST_F(RenderClockTest, RateChangesWhilePausedTakeEffectFromTheFrozenTime) {
    clock.setTime(start);
    clock.setPaused(true);
    time->advance(Duration::seconds(5));
    // Re-bases on the frozen time, so the 5 s gone by are not played at the new speed.
    clock.setSpeed(-2.0);
    EXPECT_TRUE(clock.isPaused());
    EXPECT_TRUE(clock.isReversed());
    EXPECT_EQ(clock.getTime(), start);
    time->advance(Duration::seconds(5));
    EXPECT_EQ(clock.getTime(), start);
    clock.setPaused(false);
    time->advance(Duration::seconds(1));
    EXPECT_EQ(clock.getTime(), start - Duration::seconds(2));
}

TEST_F(RenderClockTest, AdvanceShiftsARunningClockBySpeedScaledTime) {
    clock.setTime(start);
    clock.setSpeed(2.0);
    clock.advance(Duration::milliseconds(100));
    EXPECT_EQ(clock.getTime(), start + Duration::milliseconds(200));
    clock.advance(Duration::milliseconds(-300));
    // The shifts add up: 100 - 300 = -200 ms, times 2 is -400 ms.
    EXPECT_EQ(clock.getTime(), start - Duration::milliseconds(400));
    EXPECT_EQ(clock.getSpeed(), 2.0);
}

TEST_F(RenderClockTest, AdvanceOnAPausedClockIsLostAtTheNextRebase) {
    clock.setTime(start);
    clock.setPaused(true);
    // Moves only the base wall time, which a paused clock does not read and the resume overwrites.
    clock.advance(Duration::seconds(3));
    EXPECT_EQ(clock.getTime(), start);
    clock.setPaused(false);
    EXPECT_EQ(clock.getTime(), start);
    time->advance(Duration::seconds(1));
    EXPECT_EQ(clock.getTime(), start + Duration::seconds(1));
}

TEST_F(RenderClockTest, SetTimeOnAPausedClockShowsTheTimeAndStaysPaused) {
    // Pausing a clock never set stores the current wall time in both bases; the set then replaces
    // it.
    clock.setPaused(true);
    clock.setTime(start);
    EXPECT_EQ(clock.getTime(), start);
    EXPECT_TRUE(clock.isPaused());
    time->advance(Duration::seconds(2));
    EXPECT_EQ(clock.getTime(), start);
}

TEST_F(RenderClockTest, RebaseKeepsTheRenderTimeAndMovesTheBaseToNow) {
    clock.setTime(start);
    clock.setSpeed(-0.5);
    time->advance(Duration::seconds(4));
    clock.rebase();
    EXPECT_EQ(clock.getTime(), start - Duration::seconds(2));
    // The new base is at start - 2 s, so going 1 s further back at -0.5 takes 2 s from now.
    EXPECT_EQ(clock.toClockTime(start - Duration::seconds(3)), wall() + Duration::seconds(2));
}

TEST_F(RenderClockTest, ClearReturnsToTheInactiveRunningState) {
    clock.setTime(start);
    clock.setSpeed(-4.0);
    clock.setPaused(true);
    clock.clear();
    EXPECT_EQ(clock.getSpeed(), 1.0);
    EXPECT_FALSE(clock.isPaused());
    EXPECT_EQ(clock.getTime(), wall());
    EXPECT_EQ(clock.toClockTime(start), Time::min());
    EXPECT_EQ(text(clock), "RC(inactive)");
}

TEST_F(RenderClockTest, TextFormShowsTimeAndSpeedOrPause) {
    EXPECT_EQ(text(clock), "RC(inactive)");
    clock.setTime(start);
    EXPECT_EQ(text(clock), "RC(2024-03-01 12:00:00.000000, speed 1)");
    clock.setSpeed(-0.5);
    time->advance(Duration::microseconds(3));
    // 3 us at -0.5 is -1.5 us, cut toward zero to -1, one microsecond before noon; the pause then
    // freezes that truncated time.
    EXPECT_EQ(text(clock), "RC(2024-03-01 11:59:59.999999, speed -0.5)");
    clock.setPaused(true);
    EXPECT_EQ(text(clock), "RC(2024-03-01 11:59:59.999999, paused)");
}

TEST_F(RenderClockTest, ExtremeSpeedsSaturateInsteadOfOverflowing) {
    clock.setTime(start);
    clock.setSpeed(1e-300);
    // 1 s / 1e-300 is far beyond 64 bits and saturates, which still lies ahead of the wall time.
    EXPECT_GT(clock.toClockTime(start + Duration::seconds(1)), wall());
    clock.setSpeed(std::numeric_limits<double>::quiet_NaN());
    time->advance(Duration::seconds(1));
    // NaN times the elapsed second counts as no movement, and a comparison with NaN is false, so
    // the clock is not reversed either.
    EXPECT_EQ(clock.getTime(), start);
    EXPECT_FALSE(clock.isReversed());
    // The re-base here keeps start, as the NaN stretch added nothing, so the next second saturates
    // from start exactly.
    clock.setSpeed(1e300);
    time->advance(Duration::seconds(1));
    EXPECT_EQ(clock.getTime(), start + Duration::max());
}

}  // namespace
}  // namespace quorvel
