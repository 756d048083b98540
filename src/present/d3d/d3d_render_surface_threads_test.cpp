/*
 * Runs one surface with two panes under three threads, to show that changes from the host do not
 * race the render thread. The render thread draws a fixed number of frames, while each host thread
 * keeps changing its own pane and one of them also resizes the surface. An atomic flag, cleared
 * after the last frame, stops the hosts. Once all threads are joined, the panes are detached and
 * removed, and the count of live Direct3D objects has to be back where it began.
 */
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "decode/frames/frame_deleter.h"
#include "decode/frames/frame_format.h"
#include "platform/d3d9/direct3d_testing.h"
#include "present/d3d/d3d_render_surface.h"

namespace quorvel {
namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;
// Also bounds the hosts, which stop after ten times as many changes even if rendering is still
// going on.
constexpr int kFrames = 150;

// Hands the same frame out on every pull, as a video renderer with a steady stream does.
class SteadyFrameSource : public RenderFrameSource {
public:
    // For 64 x 48, luma is 3072 bytes and each chroma plane 768, so U starts at 3072, V at 3840
    // and the block ends at 4608.
    SteadyFrameSource() : bytes_(kWidth * kHeight * 3 / 2, 128) {
        const uint64_t luma = uint64_t{kWidth} * kHeight;
        const MediaDataBuffer planes[3] = {
            MediaDataBuffer(bytes_.data(), bytes_.size(), kWidth, 0, luma),
            MediaDataBuffer(bytes_.data(), bytes_.size(), kWidth / 2, luma, luma / 4),
            MediaDataBuffer(bytes_.data(), bytes_.size(), kWidth / 2, luma + luma / 4, luma / 4)};
        frame_ = MediaFramePtr(
            MediaFrame::Builder(mtype::Video, frameformat::I420, &GenericFrameDeleter::instance())
                .width(kWidth)
                .height(kHeight)
                .buffers(planes, 3)
                .buildNew());
    }
    MediaFramePtr getFrame(const Time&) override {
        const std::lock_guard lock(mutex_);
        return frame_;
    }
    mediastat::MediaStatus getMediaStatus() override { return {}; }
    Time getNoFrameNextTime() override { return {}; }

private:
    std::vector<uint8_t> bytes_;
    std::mutex mutex_;
    MediaFramePtr frame_;
};

// The host's threads change fill modes, view ports, pane rectangles and the surface
// size while the render thread draws: every change goes through the pane's or the
// surface's lock (ThreadSanitizer reports any that does not), and the frames keep
// coming out.
TEST(D3dRenderSurfaceThreadsTest, HostChangesNeverRaceTheRenderThread) {
    const int64_t baseline = d3d9::testing::liveObjects();
    {
        D3dRenderSurface surface(nullptr, nullptr, {2 * kWidth, kHeight}, true, 0);
        ASSERT_TRUE(surface.initialize());
        SteadyFrameSource sources[2];
        std::shared_ptr<D3dRenderPane> panes[2];
        for (int i = 0; i < 2; ++i) {
            panes[i] = surface.createPane();
            panes[i]->setFrameSource(&sources[i]);
            panes[i]->setRequestedPosition({i * kWidth, 0, (i + 1) * kWidth, kHeight});
        }
        std::atomic<bool> rendering{true};
        std::atomic<int> rendered{0};
        std::thread renderThread([&] {
            for (int frame = 0; frame < kFrames; ++frame) {
                surface.render(Time());
                // The pointer is not AddRef'd and a resize may soon drop the target, so it is not
                // used; the call just adds one more access to shared state.
                surface.getRenderTarget();
                rendered.fetch_add(1);
            }
            rendering.store(false);
        });
        std::vector<std::thread> hosts;
        for (int h = 0; h < 2; ++h) {
            // `h` is captured by value because the loop changes it; the rest is captured by
            // reference and outlives the joins below.
            hosts.emplace_back([&, h] {
                const auto& pane = panes[h];
                for (int change = 0; rendering.load() && change < 10 * kFrames; ++change) {
                    pane->setFillMode(change % 2 == 0 ? fillmode::Stretch
                                                      : fillmode::KeepAspectRatio);
                    // The right edge cycles through 1.0, 0.9, 0.8 and 0.7.
                    pane->setViewPort({0.0, 0.0, 1.0 - (change % 4) * 0.1, 1.0});
                    pane->setRequestedPosition({h * kWidth, change % 8, (h + 1) * kWidth, kHeight});
                    pane->enable(change % 5 != 0);
                    pane->getVideoPosition();
                    pane->getCurrentFrame();
                    if (h == 0 && change % 50 == 0) {
                        // The height alternates every 50 changes: 48 at change 0, 47 at 50, 48 at
                        // 100. Each real change makes the render thread replace the device while
                        // the other host is still working on its pane.
                        surface.resize({2 * kWidth, kHeight - (change / 50) % 2});
                    }
                    std::this_thread::yield();
                }
            });
        }
        renderThread.join();
        for (auto& host : hosts) {
            host.join();
        }
        EXPECT_EQ(rendered.load(), kFrames);
        for (const auto& pane : panes) {
            // The sources are destroyed before the surface, so the panes must let go of them
            // first.
            pane->setFrameSource(nullptr);
            surface.removePane(pane);
        }
    }
    // Compared after the surface's scope has ended, so it covers every device that the resizes
    // made.
    EXPECT_EQ(d3d9::testing::liveObjects(), baseline);
}

}  // namespace
}  // namespace quorvel
