/*
 * Renders into an off-screen target and reads the pixels back, so the tests judge the picture
 * itself. The test frame carries its own coordinates in its colours, and expectPlacement works out
 * from the expected rectangles which colour belongs at each pixel. Counts of live device objects,
 * injected failures and captured log lines cover what pixels cannot show: the halving chain, the
 * fallbacks and the release of resources. Every test gives the renderer a device and calls update
 * before it renders.
 */
#include "present/d3d/d3d_plain_frame_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "platform/d3d9/direct3d.h"
#include "platform/d3d9/direct3d_testing.h"
#include "tests/support/log_capture.h"

namespace quorvel {
namespace {

constexpr uint32_t kOpaqueBlack = 0xff000000u;
// The same in every frame pixel, so a drawn pixel differs from the clear colour even at the
// frame's top left corner, where red and green are 0.
constexpr uint32_t kBlue = 0x40;

// A device set up as the render surface sets its own, drawing into a render target
// of the pane's surface.
struct Scene {
    ComPtr<d3d9::IDirect3DDevice9> device;
    ComPtr<d3d9::IDirect3DSurface9> target;
    int width;
    int height;

    Scene(int targetWidth, int targetHeight) : width(targetWidth), height(targetHeight) {
        d3d9::PresentParameters parameters;
        parameters.backBufferWidth = static_cast<uint32_t>(width);
        parameters.backBufferHeight = static_cast<uint32_t>(height);
        parameters.windowed = true;
        EXPECT_EQ(d3d9::Direct3d::instance().direct3d9Ex()->CreateDeviceEx(
                      0, d3d9::DeviceType::Hal, nullptr, {}, &parameters, nullptr, device.out()),
                  win32::kOk);
        device->SetRenderState(d3d9::RenderState::CullMode,
                               static_cast<uint32_t>(d3d9::Cull::None));
        device->SetRenderState(d3d9::RenderState::Lighting, 0);
        // Blending is on, yet the frame covers what lies beneath: a texture without alpha samples
        // as alpha 1, which gives the source full weight.
        device->SetRenderState(d3d9::RenderState::AlphaBlendEnable, 1);
        device->SetRenderState(d3d9::RenderState::SrcBlend,
                               static_cast<uint32_t>(d3d9::Blend::SrcAlpha));
        device->SetRenderState(d3d9::RenderState::DestBlend,
                               static_cast<uint32_t>(d3d9::Blend::InvSrcAlpha));
        // Coordinates outside 0..1 sample the border colour instead of repeating the frame, so a
        // projection that reaches too far shows in the pixels.
        for (const auto state : {d3d9::SamplerState::AddressU, d3d9::SamplerState::AddressV}) {
            device->SetSamplerState(0, state, static_cast<uint32_t>(d3d9::TextureAddress::Border));
        }
        device->SetSamplerState(0, d3d9::SamplerState::MinFilter,
                                static_cast<uint32_t>(d3d9::TextureFilter::Linear));
        EXPECT_EQ(
            device->CreateRenderTarget(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                       d3d9::Format::X8R8G8B8, 0, 0, false, target.out(), nullptr),
            win32::kOk);
        device->SetRenderTarget(0, target.get());
    }

    // Draws one frame inside a scene, as draw requires, and returns the target row by row, `width`
    // pixels to a row.
    std::vector<uint32_t> render(D3dPlainFrameRenderer& renderer,
                                 const ComPtr<d3d9::IDirect3DTexture9>& texture) {
        EXPECT_EQ(device->BeginScene(), win32::kOk);
        device->Clear(0, nullptr, d3d9::clear::kTarget, kOpaqueBlack, 1.0f, 0);
        renderer.draw(texture);
        device->EndScene();
        return d3d9::testing::readBack(target.get());
    }
};

// A frame whose red grows with x and green with y across its whole size, so every
// drawn pixel says which frame position it came from.
ComPtr<d3d9::IDirect3DTexture9> gradientTexture(d3d9::IDirect3DDevice9* device, int width,
                                                int height) {
    ComPtr<d3d9::IDirect3DTexture9> texture;
    EXPECT_EQ(device->CreateTexture(static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1,
                                    d3d9::usage::kRenderTarget, d3d9::Format::X8R8G8B8,
                                    d3d9::Pool::Default, texture.out(), nullptr),
              win32::kOk);
    d3d9::LockedRect locked;
    EXPECT_EQ(texture->LockRect(0, &locked, nullptr, 0), win32::kOk);
    for (int y = 0; y < height; ++y) {
        // Rows lie pitch bytes apart, which can be more than width * 4, so the row's address is
        // reckoned in bytes before the cast.
        auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(locked.bits) +
                                                static_cast<ptrdiff_t>(y) * locked.pitch);
        for (int x = 0; x < width; ++x) {
            // Dividing by width - 1 puts exactly 255 in the last column, so both sides must be at
            // least 2. At width 1920, x = 960 gives 127.57, stored as 128.
            const auto red = static_cast<uint32_t>(std::lround(x * 255.0 / (width - 1)));
            const auto green = static_cast<uint32_t>(std::lround(y * 255.0 / (height - 1)));
            row[x] = 0xff000000u | (red << 16) | (green << 8) | kBlue;
        }
    }
    texture->UnlockRect(0);
    return texture;
}

// The frame, pane, fill mode and view port are what the renderer is given; source, in frame
// pixels, and videoPosition, in surface pixels, are what it should arrive at.
struct Placement {
    const char* name;
    BasicRectSize<int> frame;
    BasicRectangle<int> pane;
    fillmode::FillMode fill;
    BasicRectangle<double> viewPort;
    BasicRectangle<int> source;
    BasicRectangle<int> videoPosition;
};

// Every pixel inside the video position shows the frame position its centre maps to
// (within the filters' rounding); every pixel outside keeps the clear colour.
void expectPlacement(const Placement& c, const std::vector<uint32_t>& pixels, int width,
                     int height) {
    const BasicRectangle<int>& d = c.videoPosition;
    const BasicRectangle<int>& s = c.source;
    int worst = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t pixel = pixels[static_cast<size_t>(y) * width + x];
            // Right and bottom are exclusive: a position from 0 to 800 covers columns 0 to 799.
            const bool inside = x >= d.left && x < d.right && y >= d.top && y < d.bottom;
            if (!inside) {
                ASSERT_EQ(pixel, kOpaqueBlack) << c.name << " outside at " << x << "," << y;
                continue;
            }
            // Filtering between equal values changes nothing, so blue has to match exactly, where
            // red and green are allowed some rounding.
            ASSERT_EQ(pixel & 0xff, kBlue) << c.name << " inside at " << x << "," << y;
            // Both halves turn pixel numbers into centres and back. In the letterbox case column 0
            // maps to 0.5 * 1920 / 800 - 0.5 = 0.7, a red of 0.09, which rounds to 0.
            const double fx = s.left + (x - d.left + 0.5) * s.width() / d.width() - 0.5;
            const double fy = s.top + (y - d.top + 0.5) * s.height() / d.height() - 0.5;
            // Where the frame is enlarged, a centre near its edge can map up to half a pixel
            // outside it; the clamp takes the edge pixel's colour there.
            const double red = std::clamp(fx, 0.0, c.frame.width - 1.0) * 255 / (c.frame.width - 1);
            const double green =
                std::clamp(fy, 0.0, c.frame.height - 1.0) * 255 / (c.frame.height - 1);
            // The largest difference is gathered and checked once at the end, so a shifted picture
            // gives one failure instead of one for each pixel.
            worst = std::max({worst,
                              std::abs(static_cast<int>((pixel >> 16) & 0xff) -
                                       static_cast<int>(std::lround(red))),
                              std::abs(static_cast<int>((pixel >> 8) & 0xff) -
                                       static_cast<int>(std::lround(green)))});
        }
    }
    // At a width of 1920 one level of red spans about 7.5 frame pixels, so two levels let a shift
    // of about 15 pass.
    EXPECT_LE(worst, 2) << c.name;
}

TEST(D3dPlainFrameRendererTest, PlacesTheFrameByFillModeAndViewPort) {
    // Letterbox: 800 * 1080 / 1920 is 450 high, leaving 75 above and below. Pillarbox: 600 * 1080
    // / 1920 is 337.5 wide, placed from 231 to 569. Zoomed: the view port asks for 960 x 540, and
    // the source grows to 960 x 720 to fill the 4:3 pane without bars. The stretched zoom keeps
    // the 960 x 540 that was asked for and distorts it instead.
    const Placement cases[] = {
        {"letterbox",
         {1920, 1080},
         {0, 0, 800, 600},
         fillmode::KeepAspectRatio,
         {0, 0, 1, 1},
         {0, 0, 1920, 1080},
         {0, 75, 800, 525}},
        {"pillarbox",
         {1080, 1920},
         {0, 0, 800, 600},
         fillmode::KeepAspectRatio,
         {0, 0, 1, 1},
         {0, 0, 1080, 1920},
         {231, 0, 569, 600}},
        {"zoomed",
         {1920, 1080},
         {0, 0, 800, 600},
         fillmode::KeepAspectRatio,
         {0.25, 0.25, 0.75, 0.75},
         {480, 180, 1440, 900},
         {0, 0, 800, 600}},
        {"stretched",
         {640, 480},
         {100, 50, 700, 250},
         fillmode::Stretch,
         {0, 0, 1, 1},
         {0, 0, 640, 480},
         {100, 50, 700, 250}},
        {"stretched zoom",
         {1920, 1080},
         {0, 0, 800, 600},
         fillmode::Stretch,
         {0.25, 0.25, 0.75, 0.75},
         {480, 270, 1440, 810},
         {0, 0, 800, 600}},
    };
    for (const Placement& c : cases) {
        // A new device and renderer for each case, so no viewport, setting or halving carries over
        // from the one before.
        Scene scene(800, 600);
        D3dPlainFrameRenderer renderer;
        renderer.setDevice(scene.device);
        renderer.setFillMode(c.fill);
        renderer.setViewPort(c.viewPort);
        renderer.update(c.frame, c.pane);
        EXPECT_EQ(renderer.getVideoPosition(), c.videoPosition) << c.name;
        const auto pixels = scene.render(
            renderer, gradientTexture(scene.device.get(), c.frame.width, c.frame.height));
        expectPlacement(c, pixels, scene.width, scene.height);
    }
}

// 1920 x 1080 into 400 x 225: the 960 x 540 and 480 x 270 halvings are made and the
// last is drawn; a later frame of another size drops them.
TEST(D3dPlainFrameRendererTest, DrawsFromTheHalvingChainAndDropsItOnANewSize) {
    // The renderer reports dropped halvings at Debug, so that level has to be on for the capture
    // to see the line.
    log::setLogLevel("d3drender", log::Debug);
    testing::LogCapture capture("d3drender");
    Scene scene(400, 225);
    D3dPlainFrameRenderer renderer;
    renderer.setDevice(scene.device);
    const BasicRectangle<int> pane{0, 0, 400, 225};
    renderer.update({1920, 1080}, pane);
    const auto frame = gradientTexture(scene.device.get(), 1920, 1080);
    // Counted once the frame texture exists, so the difference is what drawing leaves alive.
    const int64_t before = d3d9::testing::liveObjects();
    const auto pixels = scene.render(renderer, frame);
    EXPECT_EQ(d3d9::testing::liveObjects() - before, 2) << "two halvings kept";
    expectPlacement({"halved",
                     {1920, 1080},
                     pane,
                     fillmode::KeepAspectRatio,
                     {0, 0, 1, 1},
                     {0, 0, 1920, 1080},
                     {0, 0, 400, 225}},
                    pixels, 400, 225);
    scene.render(renderer, frame);
    EXPECT_EQ(d3d9::testing::liveObjects() - before, 2) << "reused for the next frame";

    // Pillarboxed to 266 x 225: the old halvings go, 640 x 540 and 320 x 270 come.
    renderer.update({1280, 1080}, {0, 0, 400, 225});
    const auto other = gradientTexture(scene.device.get(), 1280, 1080);
    // The old halvings are still alive here and go during the next render, so two dropped and two
    // made leave the count unchanged.
    const int64_t withOther = d3d9::testing::liveObjects();
    scene.render(renderer, other);
    // The count alone would also be unchanged if the old halvings had been kept; the log line
    // shows that they were dropped.
    const std::vector<std::string> texts = capture.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "Texture size changed. Clearing mipmap cache. Previous size: 1920x1080, "
                        "New Size: 1280x1080"),
              texts.end());
    EXPECT_EQ(d3d9::testing::liveObjects() - withOther, 0) << "two dropped, two made";
    log::resetLogLevels();
}

// An empty video position draws the frame itself, and failures on the device degrade
// the picture instead of stopping it.
TEST(D3dPlainFrameRendererTest, DegradesOnFailures) {
    log::setLogLevel("d3drender", log::Debug);
    testing::LogCapture capture("d3drender");
    Scene scene(400, 225);
    D3dPlainFrameRenderer renderer;
    d3d9::testing::failOn(d3d9::testing::Call::CreateVertexBuffer, d3d9::kOutOfVideoMemory);
    renderer.setDevice(scene.device);
    // A pane without width leaves a position of 0 x 225. scaleToBestSize logs it and hands back
    // the frame texture, then visiblePart finds no width and draw ends before it sets a viewport.
    renderer.update({1920, 1080}, {0, 0, 0, 225});
    const auto frame = gradientTexture(scene.device.get(), 1920, 1080);
    scene.render(renderer, frame);

    // Setting the same device again releases what was held and makes the vertex buffer anew, which
    // the next drawing needs.
    renderer.setDevice(scene.device);
    renderer.update({1920, 1080}, {0, 0, 400, 225});
    // This pane wants halvings, the first of them 960 x 540. When it cannot be made, the 1920 x
    // 1080 texture is drawn directly.
    d3d9::testing::failOn(d3d9::testing::Call::CreateTexture, d3d9::kOutOfVideoMemory);
    const auto pixels = scene.render(renderer, frame);
    // Row 112, column 200 is the middle of the 400 x 225 target.
    EXPECT_NE(pixels[112 * 400 + 200], kOpaqueBlack) << "drawn from the frame itself";
    d3d9::testing::clearFailures();
    const std::vector<std::string> texts = capture.texts();
    for (const char* line : {"Failed to create vertex buffer (0x8876017c)",
                             "Invalid dst size in scaleToBestSize (0x225)",
                             "Failed to create mipmap texture (0x8876017c)"}) {
        EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << line;
    }
    log::resetLogLevels();
}

// A pane reaching past the render target's edge shows the part of the frame that
// falls inside it, and nothing lands where the previous viewport was.
TEST(D3dPlainFrameRendererTest, CutsAPaneAtTheRenderTargetsEdge) {
    Scene scene(400, 225);
    D3dPlainFrameRenderer renderer;
    renderer.setDevice(scene.device);
    renderer.setFillMode(fillmode::Stretch);
    // Plays the previous pane, with a viewport over columns 0 to 199. A frame drawn through it
    // would show at columns 0 and 150; column 299 is the last one before the new pane.
    const d3d9::Viewport left{0, 0, 200, 225, 0.0f, 1.0f};
    scene.device->SetViewport(&left);
    renderer.update({640, 480}, {300, 0, 500, 225});
    const auto pixels = scene.render(renderer, gradientTexture(scene.device.get(), 640, 480));
    for (int x : {0, 150, 299}) {
        EXPECT_EQ(pixels[100 * 400 + x], kOpaqueBlack) << x;
    }
    // Pixel 399 is the middle of the 200-pixel-wide pane: red about half way.
    const uint32_t red = (pixels[100 * 400 + 399] >> 16) & 0xff;
    // Column 399 maps to (99 + 0.5) * 640 / 200 - 0.5 = 317.9, and 317.9 * 255 / 639 is 126.9. A
    // whole frame squeezed into the 100 visible columns would give nearly 255 here.
    EXPECT_NEAR(static_cast<double>(red), 127.0, 3.0);
    const uint32_t first = (pixels[100 * 400 + 300] >> 16) & 0xff;
    // The cut is on the right, so the pane's first column still shows the frame's left edge, with
    // a red of about 0.4.
    EXPECT_LE(first, 3u);
}

// Releasing the device's resources leaves nothing of the renderer on the device.
TEST(D3dPlainFrameRendererTest, ReleasesEverythingItMade) {
    // Taken before the device exists, so the count returns to it only when the buffer, both
    // halvings, the frame, the target and the device have all lost their last reference.
    const int64_t before = d3d9::testing::liveObjects();
    {
        Scene scene(400, 225);
        D3dPlainFrameRenderer renderer;
        renderer.setDevice(scene.device);
        renderer.update({1920, 1080}, {0, 0, 400, 225});
        scene.render(renderer, gradientTexture(scene.device.get(), 1920, 1080));
        renderer.releaseDeviceResources();
    }
    EXPECT_EQ(d3d9::testing::liveObjects(), before);
}

}  // namespace
}  // namespace quorvel
