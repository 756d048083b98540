#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/d3d9/direct3d_testing.h"
#include "present/fisheye/d3d_fisheye_dewarper.h"
#include "present/fisheye/testing/fisheye_pane_rig.h"
#include "present/fisheye/testing/synthetic_fisheye.h"

namespace quorvel {
namespace {

constexpr int kFrames = 120;
constexpr auto kDeadline = std::chrono::seconds(60);

// The host's thread steers the fisheye view (every parameter, and the mode back
// and forth) while the render thread draws: the changes reach the renderer in use
// under the pane's mutex, so ThreadSanitizer sees no race on its mesh or matrices.
TEST(FisheyeThreadsTest, HostSteeringNeverRacesTheRenderThread) {
    const int64_t baseline = d3d9::testing::liveObjects();
    {
        testing::SyntheticFisheye image(256, 80);
        testing::FisheyePaneRig rig(160, 90, image.frame());
        D3dFisheyeDewarper dewarper(rig.pane());
        dewarper.setImageParams(image.params().size, image.params().center,
                                image.params().focalLength, fisheye::Equidistant);
        dewarper.setMode(fisheye::Ptz);
        std::atomic<bool> rendering{true};
        std::thread host([&] {
            const auto until = std::chrono::steady_clock::now() + kDeadline;
            for (int i = 0; rendering && std::chrono::steady_clock::now() < until; ++i) {
                dewarper.setPanTilt(i % 360, i % 80);
                dewarper.setFieldOfView(30 + i % 40);
                dewarper.setMountAngle(i % 20);
                dewarper.setImageParams(image.params().size, image.params().center, 80 + i % 5,
                                        fisheye::Equidistant);
                dewarper.setMountType(i % 2 == 0 ? fisheye::Ceiling : fisheye::Wall);
                dewarper.setCeilingPanoramaParams(i % 90, 270, 5, 5);
                dewarper.setWallPanoramaParams(0, 180, 40, 40);
                if (i % 8 == 0) {
                    dewarper.setMode(static_cast<fisheye::FisheyeMode>((i / 8) % 4));
                }
            }
        });
        for (int frame = 0; frame < kFrames; ++frame) {
            rig.render();
        }
        rendering = false;
        host.join();
    }
    EXPECT_EQ(d3d9::testing::liveObjects(), baseline);
}

}  // namespace
}  // namespace quorvel
