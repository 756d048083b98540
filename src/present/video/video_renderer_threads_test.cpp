/*
 * Runs one VideoRenderer from three threads at once to check that its locking holds up. The test
 * thread feeds 300 frames through render() and drives the manual time and the queued reactor, the
 * display thread pulls frames and queries status, and the host thread keeps changing the maximum
 * delay. The threads share the atomic lastShown, which ends their loops once the final frame has
 * been pulled.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "decode/frames/frame_deleter.h"
#include "playback/clock/render_clock.h"
#include "playback/clock/testing/manual_time_provider.h"
#include "present/video/testing/queued_reactor.h"
#include "present/video/testing/recording_display.h"
#include "present/video/testing/recording_render_handler.h"
#include "present/video/video_renderer.h"

namespace quorvel {
namespace {

using testing::ManualTimeProvider;
using testing::QueuedReactor;
using testing::RecordingDisplay;
using testing::RecordingRenderHandler;

constexpr int kFrames = 300;
constexpr auto kDeadline = std::chrono::seconds(20);

// Builds a small frame that carries only a time of interest: the display thread recognises the
// last frame by that time alone.
MediaFramePtr frameAt(const Time& time) {
    MediaFramePtr frame(MediaFrame::Builder(mtype::Video, 1, &GenericFrameDeleter::instance())
                            .width(16)
                            .height(16)
                            .buildNew());
    SampleInfo info;
    info.time = time;
    frame->setSampleInfo(info);
    return frame;
}

// The reactor thread (this one) queues frames as a render controller does, offering
// a refused frame again after unblockRender; the display thread pulls; a host thread
// changes the render delay and the clock moves. Every frame is either presented or
// dropped as late, the last one is presented, and TSan sees no race.
TEST(VideoRendererThreads, DisplayPullsWhileTheReactorQueuesAndTheHostSetsTheDelay) {
    auto time = std::make_shared<ManualTimeProvider>();
    auto reactor = std::make_shared<QueuedReactor>(time);
    auto clock = std::make_shared<RenderClock>(time);
    const Time start = Time::fromSeconds(500);
    clock->setTime(start);
    auto display = std::make_shared<RecordingDisplay>();
    RecordingRenderHandler handler;
    VideoRenderer renderer(reactor, display);
    renderer.setRenderHandler(&handler);
    renderer.setRenderClock(clock);

    // Plain variables, so offerNext and onUnblock must run on the test thread only, inside the
    // first offer or runPending().
    int next = 0;
    bool waiting = false;
    const auto offerNext = [&] {
        while (next < kFrames) {
            // On a refusal next is not advanced, so the following call builds a frame with the
            // same time again and none is skipped.
            if (!renderer.render(
                    RenderElement::ofFrame(frameAt(start + Duration::milliseconds(next * 10))),
                    false)) {
                waiting = true;
                return;
            }
            ++next;
        }
    };
    handler.onUnblock = [&] {
        waiting = false;
        offerNext();
    };

    // Measured in real time, not the manual clock, so a stall ends all three loops and fails the
    // expectations below instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    std::atomic<bool> lastShown{false};
    std::thread displayThread([&] {
        // With 300 frames 10 ms apart this is start + 2990 ms.
        const Time last = start + Duration::milliseconds((kFrames - 1) * 10);
        while (!lastShown && std::chrono::steady_clock::now() < deadline) {
            MediaFramePtr frame = display->pull(Time());
            // Each pull overwrites the flag, but the loop ends as soon as it is true, so a later
            // pull cannot clear it.
            lastShown = frame && frame->getSampleInfo().time == last;
            renderer.getMediaStatus();
            renderer.getNoFrameNextTime();
            std::this_thread::yield();
        }
    });
    std::thread hostThread([&] {
        for (int i = 0; !lastShown && std::chrono::steady_clock::now() < deadline; ++i) {
            // Cycles through 0 to 49 ms.
            renderer.setMaxRenderDelay(Duration::milliseconds(i % 50));
            std::this_thread::yield();
        }
    });

    offerNext();
    while (!lastShown && std::chrono::steady_clock::now() < deadline) {
        time->advance(Duration::milliseconds(2));
        reactor->runPending();
        std::this_thread::yield();
    }
    displayThread.join();
    hostThread.join();
    // Runs work still queued when the loop ended, before next and waiting are checked.
    reactor->runPending();

    EXPECT_TRUE(lastShown);
    EXPECT_EQ(next, kFrames);
    EXPECT_FALSE(waiting);
    EXPECT_GT(handler.rendered().size(), 0u);
}

}  // namespace
}  // namespace quorvel
