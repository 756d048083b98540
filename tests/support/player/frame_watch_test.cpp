/*
 * Checks how FrameWatch counts and times the frames that go through it from a VideoRenderer to a
 * display. A test offers stamped frames to the watch, moves a manual clock, then pulls from the
 * display, whose source is the watch. Counts, offsets from due and stamps are read back after the
 * pulls. Time moves only when a test moves it, so the expected offsets are exact.
 */
#include "tests/support/player/frame_watch.h"

#include <memory>

#include <gtest/gtest.h>

#include "decode/frames/frame_deleter.h"
#include "playback/clock/render_clock.h"
#include "playback/clock/testing/manual_time_provider.h"
#include "present/video/testing/queued_reactor.h"
#include "present/video/testing/recording_display.h"
#include "present/video/video_renderer.h"

namespace quorvel {
namespace {

using testing::ManualTimeProvider;
using testing::QueuedReactor;
using testing::RecordingDisplay;

const Time kMediaStart = Time::fromSeconds(1'000'000);

Duration ms(int64_t n) {
    return Duration::milliseconds(n);
}

MediaFramePtr frameAt(Duration at) {
    MediaFramePtr frame(MediaFrame::Builder(mtype::Video, 1, &GenericFrameDeleter::instance())
                            .width(16)
                            .height(16)
                            .buildNew());
    SampleInfo info;
    info.time = kMediaStart + at;
    info.sessionId = 3;
    frame->setSampleInfo(info);
    return frame;
}

// A video renderer on a clock that starts at kMediaStart now, its display pulled by
// hand through the watch.
class FrameWatchTest : public ::testing::Test {
protected:
    FrameWatchTest() {
        // Ties media time to wall time: kMediaStart falls on `start`, so a frame at 40 ms is due
        // when the wall clock reads start + 40 ms.
        clock->setTime(kMediaStart);
        display->setFrameSource(watch.get());
        watch->setRenderClock(clock);
        renderer->setMaxRenderDelay(ms(200));
    }

    void offer(Duration at) {
        // ASSERT_TRUE returns from this helper only, so a refused frame is recorded as a failure
        // while the test body runs on.
        ASSERT_TRUE(watch->render(RenderElement::ofFrame(frameAt(at)), false));
    }
    // Moves the wall clock to `at` after the start and pulls.
    bool pullAt(Duration at) {
        // Set from the fixed start, not added to the last pull: pullAt(ms(5)) and then
        // pullAt(ms(85)) leaves the clock at start + 85 ms.
        time->set(start + at);
        return static_cast<bool>(display->pull(Time()));
    }

    std::shared_ptr<ManualTimeProvider> time = std::make_shared<ManualTimeProvider>();
    const Time start = time->now();
    std::shared_ptr<QueuedReactor> reactor = std::make_shared<QueuedReactor>(time);
    std::shared_ptr<RenderClock> clock = std::make_shared<RenderClock>(time);
    std::shared_ptr<RecordingDisplay> display = std::make_shared<RecordingDisplay>();
    std::shared_ptr<VideoRenderer> renderer = std::make_shared<VideoRenderer>(reactor, display);
    std::shared_ptr<FrameWatch> watch = std::make_shared<FrameWatch>(time, renderer);
};

// Each pull must find one new frame due, which needs kLateAfter to be below the 40 ms spacing;
// otherwise the second pull would find the frame at 80 ms due too and pass the one at 40 ms.
TEST_F(FrameWatchTest, CountsFramesShownOnTimeAndLateWithTheirOffsetFromDue) {
    offer(ms(0));
    offer(ms(40));
    offer(ms(80));
    ASSERT_TRUE(pullAt(ms(5)));
    // Just within the allowance, then beyond it.
    ASSERT_TRUE(pullAt(ms(40) + FrameWatch::kLateAfter));
    ASSERT_TRUE(pullAt(ms(80) + FrameWatch::kLateAfter + ms(1)));
    EXPECT_EQ(watch->counts().shown, 3u);
    EXPECT_EQ(watch->counts().late, 1u);
    EXPECT_EQ(watch->counts().dropped, 0u);
    ASSERT_EQ(watch->dueOffsets().size(), 3u);
    EXPECT_EQ(watch->dueOffsets()[0], ms(5));
    EXPECT_EQ(watch->dueOffsets()[2], FrameWatch::kLateAfter + ms(1));
    EXPECT_EQ(watch->firstShownStamp(), kMediaStart);
    EXPECT_EQ(watch->lastShownStamp(), kMediaStart + ms(80));
}

TEST_F(FrameWatchTest, FramesTakenButNeverShownCountAsDropped) {
    // The renderer shows the newest of the frames due at a pull and passes the others.
    offer(ms(0));
    offer(ms(40));
    offer(ms(80));
    ASSERT_TRUE(pullAt(ms(85)));
    EXPECT_EQ(watch->counts().shown, 1u);
    EXPECT_EQ(watch->counts().dropped, 2u);
    // Cleared frames are found dropped once a later frame is shown.
    offer(ms(120));
    watch->clear();
    offer(ms(160));
    // This showing is what reveals the frame at 120 ms as lost: the two drops from before and that
    // one make three.
    ASSERT_TRUE(pullAt(ms(160)));
    EXPECT_EQ(watch->counts().shown, 2u);
    EXPECT_EQ(watch->counts().dropped, 3u);
}

TEST_F(FrameWatchTest, AFrameShownWithoutAClockIsCountedButNotTimed) {
    watch->clearRenderClock();
    offer(ms(0));
    // Without a clock there is no due time to measure from, so even 500 ms after the start gives
    // neither a late count nor an offset.
    ASSERT_TRUE(pullAt(ms(500)));
    EXPECT_EQ(watch->counts().shown, 1u);
    EXPECT_EQ(watch->counts().late, 0u);
    EXPECT_TRUE(watch->dueOffsets().empty());
}

}  // namespace
}  // namespace quorvel
