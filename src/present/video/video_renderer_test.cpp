/*
 * Tests the renderer on one thread, with time that moves only when a test advances it. Tests offer
 * frames through render, pull them through the recording display, and call runPending to deliver
 * the posted reports to the recording handler. The queue and the refusal mark are private, so they
 * are read from the JSON of writeDiagnostics. Frame times are given relative to the clock's start
 * and, until a test advances time, equal the distance to the due time.
 */
#include "present/video/video_renderer.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decode/frames/frame_deleter.h"
#include "playback/clock/render_clock.h"
#include "playback/clock/testing/manual_time_provider.h"
#include "present/video/testing/queued_reactor.h"
#include "present/video/testing/recording_display.h"
#include "present/video/testing/recording_render_handler.h"

namespace quorvel {
namespace {

using testing::ManualTimeProvider;
using testing::QueuedReactor;
using testing::RecordingDisplay;
using testing::RecordingRenderHandler;

// The media time the clock starts at; frames are stamped relative to it.
const Time kMediaStart = Time::fromSeconds(1'000'000);

// Format 1 is the one the recording display accepts by default; the session id comes back in the
// handler's report.
MediaFramePtr videoFrame(Duration at, uint32_t sessionId = 7, uint32_t format = 1) {
    MediaFramePtr frame(MediaFrame::Builder(mtype::Video, format, &GenericFrameDeleter::instance())
                            .width(16)
                            .height(16)
                            .buildNew());
    SampleInfo info;
    info.time = kMediaStart + at;
    info.sessionId = sessionId;
    frame->setSampleInfo(info);
    return frame;
}

Duration ms(int64_t n) {
    return Duration::milliseconds(n);
}

class VideoRendererTest : public ::testing::Test {
protected:
    VideoRendererTest() {
        // Ties kMediaStart to the present wall time, so a frame at 40 ms falls due 40 ms from now.
        clock->setTime(kMediaStart);
        renderer->setRenderHandler(&handler);
        renderer->setRenderClock(clock);
        renderer->setMaxRenderDelay(ms(100));
    }

    bool offer(Duration at, bool immediate = false) {
        return renderer->render(RenderElement::ofFrame(videoFrame(at)), immediate);
    }
    // The media time of the frame pulled now, relative to the clock's start; -1 for none.
    int64_t pulledMs(const Time& t = Time()) {
        MediaFramePtr frame = display->pull(t);
        // A frame stamped 1 ms before the start would also give -1, so such a frame cannot be told
        // from none here.
        return frame ? (frame->getSampleInfo().time - kMediaStart).totalMilliseconds() : -1;
    }
    std::vector<std::string> queued() {
        JsonBuilder builder;
        renderer->writeDiagnostics(builder);
        std::vector<std::string> entries;
        for (const auto& entry : builder.get()["renderQueue"].GetArray()) {
            entries.emplace_back(entry.GetString());
        }
        return entries;
    }
    bool blocked() {
        JsonBuilder builder;
        renderer->writeDiagnostics(builder);
        return builder.get()["blockedSource"].GetBool();
    }

    // Order matters: the reactor and the clock are built from `time`, and the renderer, declared
    // last, is destroyed first, while its display and handler still exist.
    std::shared_ptr<ManualTimeProvider> time = std::make_shared<ManualTimeProvider>();
    std::shared_ptr<QueuedReactor> reactor = std::make_shared<QueuedReactor>(time);
    std::shared_ptr<RenderClock> clock = std::make_shared<RenderClock>(time);
    std::shared_ptr<RecordingDisplay> display = std::make_shared<RecordingDisplay>();
    RecordingRenderHandler handler;
    std::unique_ptr<VideoRenderer> renderer = std::make_unique<VideoRenderer>(reactor, display);
};

TEST_F(VideoRendererTest, RegistersWithItsDisplayAndDetachesWhenDestroyed) {
    EXPECT_EQ(display->source(), renderer.get());
    ASSERT_TRUE(offer(ms(0)));
    ASSERT_EQ(pulledMs(), 0);
    // The presentation's report is still waiting in the reactor at this point.
    renderer.reset();
    EXPECT_EQ(display->source(), nullptr);
    // The report posted by the presentation is dropped with the renderer.
    reactor->runPending();
    EXPECT_TRUE(handler.rendered().empty());
}

TEST_F(VideoRendererTest, EmptyQueueAcceptsAFrameWhateverItsHeadroom) {
    // Thirty seconds is far beyond the 120 ms latency, but the limits apply only when something is
    // queued.
    EXPECT_TRUE(offer(Duration::seconds(30)));
    EXPECT_EQ(queued().size(), 1u);
}

TEST_F(VideoRendererTest, RefusesTheFourthEntryAndKeepsThree) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(offer(ms(10 * i)));
    }
    // 30 ms is within the latency and the frame at 0 is due exactly now, so not late; only the
    // count of three can refuse this one.
    EXPECT_FALSE(offer(ms(30)));
    EXPECT_TRUE(blocked());
    EXPECT_EQ(queued().size(), 3u);
    // Status entries are never refused.
    EXPECT_TRUE(renderer->render(RenderElement::noMedia(Time()), false));
    EXPECT_EQ(queued().size(), 4u);
}

// How far ahead of the present the third frame is due, and whether it should be taken.
struct Headroom {
    int64_t aheadMs;
    bool accepted;
};

class VideoRendererHeadroom : public VideoRendererTest,
                              public ::testing::WithParamInterface<Headroom> {};

// The render latency is the maximum render delay (100 ms here) plus 20 ms.
TEST_P(VideoRendererHeadroom, RefusesAFrameDueBeyondTheRenderLatency) {
    // Two entries leave one place free, so the count cannot refuse the third frame and the
    // headroom alone decides.
    ASSERT_TRUE(offer(ms(0)));
    ASSERT_TRUE(offer(ms(1)));
    EXPECT_EQ(offer(ms(GetParam().aheadMs)), GetParam().accepted);
    EXPECT_EQ(blocked(), !GetParam().accepted);
    EXPECT_EQ(queued().size(), GetParam().accepted ? 3u : 2u);
}

// 120 and 121 sit on either side of the limit. The frame at -1 is already late but still accepted,
// because only frames already queued are dropped for lateness.
INSTANTIATE_TEST_SUITE_P(Cases, VideoRendererHeadroom,
                         ::testing::Values(Headroom{120, true}, Headroom{121, false},
                                           Headroom{5000, false}, Headroom{-1, true}));

TEST_F(VideoRendererTest, ImmediateFrameBypassesTheLimitsAndIsShownBeforeItIsDue) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(offer(ms(10 * i)));
    }
    // The three waiting frames are cleared, leaving the new one alone in the queue.
    EXPECT_TRUE(offer(Duration::seconds(10), true));
    EXPECT_EQ(queued(), std::vector<std::string>{(kMediaStart + Duration::seconds(10)).toString()});
    EXPECT_EQ(pulledMs(), 10'000);
}

TEST_F(VideoRendererTest, ReadyFrameQueuedBehindAnImmediateOneIsShownInstead) {
    ASSERT_TRUE(offer(Duration::seconds(10), true));
    ASSERT_TRUE(offer(ms(0)));
    // The mark makes the frame at 10 s the first candidate, then the frame at 0, ready by its own
    // due time, replaces it. The earlier entry is erased with it, so nothing is left.
    EXPECT_EQ(pulledMs(), 0);
    EXPECT_TRUE(queued().empty());
}

TEST_F(VideoRendererTest, UnblocksTheRefusedSenderOnceAfterAPresentation) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(offer(ms(i)));
    }
    // The render controller offers the refused frame again from within unblockRender.
    bool reoffered = false;
    // Calls render while the report is being delivered, which would lock up if the renderer still
    // held its mutex.
    handler.onUnblock = [&] { reoffered = offer(ms(3)); };
    ASSERT_FALSE(offer(ms(3)));
    EXPECT_EQ(pulledMs(), 0);
    EXPECT_EQ(handler.unblockCount(), 0) << "reports go through the reactor";
    // One run does it all: the report arrives, the sender is unblocked, and the frame at 3 ms
    // joins those at 1 and 2.
    reactor->runPending();
    EXPECT_EQ(handler.unblockCount(), 1);
    EXPECT_TRUE(reoffered);
    EXPECT_FALSE(blocked());

    time->advance(ms(1));
    EXPECT_EQ(pulledMs(), 1);
    reactor->runPending();
    // No refusal came after the first, so the second presentation reports its frame but does not
    // unblock again.
    EXPECT_EQ(handler.unblockCount(), 1);
    ASSERT_EQ(handler.rendered().size(), 2u);
    EXPECT_EQ(handler.rendered()[1].frameTime, kMediaStart + ms(1));
    EXPECT_EQ(handler.rendered()[1].renderedAt, time->now());
    EXPECT_EQ(handler.rendered()[1].sessionId, 7u);
}

TEST_F(VideoRendererTest, PresentsTheLastReadyFrameBeforeTheFirstNotYetDue) {
    for (int at : {0, 40, 80}) {
        ASSERT_TRUE(offer(ms(at)));
    }
    time->advance(ms(50));
    // At 50 ms the frames at 0 and 40 are ready. The later one is shown and the earlier one is
    // erased unseen.
    EXPECT_EQ(pulledMs(), 40);
    // Only the frame at 80 is left and it is not due, so there is no new frame although the one at
    // 40 remains current.
    EXPECT_EQ(pulledMs(), -1);
    EXPECT_EQ(renderer->getCurrentTime(), kMediaStart + ms(40));
    EXPECT_EQ(renderer->getMediaStatus(), mediastat::MediaPresent);
    // An explicit wall time is used as given.
    EXPECT_EQ(pulledMs(time->now() + ms(40)), 80);
}

TEST_F(VideoRendererTest, DropsLateFramesFromTheFrontWhenAFrameArrives) {
    ASSERT_TRUE(offer(ms(0)));
    ASSERT_TRUE(offer(ms(10)));
    time->advance(ms(20));
    // At 20 ms both queued frames are past due, so they go before the new one is added.
    ASSERT_TRUE(offer(ms(30)));
    EXPECT_EQ(queued(), std::vector<std::string>{(kMediaStart + ms(30)).toString()});
}

TEST_F(VideoRendererTest, StatusEntryBeforeAReadyFrameIsDiscardedUnapplied) {
    ASSERT_TRUE(renderer->render(RenderElement::noMedia(Time()), false));
    ASSERT_TRUE(offer(ms(0)));
    // The status is the first candidate until the ready frame replaces it; it is then erased
    // without being applied, so no status report is posted.
    EXPECT_EQ(pulledMs(), 0);
    reactor->runPending();
    EXPECT_TRUE(handler.statuses().empty());
    EXPECT_EQ(renderer->getMediaStatus(), mediastat::MediaPresent);
}

TEST_F(VideoRendererTest, StatusEntryBehindAFrameIsAppliedAtTheNextPull) {
    const Time resume = kMediaStart + Duration::seconds(60);
    ASSERT_TRUE(offer(ms(0)));
    ASSERT_TRUE(renderer->render(RenderElement::noMedia(resume), false));
    ASSERT_TRUE(offer(ms(100)));
    // The status behind the frame does not replace it as candidate, and the search stops at the
    // frame due at 100 ms.
    EXPECT_EQ(pulledMs(), 0);
    // The status is now at the front and the clock is running, so it replaces the shown frame and
    // posts its report.
    EXPECT_EQ(pulledMs(), -1);
    EXPECT_EQ(renderer->getMediaStatus(), mediastat::NoMediaPresent);
    EXPECT_EQ(renderer->getNoFrameNextTime(), resume);
    EXPECT_EQ(renderer->getCurrentTime(), Time());
    reactor->runPending();
    ASSERT_EQ(handler.statuses().size(), 1u);
    EXPECT_EQ(handler.statuses()[0].status, mediastat::NoMediaPresent);
    EXPECT_EQ(handler.statuses()[0].nextTime, resume);
}

TEST_F(VideoRendererTest, PausedClockKeepsTheShownFrameAndDropsNothing) {
    ASSERT_TRUE(offer(ms(0)));
    ASSERT_EQ(pulledMs(), 0);
    clock->setPaused(true);
    ASSERT_TRUE(renderer->render(RenderElement::noMedia(Time()), false));
    ASSERT_TRUE(offer(ms(10)));
    time->advance(Duration::seconds(5));
    // The status entry at the front stops the dropping, so the frame at 10 ms survives the five
    // seconds.
    ASSERT_TRUE(offer(ms(20)));
    EXPECT_EQ(queued().size(), 3u);
    EXPECT_EQ(pulledMs(), -1);
    EXPECT_EQ(renderer->getMediaStatus(), mediastat::MediaPresent);
    EXPECT_EQ(queued().size(), 3u) << "the status entry waits at the front";
    // Only the three-entry rule refuses on a paused clock.
    EXPECT_FALSE(offer(ms(30)));
}

TEST_F(VideoRendererTest, QueuedFramesNotYetDueMeanNoMediaUntilTheFirst) {
    ASSERT_TRUE(offer(ms(500)));
    // It is this pull that moves the state from Idle to no media; offering the frame does not.
    EXPECT_EQ(pulledMs(), -1);
    EXPECT_EQ(renderer->getMediaStatus(), mediastat::NoMediaPresent);
    EXPECT_EQ(renderer->getNoFrameNextTime(), kMediaStart + ms(500));
}

TEST_F(VideoRendererTest, NextFrameTimeIsTheFirstQueuedFramesDueTimeWhileTheClockRuns) {
    EXPECT_EQ(renderer->getNextFrameTime(), Time()) << "nothing queued";
    ASSERT_TRUE(renderer->render(RenderElement::noMedia(Time()), false));
    ASSERT_TRUE(offer(ms(40)));
    ASSERT_TRUE(offer(ms(80)));
    // The frame at 40 answers, not the status before it or the frame at 80.
    EXPECT_EQ(renderer->getNextFrameTime(), time->now() + ms(40)) << "past the status entry";
    clock->setPaused(true);
    EXPECT_EQ(renderer->getNextFrameTime(), Time()) << "a paused clock";
    clock->setPaused(false);
    renderer->clearRenderClock();
    EXPECT_EQ(renderer->getNextFrameTime(), Time()) << "no clock";
}

TEST_F(VideoRendererTest, PullWithoutATimeUsesTheReactorClock) {
    ASSERT_TRUE(offer(ms(30)));
    // The empty time stands for the provider's present, which is still 0 ms.
    EXPECT_EQ(pulledMs(), -1);
    time->advance(ms(30));
    EXPECT_EQ(pulledMs(), 30);
}

TEST_F(VideoRendererTest, WithoutAClockEveryFrameIsDue) {
    renderer->clearRenderClock();
    // Accepted because the queue is empty, and ready at once because no clock gives it a due time.
    ASSERT_TRUE(offer(Duration::seconds(100)));
    EXPECT_EQ(pulledMs(), 100'000);
}

TEST_F(VideoRendererTest, FramesTheDisplayCannotShowAreAcceptedAndDiscarded) {
    // Formats 5 and 3 are not in the display's set. The result is still true, so a sender does not
    // offer the frame again.
    EXPECT_TRUE(renderer->render(RenderElement::ofFrame(videoFrame(ms(0), 7, 5)), false));
    EXPECT_TRUE(renderer->render(RenderElement::ofFrame(videoFrame(ms(0), 7, 3)), false));
    EXPECT_TRUE(queued().empty());
    // The renderer holds only a weak pointer, so this destroys the display.
    display.reset();
    EXPECT_TRUE(offer(ms(0)));
    EXPECT_TRUE(queued().empty());
}

TEST_F(VideoRendererTest, PresentationOfAnotherSessionStillUnblocks) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(renderer->render(RenderElement::ofFrame(videoFrame(ms(i), 99)), false));
    }
    // The refused frame has session 7 while those queued have 99; unblocking does not compare
    // them.
    ASSERT_FALSE(offer(ms(3)));
    ASSERT_EQ(pulledMs(), 0);
    reactor->runPending();
    EXPECT_EQ(handler.unblockCount(), 1);
    ASSERT_EQ(handler.rendered().size(), 1u);
    EXPECT_EQ(handler.rendered()[0].sessionId, 99u);
}

TEST_F(VideoRendererTest, WithoutAHandlerARefusalWaitsForOne) {
    renderer->clearRenderHandler();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(offer(ms(i)));
    }
    ASSERT_FALSE(offer(ms(3)));
    ASSERT_EQ(pulledMs(), 0);
    // With no handler the report reaches nobody, but the refusal mark is cleared all the same.
    reactor->runPending();
    EXPECT_EQ(handler.unblockCount(), 0);
    EXPECT_FALSE(blocked());
}

TEST_F(VideoRendererTest, ClearEmptiesTheQueueButKeepsTheShownFrame) {
    ASSERT_TRUE(offer(ms(0)));
    ASSERT_EQ(pulledMs(), 0);
    ASSERT_TRUE(offer(ms(10)));
    renderer->clear();
    EXPECT_TRUE(queued().empty());
    // The frame presented at 0 ms is still current, although the queued one at 10 ms is gone.
    EXPECT_EQ(renderer->getCurrentTime(), kMediaStart);
}

TEST_F(VideoRendererTest, DiagnosticsDescribeTheQueueAndTheState) {
    renderer->setLogTag("[cam 1]");
    ASSERT_TRUE(offer(ms(0)));
    // Only queued: no pull follows, so the status in the text below is still Idle.
    ASSERT_TRUE(renderer->render(RenderElement::ofError(streamerror::ConnectionLost), false));
    JsonBuilder builder;
    renderer->writeDiagnostics(builder);
    // Compares the whole text, so adding, renaming or reordering a field in writeDiagnostics means
    // changing this too.
    EXPECT_EQ(builder.toString(),
              "{\"maxRenderDelay\":\"00:00:00.100000\",\"renderQueue\":[\"" +
                  kMediaStart.toString() +
                  "\",\"Error\"],\"nextImmediate\":false,\"noFrameStatus\":\"Idle\","
                  "\"noFrameNext\":\"" +
                  Time().toString() + "\",\"blockedSource\":false,\"lastLoggedTimestamp\":\"" +
                  kMediaStart.toString() + "\",\"logTag\":\"[cam 1]\"}");
    EXPECT_EQ(renderer->getRenderLatency(), ms(120));
}

}  // namespace
}  // namespace quorvel
