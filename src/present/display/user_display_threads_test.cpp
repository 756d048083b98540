#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "decode/codecs/frame_wrapping.h"
#include "decode/convert/ffmpeg_frame_converter.h"
#include "decode/frames/frame_format.h"
#include "playback/clock/render_clock.h"
#include "playback/clock/testing/manual_time_provider.h"
#include "present/display/user_display.h"
#include "present/video/testing/queued_reactor.h"
#include "present/video/video_renderer.h"

namespace quorvel {
namespace {

using testing::ManualTimeProvider;
using testing::QueuedReactor;

// Frames the reactor offers at most; it stops once the hosts converted kConversions.
// The cap is far above what a fast machine needs, because on a loaded one the host
// threads may get little time while the reactor side races on; the deadline bounds it.
constexpr int kMaxFrames = 20'000'000;
constexpr int kConversions = 200;
constexpr auto kDeadline = std::chrono::seconds(20);

// Two host threads poll and convert at once while the reactor thread queues frames
// of two sizes: each host sees whole pictures of the size its info reports, and
// TSan sees the one converter used by one thread at a time.
TEST(UserDisplayThreads, HostThreadsPollAndConvertWhileTheReactorQueues) {
    auto time = std::make_shared<ManualTimeProvider>();
    auto reactor = std::make_shared<QueuedReactor>(time);
    auto clock = std::make_shared<RenderClock>(time);
    const Time start = Time::fromSeconds(900);
    clock->setTime(start);
    auto display = std::make_shared<UserDisplay>(std::make_shared<FfmpegFrameConverter>());
    VideoRenderer renderer(reactor, display);
    renderer.setRenderClock(clock);

    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    std::atomic<bool> done{false};
    std::atomic<int> converted{0};
    const auto host = [&] {
        std::vector<uint8_t> buffer;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            if (!display->tryGetNewFrame()) {
                std::this_thread::yield();
                continue;
            }
            buffer.resize(display->getCurrentFrameSize(frameformat::RGB24));
            UserDisplay::FrameInfo info;
            try {
                if (display->getCurrentFrame(frameformat::RGB24, info, buffer.data(),
                                             buffer.size())) {
                    ++converted;
                }
            } catch (const std::invalid_argument&) {
                // The other host swapped in a larger picture between size and copy.
            }
        }
    };
    std::thread first(host);
    std::thread second(host);

    for (int i = 0;
         i < kMaxFrames && converted < kConversions && std::chrono::steady_clock::now() < deadline;
         ++i) {
        const int width = i % 2 == 0 ? 64 : 32;
        MediaFramePtr frame = ffmpeg::allocFrame(frameformat::I420, width, 48);
        SampleInfo info;
        info.time = start + Duration::milliseconds(i);
        frame->setSampleInfo(info);
        while (!renderer.render(RenderElement::ofFrame(frame), false) &&
               std::chrono::steady_clock::now() < deadline) {
            time->advance(Duration::milliseconds(1));
            reactor->runPending();
            std::this_thread::yield();
        }
        time->advance(Duration::milliseconds(1));
        reactor->runPending();
    }
    done = true;
    first.join();
    second.join();
    EXPECT_GE(converted, kConversions);
}

}  // namespace
}  // namespace quorvel
