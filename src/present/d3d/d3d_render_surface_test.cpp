/*
 * Renders known frames through a surface and its panes and checks what comes out: pixels read back
 * from the render target, log messages, and the number of live Direct3D objects. A test pushes a
 * frame into a queue, the pane pulls it during the surface's render, and the target is compared
 * either with swscale's conversion of the same picture or with the clear colour. Failures are
 * injected into chosen Direct3D calls beforehand, to show what the surface drops and when it makes
 * it again. The injected failures and the object count are shared by all tests, so the fixture
 * clears the one and compares the other after each test.
 */
#include "present/d3d/d3d_render_surface.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "decode/frames/frame_deleter.h"
#include "decode/frames/frame_format.h"
#include "decode/testing/reference_decoding.h"
#include "foundation/log/logger.h"
#include "platform/d3d9/direct3d.h"
#include "platform/d3d9/direct3d_testing.h"
#include "present/d3d/d3d_plain_frame_renderer.h"
#include "tests/support/log_capture.h"
#include "tests/support/peer_required.h"
#include "tests/support/reference_media.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

// Both sizes are even, so I420's half-size chroma planes divide exactly: 320 x 240 luma samples
// are 76800 bytes, and each 160 x 120 chroma plane is 19200.
constexpr int kWidth = 320;
constexpr int kHeight = 240;
// Compared as a whole pixel, so the alpha byte has to be 0xff as well as the colour being zero.
constexpr uint32_t kOpaqueBlack = 0xff000000u;

// Hands out the frames it is given, each once; then nothing new.
class QueuedFrameSource : public RenderFrameSource {
public:
    void push(MediaFramePtr frame) { frames_.push_back(std::move(frame)); }
    // The time is ignored: a frame is due at the first pull after its push, oldest first. The
    // empty pointer means there is nothing new, which lets a test tell a pane redrawing its last
    // frame from one being fed again.
    MediaFramePtr getFrame(const Time&) override {
        if (frames_.empty()) {
            return {};
        }
        MediaFramePtr frame = frames_.front();
        frames_.erase(frames_.begin());
        return frame;
    }
    mediastat::MediaStatus getMediaStatus() override { return {}; }
    Time getNoFrameNextTime() override { return {}; }

private:
    std::vector<MediaFramePtr> frames_;
};

// One picture of the ffmpeg test source as the ffmpeg CLI writes it in `pixelFormat`.
testing::Bytes testPicture(const std::string& pixelFormat) {
    const testing::TempDir directory;
    const std::string path = directory.file("picture.raw");
    // Raw video has no header and no row padding here, so offsets follow from the size alone:
    // 115200 bytes for yuv420p and nv12, 153600 for yuyv422.
    testing::ffmpeg({"-f", "lavfi", "-i",
                     "testsrc2=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight),
                     "-frames:v", "1", "-pix_fmt", pixelFormat, "-f", "rawvideo", path});
    return testing::readFile(path);
}

// A frame over `bytes` (which must outlive it): I420 as three planes, YUY2 as one.
MediaFramePtr softwareFrame(uint32_t format, testing::Bytes& bytes) {
    MediaFrame::Builder builder(mtype::Video, format, &GenericFrameDeleter::instance());
    builder.width(kWidth).height(kHeight);
    uint8_t* block = bytes.data();
    if (format == frameformat::I420) {
        // All three planes name the same block and differ in offset and length. At 320 x 240 luma
        // is 76800 bytes, U starts at 76800 and V at 96000, each 19200 long, which ends at 115200.
        const uint64_t luma = uint64_t{kWidth} * kHeight;
        const MediaDataBuffer planes[3] = {
            MediaDataBuffer(block, bytes.size(), kWidth, 0, luma),
            MediaDataBuffer(block, bytes.size(), kWidth / 2, luma, luma / 4),
            MediaDataBuffer(block, bytes.size(), kWidth / 2, luma + luma / 4, luma / 4)};
        builder.buffers(planes, 3);
    } else {
        // YUY2 packs two pixels into four bytes, so a row takes 640 bytes.
        const MediaDataBuffer plane(block, bytes.size(), kWidth * 2, 0, 0);
        builder.buffers(&plane, 1);
    }
    return MediaFramePtr(builder.buildNew());
}

// The decoder's side of a hardware frame: an NV12 surface on its own 9Ex device,
// handed over as the fourth data pointer of an FFmpeg frame.
struct HardwareFrame {
    // Members are destroyed in reverse order: the frame first, then the surface its picture points
    // to, then the device that made the surface.
    ComPtr<d3d9::IDirect3DDevice9> decoder;
    ComPtr<d3d9::IDirect3DSurface9> surface;
    MediaFramePtr frame;

    HardwareFrame(const testing::Bytes& nv12, bool exDevice) {
        // Nothing is drawn or presented on this device; it exists to own the NV12 surface, so its
        // back buffer size has no bearing on the picture.
        d3d9::PresentParameters parameters;
        parameters.windowed = true;
        parameters.backBufferWidth = 64;
        parameters.backBufferHeight = 64;
        auto* direct3d = d3d9::Direct3d::instance().direct3d9Ex();
        // Both calls go to the same 9Ex object. With `exDevice` false the plain CreateDevice is
        // used, giving the decoder device for the case without texture sharing.
        EXPECT_EQ(exDevice ? direct3d->CreateDeviceEx(0, d3d9::DeviceType::Hal, nullptr, {},
                                                      &parameters, nullptr, decoder.out())
                           : direct3d->CreateDevice(0, d3d9::DeviceType::Hal, nullptr, {},
                                                    &parameters, decoder.out()),
                  win32::kOk);
        EXPECT_EQ(decoder->CreateOffscreenPlainSurface(kWidth, kHeight, d3d9::Format::Nv12,
                                                       d3d9::Pool::Default, surface.out(), nullptr),
                  win32::kOk);
        d3d9::LockedRect locked;
        EXPECT_EQ(surface->LockRect(&locked, nullptr, 0), win32::kOk);
        // NV12 has 240 luma rows followed by 120 rows of interleaved U and V, 360 in all. Each is
        // 320 bytes, because 160 chroma pairs take two bytes each. The surface's pitch can be
        // larger than 320, so the destination steps by the pitch while the packed source steps by
        // the width.
        for (int row = 0; row < kHeight + kHeight / 2; ++row) {
            std::memcpy(
                static_cast<uint8_t*>(locked.bits) + static_cast<ptrdiff_t>(row) * locked.pitch,
                nv12.data() + static_cast<size_t>(row) * kWidth, kWidth);
        }
        surface->UnlockRect();
        AVFrame* picture = av_frame_alloc();
        picture->format = AV_PIX_FMT_DXVA2_VLD;
        picture->width = kWidth;
        picture->height = kHeight;
        // A borrowed pointer: no reference is added for it, so this struct has to outlive every
        // use of the frame.
        picture->data[3] = reinterpret_cast<uint8_t*>(surface.get());
        MediaFrame* built =
            MediaFrame::Builder(mtype::Video, frameformat::DXVA2, &FfmpegFrameDeleter::instance())
                .width(kWidth)
                .height(kHeight)
                .buildNew();
        built->setCustomData(picture, MediaFrame::CustomDataHint::AvFrame);
        frame = MediaFramePtr(built);
    }
};

// swscale's BGRA of a picture at its own size: BT.601, limited range.
std::vector<uint32_t> swscaleReference(const testing::Bytes& bytes, AVPixelFormat format) {
    // Source and destination sizes are equal, so the filter flags affect only how the half-size
    // chroma is spread over the pixels. BGRA bytes read as a little-endian uint32_t give
    // 0xAARRGGBB, the order in which the render target's pixels are compared.
    SwsContext* context = sws_getContext(kWidth, kHeight, format, kWidth, kHeight, AV_PIX_FMT_BGRA,
                                         SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT,
                                         nullptr, nullptr, nullptr);
    const uint8_t* planes[4] = {bytes.data()};
    int strides[4] = {kWidth};
    const int luma = kWidth * kHeight;
    // The first plane and stride set above fit the planar formats. I420 adds two chroma planes
    // with 160-byte rows, NV12 one with 320-byte rows, and packed YUYV keeps its single plane but
    // doubles the stride to 640.
    if (format == AV_PIX_FMT_YUV420P) {
        planes[1] = bytes.data() + luma;
        planes[2] = bytes.data() + luma + luma / 4;
        strides[1] = strides[2] = kWidth / 2;
    } else if (format == AV_PIX_FMT_NV12) {
        planes[1] = bytes.data() + luma;
        strides[1] = kWidth;
    } else {
        strides[0] = kWidth * 2;
    }
    std::vector<uint32_t> pixels(static_cast<size_t>(luma));
    uint8_t* out[4] = {reinterpret_cast<uint8_t*>(pixels.data())};
    const int outStrides[4] = {kWidth * 4};
    sws_scale(context, planes, strides, 0, kHeight, out, outStrides);
    sws_freeContext(context);
    return pixels;
}

// Returns the largest difference in blue, green or red; the shifts stop at 16, so alpha is left
// out. For 0xff102030 and 0x00142028 the differences are 8, 0 and 4, and the result is 8.
int channelDifference(uint32_t a, uint32_t b) {
    int largest = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        largest = std::max(largest, std::abs(static_cast<int>((a >> shift) & 0xff) -
                                             static_cast<int>((b >> shift) & 0xff)));
    }
    return largest;
}

// The frame at `left`, 1:1, black elsewhere: every pixel outside is the clear colour,
// and inside the picture matches swscale's within a few levels (the two put chroma
// samples in slightly different places, which shows only at sharp colour edges).
void expectPictureAt(const std::vector<uint32_t>& target, int targetWidth, int left,
                     const std::vector<uint32_t>& reference, const char* what) {
    // Checked first because the loops index by `targetWidth` without a bounds check. A failed
    // ASSERT returns from this helper only; the calling test carries on.
    ASSERT_EQ(target.size(), static_cast<size_t>(targetWidth) * kHeight);
    size_t far = 0;
    double total = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < targetWidth; ++x) {
            const uint32_t pixel = target[static_cast<size_t>(y) * targetWidth + x];
            // With `left` at 80 in a 480 wide target, columns 0 to 79 and 400 to 479 are bars,
            // column 80 is compared with reference column 0 and column 399 with column 319.
            if (x < left || x >= left + kWidth) {
                ASSERT_EQ(pixel, kOpaqueBlack) << what << " bar at " << x << "," << y;
                continue;
            }
            const int difference =
                channelDifference(pixel, reference[static_cast<size_t>(y) * kWidth + x - left]);
            total += difference;
            // Two limits work together. The mean below 2 levels catches a shift in colour over the
            // whole picture, while fewer than 3840 pixels, 5% of 76800, may differ by more than
            // 12, which leaves room for sharp edges.
            far += difference > 12 ? 1 : 0;
        }
    }
    EXPECT_LT(total / (kWidth * kHeight), 2.0) << what;
    EXPECT_LT(far, static_cast<size_t>(kWidth * kHeight / 20)) << what;
}

class D3dRenderSurfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Taken before the test body makes anything. Its locals are gone by TearDown, so a higher
        // count there means that a reference was not released.
        baseline_ = d3d9::testing::liveObjects();
        // The tests count debug messages of this category, such as those for new textures.
        log::setLogLevel("d3drender", log::Debug);
    }
    void TearDown() override {
        // An injected failure that was not used up would otherwise hit a call in the next test.
        d3d9::testing::clearFailures();
        log::resetLogLevels();
        EXPECT_EQ(d3d9::testing::liveObjects(), baseline_) << "a Direct3D reference leaked";
    }

    int64_t baseline_ = 0;
};

// A 320 x 240 frame in a 480 x 240 pane: pillarboxed at 80, drawn 1:1, for software
// I420 and YUY2 frames and for the NV12 hardware frame copied on the decoder's device.
TEST_F(D3dRenderSurfaceTest, DrawsDecodedFramesAsSwscaleConvertsThem) {
    TARVO_REQUIRE_AVAILABLE(testing::referenceMediaAvailable(), testing::kReferenceMediaTool);
    // The software frames point into these two buffers, which therefore stay alive for the whole
    // loop. The NV12 bytes are copied into the decoder's surface instead.
    testing::Bytes i420 = testPicture("yuv420p");
    testing::Bytes yuy2 = testPicture("yuyv422");
    const testing::Bytes nv12 = testPicture("nv12");
    HardwareFrame hardware(nv12, true);
    struct Case {
        const char* what;
        MediaFramePtr frame;
        std::vector<uint32_t> reference;
    };
    const Case cases[] = {
        {"I420", softwareFrame(frameformat::I420, i420),
         swscaleReference(i420, AV_PIX_FMT_YUV420P)},
        {"YUY2", softwareFrame(frameformat::YUYV, yuy2),
         swscaleReference(yuy2, AV_PIX_FMT_YUYV422)},
        {"NV12 hardware", hardware.frame, swscaleReference(nv12, AV_PIX_FMT_NV12)},
    };
    for (const Case& c : cases) {
        // A fresh surface for each case, so no picture from the case before can be left in the
        // target. No window is needed, since the result is read from the surface's own render
        // target.
        D3dRenderSurface surface(nullptr, nullptr, {480, kHeight}, true, 0);
        ASSERT_TRUE(surface.initialize());
        const auto pane = surface.createPane();
        QueuedFrameSource source;
        pane->setFrameSource(&source);
        pane->setRequestedPosition({0, 0, 480, kHeight});
        ASSERT_TRUE(pane->canDisplay(*c.frame)) << c.what;
        source.push(c.frame);
        surface.render(Time());
        // The rectangle holds edges, not sizes. The frame fills the height at 320 wide, so the
        // left edge is (480 - 320) / 2 = 80 and the right edge 80 + 320 = 400.
        EXPECT_EQ(pane->getVideoPosition(), (BasicRectangle<int>{80, 0, 400, kHeight}));
        expectPictureAt(d3d9::testing::readBack(surface.getRenderTarget()), 480, 80, c.reference,
                        c.what);
        // The pane keeps a raw pointer to the source, and the source is destroyed before the pane
        // and the surface, so it is detached first.
        pane->setFrameSource(nullptr);
    }
}

// Without texture sharing (a plain device), a hardware frame is read back through a
// lock and still shown, instead of failing on a shared handle that cannot exist.
TEST_F(D3dRenderSurfaceTest, PaneWithoutSharingShowsHardwareFramesThroughMemory) {
    TARVO_REQUIRE_AVAILABLE(testing::referenceMediaAvailable(), testing::kReferenceMediaTool);
    const testing::Bytes nv12 = testPicture("nv12");
    HardwareFrame hardware(nv12, false);
    d3d9::PresentParameters parameters;
    parameters.windowed = true;
    parameters.backBufferWidth = kWidth;
    parameters.backBufferHeight = kHeight;
    ComPtr<d3d9::IDirect3DDevice9> device;
    ASSERT_EQ(d3d9::Direct3d::instance().direct3d9Ex()->CreateDevice(
                  0, d3d9::DeviceType::Hal, nullptr, {}, &parameters, device.out()),
              win32::kOk);
    // The pane is used without a surface, so the test itself takes the surface's steps in order:
    // apply the position, give the pane a device, update to pull and upload the frame, then draw
    // inside a scene.
    D3dRenderPane pane(d3d9::Format::X8R8G8B8, false);
    QueuedFrameSource source;
    pane.setFrameSource(&source);
    pane.setRequestedPosition({0, 0, kWidth, kHeight});
    pane.applyRequestedPosition();
    pane.setDevice(device);
    source.push(hardware.frame);
    pane.update(Time());
    // Direct3D 9 accepts draw calls only between BeginScene and EndScene.
    ASSERT_EQ(device->BeginScene(), win32::kOk);
    pane.draw();
    device->EndScene();
    ComPtr<d3d9::IDirect3DSurface9> backBuffer;
    // A new device has its back buffer as render target 0. It is read without a Present, which
    // could leave its contents undefined. GetRenderTarget adds a reference, which the ComPtr
    // releases.
    ASSERT_EQ(device->GetRenderTarget(0, backBuffer.out()), win32::kOk);
    // The pane is as wide as the picture, so there are no bars and all 76800 pixels are compared.
    expectPictureAt(d3d9::testing::readBack(backBuffer.get()), kWidth, 0,
                    swscaleReference(nv12, AV_PIX_FMT_NV12), "NV12 through memory");
    pane.releaseDeviceResources();
}

// A solid grey frame in I420.
struct GreyFrame {
    // Declared before the frame, which points into this buffer; the frame is destroyed first, and
    // the bytes must not be reallocated while it lives.
    testing::Bytes bytes;
    MediaFramePtr frame;
    // All 115200 bytes start at 128, the neutral chroma value, and then the first 76800 become
    // luma. In limited range a luma of 126 gives a grey of (126 - 16) * 255 / 219, about 128, far
    // from the black clear colour.
    explicit GreyFrame(uint8_t luma = 126) : bytes(kWidth * kHeight * 3 / 2, 128) {
        std::fill(bytes.begin(), bytes.begin() + kWidth * kHeight, luma);
        frame = softwareFrame(frameformat::I420, bytes);
    }
};

// `at` throws for an index outside the target, so a target of the wrong size fails the test
// instead of reading past the end.
bool lit(const std::vector<uint32_t>& pixels, size_t index) {
    return pixels.at(index) != kOpaqueBlack;
}

// Counts exact matches of the whole message, so a change to a logged text has to be made here too.
size_t countOf(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

// Present reports the device lost: everything is dropped, and the next frame makes a
// new device on which every pane shows its last frame again without a new one.
TEST_F(D3dRenderSurfaceTest, RecoversFromDeviceLossAtPresent) {
    testing::LogCapture capture("d3drender");
    D3dRenderSurface surface(nullptr, nullptr, {640, kHeight}, true, 0);
    ASSERT_TRUE(surface.initialize());
    GreyFrame grey;
    QueuedFrameSource sources[2];
    std::shared_ptr<D3dRenderPane> panes[2];
    for (int i = 0; i < 2; ++i) {
        panes[i] = surface.createPane();
        panes[i]->setFrameSource(&sources[i]);
        // The panes share the target side by side: columns 0 to 319 and 320 to 639. The samples
        // below, at columns 100 and 500 of row 100, fall in one pane each.
        panes[i]->setRequestedPosition({i * kWidth, 0, (i + 1) * kWidth, kHeight});
        sources[i].push(grey.frame);
    }
    // One Present fails; the one in the second render succeeds.
    d3d9::testing::failOn(d3d9::testing::Call::Present, d3d9::kDeviceLost);
    surface.render(Time());
    // The target is already gone when the failing render returns, not only once the next one
    // starts.
    EXPECT_EQ(surface.getRenderTarget(), nullptr);
    // The queues are empty by now, so whatever this render shows comes from the frames the panes
    // kept.
    surface.render(Time());
    const auto pixels = d3d9::testing::readBack(surface.getRenderTarget());
    EXPECT_TRUE(lit(pixels, 100 * 640 + 100));
    EXPECT_TRUE(lit(pixels, 100 * 640 + 500));
    const auto texts = capture.texts();
    EXPECT_EQ(countOf(texts, "Device lost, resetting"), 1u);
    EXPECT_EQ(countOf(texts, "Creating new texture of size 320x240"), 4u) << "two panes, twice";
    for (const auto& pane : panes) {
        pane->setFrameSource(nullptr);
    }
}

// Frames of one size reuse the pane's textures; a frame of another size makes new ones.
TEST_F(D3dRenderSurfaceTest, ReusesTexturesUntilTheFrameSizeChanges) {
    testing::LogCapture capture("d3drender");
    D3dRenderSurface surface(nullptr, nullptr, {kWidth, kHeight}, true, 0);
    ASSERT_TRUE(surface.initialize());
    const auto pane = surface.createPane();
    QueuedFrameSource source;
    pane->setFrameSource(&source);
    pane->setRequestedPosition({0, 0, kWidth, kHeight});
    GreyFrame first(60);
    GreyFrame second(200);
    // One push and one render for each frame, so all three are shown in turn. The luma goes 60,
    // 200, 60, which makes a pane stuck on the second frame visible.
    for (const auto& frame : {first.frame, second.frame, first.frame}) {
        source.push(frame);
        surface.render(Time());
    }
    // The low byte is blue, equal to the other channels for grey. Luma 60 gives about 51 and luma
    // 200 about 214, so a limit of 100 separates them.
    const uint32_t brightness = d3d9::testing::readBack(surface.getRenderTarget())[0] & 0xff;
    EXPECT_LT(brightness, 100u) << "the last frame is the one shown";

    // At 160 x 120 luma takes 19200 bytes and each chroma plane 4800, so U starts at 19200, V at
    // 24000 and the block ends at 28800.
    testing::Bytes smallBytes(160 * 120 * 3 / 2, 128);
    MediaFrame::Builder builder(mtype::Video, frameformat::I420, &GenericFrameDeleter::instance());
    const MediaDataBuffer planes[3] = {
        MediaDataBuffer(smallBytes.data(), smallBytes.size(), 160, 0, 19200),
        MediaDataBuffer(smallBytes.data(), smallBytes.size(), 80, 19200, 4800),
        MediaDataBuffer(smallBytes.data(), smallBytes.size(), 80, 24000, 4800)};
    source.push(MediaFramePtr(builder.width(160).height(120).buffers(planes, 3).buildNew()));
    surface.render(Time());
    const auto texts = capture.texts();
    // The counts cover all four renders: the three large frames made one texture between them, and
    // the small one added its own.
    EXPECT_EQ(countOf(texts, "Creating new texture of size 320x240"), 1u);
    EXPECT_EQ(countOf(texts, "Creating new offscreen surface of size 320x240"), 1u);
    EXPECT_EQ(countOf(texts, "Creating new texture of size 160x120"), 1u);
    pane->setFrameSource(nullptr);
}

// The own render target cannot be made: the surface says so, keeps no device (and no
// reference to one), and a later initialize succeeds.
TEST_F(D3dRenderSurfaceTest, FailedRenderTargetLeavesNoDeviceAndInitializesAgain) {
    testing::LogCapture capture("d3drender");
    {
        D3dRenderSurface surface(nullptr, nullptr, {kWidth, kHeight}, true, 0);
        d3d9::testing::failOn(d3d9::testing::Call::CreateRenderTarget, d3d9::kOutOfVideoMemory);
        EXPECT_FALSE(surface.initialize());
        EXPECT_EQ(surface.getRenderTarget(), nullptr);
        // Checked while the surface still exists, so the device must have been released by the
        // failed initialize itself and not by the destructor.
        EXPECT_EQ(d3d9::testing::liveObjects(), baseline_) << "the device was kept";
        EXPECT_TRUE(surface.initialize());
        EXPECT_NE(surface.getRenderTarget(), nullptr);
    }
    // Exactly one message: the second initialize adds none.
    EXPECT_EQ(countOf(capture.texts(), "ownRenderTarget failed with code 0x8876017c"), 1u);
}

// A failing device creation leaves no render target; every render tries again.
TEST_F(D3dRenderSurfaceTest, RenderRetriesAFailedDeviceCreation) {
    testing::LogCapture capture("d3drender");
    D3dRenderSurface surface(nullptr, nullptr, {kWidth, kHeight}, true, 0);
    // Three failures are used up by initialize and the first two renders, so the third render is
    // the first to get a device.
    d3d9::testing::failOn(d3d9::testing::Call::CreateDevice, d3d9::kNotAvailable, 3);
    EXPECT_FALSE(surface.initialize());
    surface.render(Time());
    surface.render(Time());
    EXPECT_EQ(surface.getRenderTarget(), nullptr);
    surface.render(Time());
    ASSERT_NE(surface.getRenderTarget(), nullptr);
    // There are no panes, so a frame on the new device is just the clear colour.
    EXPECT_EQ(d3d9::testing::readBack(surface.getRenderTarget())[0], kOpaqueBlack);
    EXPECT_EQ(countOf(capture.texts(), "CreateDeviceEx failed with code 0x8876086a"), 3u);
}

// A resize to the same size keeps the device; a change of only the height, or a
// reset, makes a new one at the next frame, where the panes draw again.
TEST_F(D3dRenderSurfaceTest, ResizeAndResetTakeEffectAtTheNextFrame) {
    testing::LogCapture capture("d3drender");
    D3dRenderSurface surface(nullptr, nullptr, {kWidth, kHeight}, true, 0);
    const auto pane = surface.createPane();
    QueuedFrameSource source;
    pane->setFrameSource(&source);
    pane->setRequestedPosition({0, 0, kWidth, kHeight});
    GreyFrame grey;
    source.push(grey.frame);
    surface.render(Time());
    ASSERT_NE(surface.getRenderTarget(), nullptr) << "render before initialize makes the device";
    // That first frame took the size from nothing to the requested one: one reset.
    EXPECT_EQ(countOf(capture.texts(), "Resetting device"), 1u);
    surface.resize({kWidth, kHeight});
    surface.render(Time());
    EXPECT_EQ(countOf(capture.texts(), "Resetting device"), 1u);
    // Only the height differs, which is enough for a new device. The target shrinks to 320 x 120,
    // or 38400 pixels, while the pane keeps its requested rectangle.
    surface.resize({kWidth, kHeight / 2});
    surface.render(Time());
    EXPECT_EQ(countOf(capture.texts(), "Resetting device"), 2u);
    EXPECT_EQ(d3d9::testing::readBack(surface.getRenderTarget()).size(),
              static_cast<size_t>(kWidth * kHeight / 2));
    surface.reset();
    surface.render(Time());
    EXPECT_EQ(countOf(capture.texts(), "Resetting device"), 3u);
    const auto pixels = d3d9::testing::readBack(surface.getRenderTarget());
    // Row 10, column 160 lies inside the shortened target. The only frame was pulled by the first
    // render, so a lit pixel here means the pane uploaded its kept frame to the new device.
    EXPECT_TRUE(lit(pixels, static_cast<size_t>(kWidth) * 10 + kWidth / 2));
    // A disabled pane draws nothing.
    pane->enable(false);
    surface.render(Time());
    // The same pixel was lit one frame earlier, so this also shows that the target is cleared for
    // each frame.
    EXPECT_FALSE(lit(d3d9::testing::readBack(surface.getRenderTarget()),
                     static_cast<size_t>(kWidth) * 10 + kWidth / 2));
    pane->setFrameSource(nullptr);
}

// A hardware frame with crop right and bottom 8 shows only its uncropped part,
// scaled over the whole texture.
TEST_F(D3dRenderSurfaceTest, HardwareFrameCropIsCopiedOverTheWholeTexture) {
    testing::Bytes nv12(kWidth * kHeight * 3 / 2, 128);
    // Luma 235 (white) everywhere but the cropped right and bottom bands, 16 (black).
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            // The visible part is 312 x 232: the pixel at 311,231 is white, while column 312 and
            // row 232 are the first black ones. Chroma stays at 128, so both are free of colour.
            nv12[static_cast<size_t>(y) * kWidth + x] =
                x >= kWidth - 8 || y >= kHeight - 8 ? 16 : 235;
        }
    }
    HardwareFrame hardware(nv12, true);
    MediaFrame* cropped =
        MediaFrame::Builder(mtype::Video, frameformat::DXVA2, &GenericFrameDeleter::instance())
            .width(kWidth)
            .height(kHeight)
            .cropRight(8)
            .cropBottom(8)
            .buildNew();
    // The cropped frame borrows the AVFrame of `hardware.frame`, which is the one built with the
    // FFmpeg deleter. `hardware` is declared earlier and so outlives it.
    cropped->setCustomData(hardware.frame->getCustomData(), MediaFrame::CustomDataHint::AvFrame);
    const MediaFramePtr frame(cropped);
    D3dRenderSurface surface(nullptr, nullptr, {kWidth, kHeight}, true, 0);
    ASSERT_TRUE(surface.initialize());
    const auto pane = surface.createPane();
    QueuedFrameSource source;
    pane->setFrameSource(&source);
    pane->setRequestedPosition({0, 0, kWidth, kHeight});
    source.push(frame);
    surface.render(Time());
    const auto pixels = d3d9::testing::readBack(surface.getRenderTarget());
    // Luma 235 converts to full white, (235 - 16) * 255 / 219 = 255. If part of the bands were
    // copied, the right or bottom edge of the target would be darker.
    EXPECT_TRUE(std::all_of(pixels.begin(), pixels.end(),
                            [](uint32_t pixel) { return pixel == 0xffffffffu; }));
    pane->setFrameSource(nullptr);
}

class ThrowingRenderer : public D3dPlainFrameRenderer {
public:
    void draw(ComPtr<d3d9::IDirect3DTexture9>) override { throw std::runtime_error("boom"); }
};

// One pane's drawing throws: it is logged, and the panes after it still draw.
TEST_F(D3dRenderSurfaceTest, PaneThatThrowsDoesNotStopTheOthers) {
    testing::LogCapture capture("d3drender");
    D3dRenderSurface surface(nullptr, nullptr, {640, kHeight}, true, 0);
    ASSERT_TRUE(surface.initialize());
    GreyFrame grey;
    QueuedFrameSource sources[2];
    std::shared_ptr<D3dRenderPane> panes[2];
    for (int i = 0; i < 2; ++i) {
        panes[i] = surface.createPane();
        panes[i]->setFrameSource(&sources[i]);
        panes[i]->setRequestedPosition({i * kWidth, 0, (i + 1) * kWidth, kHeight});
        sources[i].push(grey.frame);
    }
    // The first pane gets the throwing renderer, so the second one can light up only if the loop
    // over the panes goes on after the exception.
    panes[0]->setFrameRenderer(std::make_shared<ThrowingRenderer>());
    surface.render(Time());
    const auto pixels = d3d9::testing::readBack(surface.getRenderTarget());
    // The first pane's area keeps the clear colour, as its draw threw before drawing anything.
    EXPECT_FALSE(lit(pixels, 100 * 640 + 100));
    EXPECT_TRUE(lit(pixels, 100 * 640 + 500));
    EXPECT_EQ(countOf(capture.texts(), "Failed to render pane: boom"), 1u);
    for (const auto& pane : panes) {
        pane->setFrameSource(nullptr);
    }
}

TEST_F(D3dRenderSurfaceTest, PanesAcceptOnlyTheFramesTheyCanUpload) {
    D3dRenderPane pane(d3d9::Format::X8R8G8B8, true);
    // The contents do not matter: the cases differ only in format and plane count, and no device
    // is made, so nothing is uploaded.
    testing::Bytes bytes(kWidth * kHeight * 3, 0);
    struct Case {
        uint32_t format;
        size_t planes;
        bool accepted;
    };
    // I420 needs three planes and packed YUYV one. DXVA2 passes with none or two, since its
    // picture is a surface in the custom data and not in the planes. RGB24 and software NV12 are
    // refused.
    for (const Case& c : {Case{frameformat::I420, 3, true}, Case{frameformat::I420, 2, false},
                          Case{frameformat::YUYV, 1, true}, Case{frameformat::YUYV, 3, false},
                          Case{frameformat::RGB24, 1, false}, Case{frameformat::DXVA2, 0, true},
                          Case{frameformat::DXVA2, 2, true}, Case{frameformat::NV12, 2, false}}) {
        std::vector<MediaDataBuffer> planes(
            c.planes, MediaDataBuffer(bytes.data(), bytes.size(), kWidth, 0, 0));
        MediaFrame::Builder builder(mtype::Video, c.format, &GenericFrameDeleter::instance());
        builder.width(kWidth).height(kHeight).buffers(planes.data(), planes.size());
        const MediaFramePtr frame(builder.buildNew());
        EXPECT_EQ(pane.canDisplay(*frame), c.accepted) << c.format << " with " << c.planes;
    }
    pane.clearViewPort();
    // View ports are fractions of the frame, so the cleared one, 0,0 to 1,1, is the whole frame.
    EXPECT_EQ(pane.getViewPort(), (BasicRectangle<double>{0, 0, 1, 1}));
}

}  // namespace
}  // namespace quorvel
