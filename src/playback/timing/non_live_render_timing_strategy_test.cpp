/*
 * Checks when a late sample pulls back the clock of recorded playback, and where the clock then
 * stands, on wall time that the tests move by hand. A test puts the clock at a known render time,
 * reports a sample through a track reporter and compares the clock's new position with the
 * expected one. Many samples are built from a chosen lateness, so that a case says how late it is
 * and its render time follows from the clock's speed. The debug log is captured too, since its
 * text is part of what is checked.
 */
#include "playback/timing/non_live_render_timing_strategy.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "playback/clock/testing/manual_time_provider.h"
#include "tests/support/log_capture.h"

namespace quorvel {
namespace {

using testing::ManualTimeProvider;

// Larger than the 30 ms of lateness that is let pass, so a sample 31 ms past its deadline still
// lies 19 ms ahead of the clock at speed 1.
constexpr Duration kLatency = Duration::milliseconds(50);

class NonLiveRenderTimingStrategyTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::setLogLevel("rendertiming", log::Debug);
        video->setMinBufferTime(kLatency);
        clock->setTime(start);
    }
    // Goes through the captured lines after each test, so every path that logs here also has its
    // formatting checked.
    void TearDown() override {
        for (const std::string& line : timingLog.texts()) {
            EXPECT_EQ(line.find("(log formatting error)"), std::string::npos) << line;
        }
        log::resetLogLevels();
    }

    // The sample that arrives `lateness` after its deadline (its due time less the
    // renderer's latency) on the clock as it runs now.
    Time lateBy(Duration lateness) {
        // The wall time left until the sample is due, times the speed, is its distance in render
        // time. At speed 4 and 31 ms late, 19 ms become 76 ms; at speed -0.5 and 200 ms late, -150
        // ms become +75 ms, a point the reversed clock has already passed.
        const double renderAhead =
            static_cast<double>((kLatency - lateness).totalMicroseconds()) * clock->getSpeed();
        return clock->getTime() + Duration(static_cast<int64_t>(renderAhead));
    }

    testing::LogCapture timingLog{"rendertiming"};
    // Order matters from here on: the clock is built on the time source, the strategy on both, and
    // the reporter comes from the strategy.
    std::shared_ptr<ManualTimeProvider> time = std::make_shared<ManualTimeProvider>();
    std::shared_ptr<RenderClock> clock = std::make_shared<RenderClock>(time);
    std::shared_ptr<NonLiveRenderTimingStrategy> strategy =
        std::make_shared<NonLiveRenderTimingStrategy>(time, clock);
    std::shared_ptr<RenderTimingReporter> video =
        strategy->getTrackReporter(3, mtype::Video, "rec");
    const Time start = Time::fromDateTime(2024, 1, 15, 23, 0, 0, 0);
};

TEST_F(NonLiveRenderTimingStrategyTest, PullsBackOnlyWhenMoreThan30msLate) {
    struct Case {
        Duration lateness;
        bool pulled;
    };
    // The limit itself still counts as on time: 30 ms leaves the clock alone, one microsecond more
    // moves it.
    const Case cases[] = {
        {Duration::seconds(-5), false},      {Duration(0), false},
        {Duration::milliseconds(30), false}, {Duration::microseconds(30'001), true},
        {Duration::milliseconds(31), true},  {Duration::seconds(3), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lateness.totalMicroseconds());
        clock->setTime(start);
        const Time sample = lateBy(c.lateness);
        video->frameReceived(sample, false);
        EXPECT_EQ(clock->getTime(), c.pulled ? sample - kLatency : start);
    }
    // At 31 ms late the sample lies 50 - 31 = 19 ms after the clock, and the target 50 ms before
    // the sample, at 22:59:59.969.
    EXPECT_TRUE(timingLog.contains(
        "rec (3/video) Frame 2024-01-15 23:00:00.019000 received 31ms late; render time is "
        "2024-01-15 23:00:00.000000 - pulling clock back to 2024-01-15 22:59:59.969000"));
    EXPECT_TRUE(timingLog.contains(
        "rec (3/video) Frame 2024-01-15 23:00:00.020000 received on time; render time is "
        "2024-01-15 23:00:00.000000"));
}

TEST_F(NonLiveRenderTimingStrategyTest, EarlySamplesNeverMoveTheClock) {
    for (const Duration early :
         {Duration::milliseconds(1), Duration::seconds(10), Duration::seconds(3600)}) {
        time->advance(Duration::milliseconds(40));
        const Time before = clock->getTime();
        // The latency is added so that the lateness comes out as exactly minus `early`.
        video->frameReceived(before + kLatency + early, true);
        EXPECT_EQ(clock->getTime(), before);
    }
}

// In either direction a late sample pulls the clock back against the playing
// direction, to its renderer's latency of render time before the sample, and never
// forwards: at high speed the latency spans more render time than that, and a clock
// already behind that target stays where it is.
TEST_F(NonLiveRenderTimingStrategyTest, LateSamplePullsTheClockAgainstThePlayingDirection) {
    struct Case {
        double speed;
        Duration lateness;
        bool pulled;
    };
    // At speed 4 and 31 ms late the sample is 76 ms ahead and its target 26 ms ahead, so moving
    // there would skip forwards and the clock stays. At 60 ms late the sample is 40 ms behind, the
    // target 90 ms behind, and the clock is pulled. Negative speeds mirror this.
    const Case cases[] = {
        {1.0, Duration::milliseconds(31), true},   {2.0, Duration::milliseconds(31), true},
        {0.5, Duration::milliseconds(31), true},   {4.0, Duration::milliseconds(60), true},
        {4.0, Duration::milliseconds(31), false},  {-1.0, Duration::milliseconds(31), true},
        {-2.0, Duration::milliseconds(31), true},  {-0.5, Duration::milliseconds(200), true},
        {-4.0, Duration::milliseconds(31), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed);
        SCOPED_TRACE(c.lateness.totalMilliseconds());
        clock->setSpeed(c.speed);
        clock->setTime(start);
        const Time sample = lateBy(c.lateness);
        video->frameReceived(sample, false);
        const Time expected =
            !c.pulled ? start : (c.speed < 0 ? sample + kLatency : sample - kLatency);
        EXPECT_EQ(clock->getTime(), expected);
        if (c.speed > 0) {
            EXPECT_LE(clock->getTime(), start);
        } else {
            EXPECT_GE(clock->getTime(), start);
        }
        EXPECT_EQ(clock->getSpeed(), c.speed);
    }
}

TEST_F(NonLiveRenderTimingStrategyTest, ReverseLateSampleIsDueAgainAfterThePullBack) {
    clock->setSpeed(-1.0);
    clock->setTime(start);
    const Time sample = start - Duration::milliseconds(100);
    time->advance(Duration::milliseconds(500));
    // The sample was due 100 ms after the start, so at 500 ms it is 450 ms past its deadline. The
    // reversed clock has run to 500 ms before `start` and goes back up to 50 ms before it, which
    // leaves the sample 50 ms away again.
    video->frameReceived(sample, false);
    EXPECT_EQ(clock->getTime(), sample + kLatency);
    EXPECT_EQ(clock->toClockTime(sample), time->now() + kLatency);
}

// A clock that stands still answers "never" for every sample; no sample is late, so
// none resets the clock.
TEST_F(NonLiveRenderTimingStrategyTest, StillClockIsNeverPulledBack) {
    struct Case {
        const char* name;
        bool pause;
        double speed;
    };
    for (const Case& c : {Case{"paused", true, 1.0}, Case{"speed 0", false, 0.0},
                          Case{"paused at speed 0", true, 0.0}}) {
        SCOPED_TRACE(c.name);
        // Undoes the standstill of the previous case, so that each one starts from a running clock
        // at `start`.
        clock->setPaused(false);
        clock->setSpeed(1.0);
        clock->setTime(start);
        clock->setPaused(c.pause);
        clock->setSpeed(c.speed);
        for (int i = 0; i < 5; ++i) {
            time->advance(Duration::seconds(1));
            // The samples run from two seconds before the clock's position to two seconds after
            // it.
            video->frameReceived(start + Duration::seconds(i - 2), false);
            EXPECT_EQ(clock->getTime(), start);
        }
        for (const std::string& line : timingLog.texts()) {
            EXPECT_EQ(line.find("late"), std::string::npos) << line;
        }
    }
}

TEST_F(NonLiveRenderTimingStrategyTest, ClockNeverSetIsSetByTheFirstLateSample) {
    clock->clear();
    // Without a valid due time the comparison with the current position is skipped, so the target
    // is set directly.
    video->frameReceived(start, false);
    EXPECT_EQ(clock->getTime(), start - kLatency);
}

TEST_F(NonLiveRenderTimingStrategyTest, InactiveOrOrphanedReportersAreIgnored) {
    video->setActive(false);
    video->frameReceived(lateBy(Duration::seconds(1)), false);
    EXPECT_EQ(clock->getTime(), start);
    video->setActive(true);
    auto audio = strategy->getTrackReporter(3, mtype::Audio, "rec");
    audio->setMinBufferTime(kLatency);
    EXPECT_EQ(strategy->getTrackReporter(3, mtype::Video, "rec"), video);
    strategy->removeTrackReporters(3);
    // A removed reporter still reaches its strategy.
    audio->frameReceived(lateBy(Duration::seconds(1)), false);
    // The sample lies 50 - 1000 = -950 ms from the clock, and its target another 50 ms back.
    EXPECT_EQ(clock->getTime(), start - Duration::seconds(1));
    clock->setTime(start);
    strategy.reset();
    // The reporter holds its strategy weakly, so with the last owner gone the report ends there.
    audio->frameReceived(lateBy(Duration::seconds(1)), false);
    video->frameDecoded(start, true, Duration::milliseconds(10));
    EXPECT_EQ(clock->getTime(), start);
}

}  // namespace
}  // namespace quorvel
