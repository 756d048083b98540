/*
 * Checks the life of the render target handed to the host, using injected Direct3D failures and a
 * count of live objects. The fixture builds a 96 by 64 surface without a device; each test calls
 * initialize, then forces the device or target to be remade through a lost device, a resize or a
 * reset. Pointers from getRenderTarget are borrowed, so the tests use each one only until the next
 * such call.
 */
#include "bridge/surface/native_d3d_video_surface.h"

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/context/native_context.h"
#include "platform/d3d9/direct3d_testing.h"

namespace quorvel {
namespace {

constexpr int kWidth = 96;
constexpr int kHeight = 64;
constexpr uint32_t kOpaqueBlack = 0xff000000u;

class NativeD3dVideoSurfaceTest : public ::testing::Test {
protected:
    // Injected failures live outside the fixture, so one left unused would otherwise reach the
    // next test.
    void TearDown() override { d3d9::testing::clearFailures(); }

    BasicRectSize<int> sizeOf(d3d9::IDirect3DSurface9* target) {
        d3d9::SurfaceDesc desc;
        EXPECT_TRUE(win32::succeeded(target->GetDesc(&desc)));
        return {static_cast<int>(desc.width), static_cast<int>(desc.height)};
    }

    std::shared_ptr<NativeContext> context_ = std::make_shared<NativeContext>();
    std::unique_ptr<NativeD3dVideoSurface> surface_ =
        std::make_unique<NativeD3dVideoSurface>(context_, kWidth, kHeight, 0, 1, 4);
};

TEST_F(NativeD3dVideoSurfaceTest, InitializeSaysWhetherTheDeviceWasMade) {
    d3d9::testing::failOn(d3d9::testing::Call::CreateDevice, d3d9::kNotAvailable);
    EXPECT_FALSE(surface_->initialize());
    EXPECT_EQ(surface_->getRenderTarget(), nullptr);
    // Succeeds without clearing anything, so the injected failure is spent on the first
    // CreateDevice.
    EXPECT_TRUE(surface_->initialize());
    EXPECT_NE(surface_->getRenderTarget(), nullptr);
}

TEST_F(NativeD3dVideoSurfaceTest, HandedRenderTargetStaysLiveWhenTheDeviceIsMadeAnew) {
    ASSERT_TRUE(surface_->initialize());
    surface_->render(Time());
    d3d9::IDirect3DSurface9* first = surface_->getRenderTarget();
    ASSERT_NE(first, nullptr);

    // The loss is met while presenting the next frame; the second render gives the surface the
    // chance to make its device anew.
    d3d9::testing::failOn(d3d9::testing::Call::Present, d3d9::kDeviceLost);
    surface_->render(Time());
    surface_->render(Time());
    // The retired target is still a surface of the first size, not freed memory.
    EXPECT_EQ(d3d9::testing::readBack(first).size(), static_cast<size_t>(kWidth * kHeight));
    EXPECT_EQ(sizeOf(first), (BasicRectSize<int>{kWidth, kHeight}));

    d3d9::IDirect3DSurface9* second = surface_->getRenderTarget();
    ASSERT_NE(second, nullptr);
    // The comparison is sound because the first target was still referenced when the second was
    // made, so its address could not be used again.
    EXPECT_NE(second, first);

    // The new size is 192 by 32, which is 6144 pixels, the same as 96 by 64. The pixel count below
    // therefore still compares with kWidth * kHeight, and only sizeOf tells the shapes apart.
    surface_->resize({kWidth * 2, kHeight / 2});
    surface_->render(Time());
    EXPECT_EQ(sizeOf(second), (BasicRectSize<int>{kWidth, kHeight}));
    d3d9::IDirect3DSurface9* third = surface_->getRenderTarget();
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(sizeOf(third), (BasicRectSize<int>{kWidth * 2, kHeight / 2}));
    const auto pixels = d3d9::testing::readBack(third);
    ASSERT_EQ(pixels.size(), static_cast<size_t>(kWidth * kHeight));
    EXPECT_EQ(pixels.front(), kOpaqueBlack);
}

TEST_F(NativeD3dVideoSurfaceTest, DestructionReleasesEveryDirect3dObject) {
    // Counted before initialize, so the device, its targets and the reference kept for the host
    // must all be gone for the numbers to match.
    const int64_t before = d3d9::testing::liveObjects();
    ASSERT_TRUE(surface_->initialize());
    surface_->render(Time());
    ASSERT_NE(surface_->getRenderTarget(), nullptr);
    surface_->reset();
    surface_->render(Time());
    ASSERT_NE(surface_->getRenderTarget(), nullptr);
    // This destroys the object, unlike the reset method called through the arrow above.
    surface_.reset();
    EXPECT_EQ(d3d9::testing::liveObjects(), before);
}

TEST_F(NativeD3dVideoSurfaceTest, HandedTargetStaysUsableWhileFramesRemakeTheDevice) {
    ASSERT_TRUE(surface_->initialize());
    std::thread host([&] {
        for (int i = 0; i < 200; ++i) {
            // Null is allowed for, as this thread may ask between a reset and the render that
            // remakes the device.
            if (auto* target = surface_->getRenderTarget()) {
                // Used outside the mutex while the other thread resets. The kept reference holds
                // the target, and only this thread's next getRenderTarget call replaces it.
                sizeOf(target);
            }
        }
    });
    for (int i = 0; i < 50; ++i) {
        surface_->reset();
        surface_->render(Time());
    }
    host.join();
}

}  // namespace
}  // namespace quorvel
