/*
 * Checks the measured playback speed with wall time and render clock both moved by hand. A first
 * check only stores the base, so a test needs one more check than the measurements it wants.
 * Advancing the time source moves a running clock at its speed, while advancing the clock itself
 * adds render time on top.
 */
#include "playback/timing/playback_speed_monitor.h"

#include <memory>

#include <gtest/gtest.h>

#include "playback/clock/testing/manual_time_provider.h"

namespace quorvel {
namespace {

using testing::ManualTimeProvider;

constexpr Duration kCheckInterval = Duration::seconds(2);

class PlaybackSpeedMonitorTest : public ::testing::Test {
protected:
    // A set clock gives the first check a valid render time to store as the base.
    void SetUp() override { clock->setTime(Time::fromDateTime(2024, 2, 10, 9, 0, 0, 0)); }

    // `count` checks, each a check interval after the previous.
    void checkEveryInterval(int count) {
        for (int i = 0; i < count; ++i) {
            time->advance(kCheckInterval);
            monitor.check();
        }
    }

    std::shared_ptr<ManualTimeProvider> time = std::make_shared<ManualTimeProvider>();
    std::shared_ptr<RenderClock> clock = std::make_shared<RenderClock>(time);
    PlaybackSpeedMonitor monitor{time, clock};
};

// A clock that keeps its speed fills the window with that speed once ten measurements
// are in; reverse progress is never measured.
TEST_F(PlaybackSpeedMonitorTest, TenMeasurementsAtAnySpeedGiveARatioOfOne) {
    struct Case {
        double speed;
        double average;
    };
    for (const Case& c :
         {Case{0.5, 0.5}, Case{1.0, 1.0}, Case{4.0, 4.0}, Case{-1.0, 0.0}, Case{-4.0, 0.0}}) {
        SCOPED_TRACE(c.speed);
        clock->setSpeed(c.speed);
        monitor.reset();
        monitor.check();
        checkEveryInterval(9);
        // Nine measurements do not fill the window, so this is the fixed answer; the tenth makes
        // it a real quotient. At negative speeds nothing is ever stored and 1.0 stays the fixed
        // answer.
        EXPECT_EQ(monitor.getSpeedRatio(), 1.0);
        checkEveryInterval(1);
        EXPECT_DOUBLE_EQ(monitor.getAverageSpeed(), c.average);
        EXPECT_DOUBLE_EQ(monitor.getSpeedRatio(), 1.0);
    }
}

TEST_F(PlaybackSpeedMonitorTest, MeasuresRenderTimeOverWallTime) {
    monitor.check();
    time->advance(kCheckInterval);
    clock->advance(Duration::milliseconds(1900));
    monitor.check();
    // Two seconds of normal running plus 1.9 s make 3.9 s of render time over 2 s of wall time.
    EXPECT_DOUBLE_EQ(monitor.getAverageSpeed(), 1.95);
}

TEST_F(PlaybackSpeedMonitorTest, PausedStretchAddsNothingButMovesTheBase) {
    monitor.check();
    clock->setPaused(true);
    checkEveryInterval(1);
    EXPECT_EQ(monitor.getAverageSpeed(), 0.0);
    clock->setPaused(false);
    checkEveryInterval(1);
    // Measured from the end of the pause; from its start it would be 2 s over 4 s, or 0.5.
    EXPECT_DOUBLE_EQ(monitor.getAverageSpeed(), 1.0);
}

TEST_F(PlaybackSpeedMonitorTest, RatioComparesWithTheSpeedAskedForOnceTheWindowIsFull) {
    monitor.check();
    checkEveryInterval(9);
    clock->setSpeed(2.0);
    EXPECT_EQ(monitor.getSpeedRatio(), 1.0);
    // Back to speed 1 for the tenth measurement, so the full window averages 1.0 and is then
    // compared with 2.0.
    clock->setSpeed(1.0);
    checkEveryInterval(1);
    clock->setSpeed(2.0);
    EXPECT_DOUBLE_EQ(monitor.getSpeedRatio(), 0.5);
}

TEST_F(PlaybackSpeedMonitorTest, WindowHoldsOnlyTheTenLatest) {
    monitor.check();
    time->advance(kCheckInterval);
    clock->advance(Duration::seconds(4));
    monitor.check();
    EXPECT_DOUBLE_EQ(monitor.getAverageSpeed(), 3.0);
    checkEveryInterval(9);
    // One measurement of 3.0 and nine of 1.0 make 12 / 10; the next check pushes the 3.0 out.
    EXPECT_DOUBLE_EQ(monitor.getAverageSpeed(), 1.2);
    checkEveryInterval(1);
    EXPECT_DOUBLE_EQ(monitor.getAverageSpeed(), 1.0);
}

TEST_F(PlaybackSpeedMonitorTest, AfterResetTheNextCheckOnlyRecordsTheBase) {
    monitor.check();
    checkEveryInterval(3);
    monitor.reset();
    EXPECT_EQ(monitor.getAverageSpeed(), 0.0);
    checkEveryInterval(1);
    EXPECT_EQ(monitor.getAverageSpeed(), 0.0);
    checkEveryInterval(1);
    EXPECT_DOUBLE_EQ(monitor.getAverageSpeed(), 1.0);
}

TEST_F(PlaybackSpeedMonitorTest, ChecksWithoutWallTimePassingMeasureNothing) {
    monitor.check();
    clock->advance(Duration::seconds(1));
    monitor.check();
    EXPECT_EQ(monitor.getAverageSpeed(), 0.0);
    // If the render clock follows the wall back, both differences are negative and their quotient
    // positive, so only the test on elapsed wall time keeps it out.
    time->set(time->now() - Duration::seconds(5));
    monitor.check();
    EXPECT_EQ(monitor.getAverageSpeed(), 0.0);
}

}  // namespace
}  // namespace quorvel
