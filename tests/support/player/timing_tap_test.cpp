/*
 * Feeds reports through the tap's reporters, over a synching manager on a manual time provider,
 * then reads back the newest video stamp per sync id, resets that id and removes the stream.
 */
#include "tests/support/player/timing_tap.h"

#include <memory>

#include <gtest/gtest.h>

#include "playback/clock/testing/manual_time_provider.h"
#include "playback/timing/default_render_timing_strategy_factory.h"
#include "playback/timing/synching_render_timing_manager.h"

namespace quorvel {
namespace {

TEST(TimingTapTest, NotesTheNewestVideoArrivalPerSyncIdWhileItsReportersLive) {
    const auto time = std::make_shared<testing::ManualTimeProvider>();
    TimingTap tap(std::make_shared<SynchingRenderTimingManager>(
        time, std::make_shared<DefaultRenderTimingStrategyFactory>(time)));
    tap.setLiveMode(true);
    // Its users hold reporters weakly: the tap keeps them.
    std::weak_ptr<RenderTimingReporter> video = tap.getTrackReporter(1, mtype::Video, 5, "[sc1]");
    std::weak_ptr<RenderTimingReporter> audio = tap.getTrackReporter(1, mtype::Audio, 5, "[sc1]");
    ASSERT_FALSE(video.expired());
    EXPECT_EQ(tap.getTrackReporter(1, mtype::Video, 5, "[sc1]"), video.lock()) << "one per track";

    const Time t = time->now();
    video.lock()->frameReceived(t + Duration::milliseconds(40), true);
    // The smaller stamp comes second, so the expected t + 40 ms holds only if the tap keeps the
    // maximum rather than the last arrival.
    video.lock()->frameReceived(t, false);
    // Stamped a full second ahead, this audio sample would win if the tap counted audio.
    if (const auto reporter = audio.lock()) {
        reporter->frameReceived(t + Duration::seconds(1), true);
    }
    EXPECT_EQ(tap.newestReceived(5), t + Duration::milliseconds(40));
    EXPECT_FALSE(tap.newestReceived(6).isValid());

    tap.resetTiming(5);
    EXPECT_FALSE(tap.newestReceived(5).isValid()) << "a new time line starts afresh";
    // The weak pointer expires only once the tap has dropped its own shared reference.
    tap.removeStream(1, 5);
    EXPECT_TRUE(video.expired());
}

}  // namespace
}  // namespace quorvel
