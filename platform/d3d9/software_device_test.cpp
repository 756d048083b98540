/*
 * Exercises the software Direct3D 9 device through its interfaces: creation, reference counts,
 * requested failures, locking, sharing, clearing, drawing and adapter reports. Tests built on the
 * fixture compare the number of live objects before and after, so whatever they create must be
 * released by the end of the body. Failures are requested through the testing helpers, and the
 * next matching call on the device or factory reports them. Picture checks go through readBack,
 * whose result is indexed as y * width + x without row padding.
 */
#include "platform/d3d9/software_device.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/d3d9/direct3d.h"
#include "platform/d3d9/direct3d_testing.h"

namespace quorvel::d3d9 {
namespace {

// Back buffer size for tests that do not depend on it; the drawing and threading tests pass their
// own.
constexpr uint32_t kWidth = 32;
constexpr uint32_t kHeight = 16;

using testing::Held;

// The caller owns the returned reference. A failed creation is recorded by EXPECT_EQ but does not
// stop the test, so the result can be null. Pass `ex` as true where a test shares textures, since
// only CreateDeviceEx makes a device that can.
IDirect3DDevice9* makeDevice(bool ex, uint32_t width = kWidth, uint32_t height = kHeight) {
    PresentParameters parameters;
    parameters.backBufferWidth = width;
    parameters.backBufferHeight = height;
    parameters.windowed = true;
    IDirect3DDevice9* device = nullptr;
    IDirect3D9Ex* direct3d = Direct3d::instance().direct3d9Ex();
    const win32::HRESULT result =
        ex ? direct3d->CreateDeviceEx(0, DeviceType::Hal, nullptr, {}, &parameters, nullptr,
                                      &device)
           : direct3d->CreateDevice(0, DeviceType::Hal, nullptr, {}, &parameters, &device);
    EXPECT_EQ(result, win32::kOk);
    return device;
}

// Checks each test for leaks by comparing counts, so a test that releases raw pointers itself must
// do so on its last lines.
class SoftwareDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { baseline_ = testing::liveObjects(); }
    // Runs after the test body has returned, when its local Held objects are already destroyed;
    // only references that truly leaked are left to count.
    void TearDown() override {
        // A failure requested for every call would otherwise carry on into the next test.
        testing::clearFailures();
        EXPECT_EQ(testing::liveObjects(), baseline_) << "a reference leaked";
    }

    // Live objects before the test body. Comparing with this instead of zero keeps objects that
    // already existed from counting as leaks.
    int64_t baseline_ = 0;
};

TEST_F(SoftwareDeviceTest, DescribesOneAdapter) {
    Held<IDirect3D9> direct3d{Direct3d::instance().get()};
    ASSERT_TRUE(Direct3d::instance().isEx());
    EXPECT_EQ(direct3d->GetAdapterCount(), 1u);
    AdapterIdentifier identifier;
    ASSERT_EQ(direct3d->GetAdapterIdentifier(0, 0, &identifier), win32::kOk);
    EXPECT_STREQ(identifier.description, "Tarvo software Direct3D 9");
    // Adapters are numbered from zero, so with one adapter number 1 is the first invalid one.
    EXPECT_EQ(direct3d->GetAdapterIdentifier(1, 0, &identifier), kInvalidCall);
    DisplayMode mode;
    ASSERT_EQ(direct3d->GetAdapterDisplayMode(0, &mode), win32::kOk);
    EXPECT_EQ(mode.format, Format::X8R8G8B8);
    EXPECT_EQ(mode.width, 1920u);
}

// Releasing everything returns the count of live objects to where it was; a texture
// kept alive shows, and so does the device it holds.
TEST_F(SoftwareDeviceTest, ReferenceCountsShowWhatIsStillHeld) {
    // Raw pointers instead of Held, because the test needs the counts that Release returns.
    IDirect3DDevice9* device = makeDevice(true);
    IDirect3DTexture9* texture = nullptr;
    ASSERT_EQ(device->CreateTexture(4, 4, 1, usage::kRenderTarget, Format::X8R8G8B8, Pool::Default,
                                    &texture, nullptr),
              win32::kOk);
    ASSERT_EQ(device->BeginScene(), win32::kOk);
    // Bindings keep no object alive.
    EXPECT_EQ(device->SetTexture(0, texture), win32::kOk);
    EXPECT_EQ(device->EndScene(), win32::kOk);
    // Two references were out, the caller's and the texture's; giving up the first leaves 1.
    EXPECT_EQ(device->Release(), 1u) << "the texture holds the device";
    // The two objects are the texture and the device it keeps alive.
    EXPECT_EQ(testing::liveObjects(), baseline_ + 2);
    // The texture's last reference takes its hold on the device with it, so both objects go and
    // TearDown finds the baseline again.
    EXPECT_EQ(texture->Release(), 0u);
}

TEST_F(SoftwareDeviceTest, FailsOnDemand) {
    // Declared before the texture, so it is destroyed after it.
    Held<IDirect3DDevice9> device{makeDevice(true)};
    constexpr win32::HRESULT kFailure = kOutOfVideoMemory;

    // Without a count, the request covers a single call; the second CreateTexture below gets
    // through.
    testing::failOn(testing::Call::CreateTexture, kFailure);
    Held<IDirect3DTexture9> texture;
    EXPECT_EQ(
        device->CreateTexture(4, 4, 1, 0, Format::X8R8G8B8, Pool::Default, texture.out(), nullptr),
        kFailure);
    // A failed creation must leave the caller's pointer null, so that nothing is released by
    // mistake.
    EXPECT_EQ(texture.object, nullptr);
    EXPECT_EQ(
        device->CreateTexture(4, 4, 1, 0, Format::X8R8G8B8, Pool::Default, texture.out(), nullptr),
        win32::kOk)
        << "one failure was asked for";

    // With a count of 2 the first two locks fail and the third succeeds. Only that third one needs
    // an UnlockRect.
    testing::failOn(testing::Call::LockRect, kFailure, 2);
    LockedRect locked;
    EXPECT_EQ(texture->LockRect(0, &locked, nullptr, 0), kFailure);
    EXPECT_EQ(texture->LockRect(0, &locked, nullptr, 0), kFailure);
    EXPECT_EQ(texture->LockRect(0, &locked, nullptr, 0), win32::kOk);
    EXPECT_EQ(texture->UnlockRect(0), win32::kOk);

    // Stays in force until TearDown clears it, so no further device can be made in this test.
    testing::failOn(testing::Call::CreateDevice, kFailure, testing::kEveryCall);
    PresentParameters parameters;
    parameters.windowed = true;
    // Starts null so that the check in the loop shows a failed creation wrote nothing here.
    IDirect3DDevice9* other = nullptr;
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(Direct3d::instance().direct3d9Ex()->CreateDeviceEx(
                      0, DeviceType::Hal, nullptr, {}, &parameters, nullptr, &other),
                  kFailure);
        EXPECT_EQ(other, nullptr);
    }
}

// A device lost at Present stays lost: only a new device presents again.
TEST_F(SoftwareDeviceTest, DeviceLossAtPresentStays) {
    Held<IDirect3DDevice9> device{makeDevice(true)};
    EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), win32::kOk);
    // One failure is requested but two calls report the loss: the first takes the request, the
    // second can only come from what the device remembers.
    testing::failOn(testing::Call::Present, kDeviceLost);
    EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), kDeviceLost);
    EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), kDeviceLost);
    // The loss belongs to the one device, not to the factory, so a device made afterwards presents
    // normally.
    Held<IDirect3DDevice9> fresh{makeDevice(true)};
    EXPECT_EQ(fresh->Present(nullptr, nullptr, nullptr, nullptr), win32::kOk);
}

// Rows are padded: a caller that writes at the width instead of the pitch is caught.
TEST_F(SoftwareDeviceTest, LocksWholeSurfacesAndRectanglesOfRgbOnes) {
    Held<IDirect3DDevice9> device{makeDevice(true)};
    Held<IDirect3DSurface9> yuv;
    // A width of 30 is deliberately no multiple of 64: the pitch must be a multiple of 64 and at
    // least 30, so at least 64, and width and pitch cannot be confused.
    ASSERT_EQ(device->CreateOffscreenPlainSurface(30, 10, Format::Yv12, Pool::Default, yuv.out(),
                                                  nullptr),
              win32::kOk);
    LockedRect locked;
    ASSERT_EQ(yuv->LockRect(&locked, nullptr, 0), win32::kOk);
    EXPECT_EQ(locked.pitch % 64, 0);
    EXPECT_GE(locked.pitch, 30);
    EXPECT_EQ(yuv->LockRect(&locked, nullptr, 0), kInvalidCall) << "locked twice";
    EXPECT_EQ(yuv->UnlockRect(), win32::kOk);
    EXPECT_EQ(yuv->UnlockRect(), kInvalidCall) << "unlocked twice";
    // Left 2, top 3, right 4, bottom 5: two pixels wide and two high.
    const Rect part{2, 3, 4, 5};
    // The surface is unlocked at this point, so the refusal is due to the rectangle and not to an
    // earlier lock.
    EXPECT_EQ(yuv->LockRect(&locked, &part, 0), kInvalidCall) << "planar formats lock whole";

    Held<IDirect3DSurface9> target;
    ASSERT_EQ(device->CreateRenderTarget(8, 8, Format::X8R8G8B8, 0, 0, true, target.out(), nullptr),
              win32::kOk);
    LockedRect whole;
    // Locked whole just to learn the base address and pitch, then unlocked, since a surface takes
    // one lock at a time.
    ASSERT_EQ(target->LockRect(&whole, nullptr, 0), win32::kOk);
    ASSERT_EQ(target->UnlockRect(), win32::kOk);
    ASSERT_EQ(target->LockRect(&locked, &part, 0), win32::kOk);
    // A partial lock points at the rectangle's first pixel: three rows down and two pixels of four
    // bytes across, so 3 * pitch + 8 bytes from the base.
    EXPECT_EQ(static_cast<uint8_t*>(locked.bits) - static_cast<uint8_t*>(whole.bits),
              3 * whole.pitch + 2 * 4);
    const uint32_t red = 0xffff0000u;
    std::memcpy(locked.bits, &red, sizeof red);
    ASSERT_EQ(target->UnlockRect(), win32::kOk);
    // Element 3 * 8 + 2 = 26 is the pixel at x 2, y 3, which shows that the write through the
    // partial lock reached the surface itself.
    EXPECT_EQ(testing::readBack(target.object)[3 * 8 + 2], red);

    Held<IDirect3DSurface9> unlockable;
    // The `false` argument makes the target unlockable; it differs from the one above in nothing
    // else.
    ASSERT_EQ(
        device->CreateRenderTarget(8, 8, Format::X8R8G8B8, 0, 0, false, unlockable.out(), nullptr),
        win32::kOk);
    EXPECT_EQ(unlockable->LockRect(&locked, nullptr, 0), kInvalidCall);
}

// The texture made on one 9Ex device and opened on another through its handle is
// one picture: what the second device copies in, the first draws. A plain device
// cannot share.
TEST_F(SoftwareDeviceTest, SharesTexturesBetweenExDevicesOnly) {
    Held<IDirect3DDevice9> presenter{makeDevice(true)};
    Held<IDirect3DDevice9> decoder{makeDevice(true)};
    // Null on the way in asks for a new shared texture and receives its handle; passed again with
    // a value, it opens that texture instead.
    win32::HANDLE handle = nullptr;
    Held<IDirect3DTexture9> texture;
    ASSERT_EQ(presenter->CreateTexture(8, 8, 1, usage::kRenderTarget, Format::X8R8G8B8,
                                       Pool::Default, texture.out(), &handle),
              win32::kOk);
    ASSERT_NE(handle, nullptr);

    Held<IDirect3DTexture9> opened;
    // Size, levels, usage and format repeat those of the first call, as opening an existing
    // texture requires.
    ASSERT_EQ(decoder->CreateTexture(8, 8, 1, usage::kRenderTarget, Format::X8R8G8B8, Pool::Default,
                                     opened.out(), &handle),
              win32::kOk);
    Held<IDirect3DSurface9> source;
    ASSERT_EQ(decoder->CreateOffscreenPlainSurface(8, 8, Format::Nv12, Pool::Default, source.out(),
                                                   nullptr),
              win32::kOk);
    LockedRect locked;
    ASSERT_EQ(source->LockRect(&locked, nullptr, 0), win32::kOk);
    auto* bytes = static_cast<uint8_t*>(locked.bits);
    // Eight rows of luma at 235, white in video range.
    std::memset(bytes, 235, static_cast<size_t>(locked.pitch) * 8);
    // The interleaved chroma plane follows directly after the eight luma rows and has half as
    // many, four. At 128 it is neutral, so the converted picture is pure white. Both fills cover
    // the full pitch, padding included.
    std::memset(bytes + static_cast<size_t>(locked.pitch) * 8, 128,
                static_cast<size_t>(locked.pitch) * 4);
    ASSERT_EQ(source->UnlockRect(), win32::kOk);
    Held<IDirect3DSurface9> level;
    ASSERT_EQ(opened->GetSurfaceLevel(0, level.out()), win32::kOk);
    // Source and destination both belong to the decoder's device; the texture opened there carries
    // the picture across to the other device.
    ASSERT_EQ(
        decoder->StretchRect(source.object, nullptr, level.object, nullptr, TextureFilter::None),
        win32::kOk);
    Held<IDirect3DSurface9> presented;
    ASSERT_EQ(texture->GetSurfaceLevel(0, presented.out()), win32::kOk);
    // Read through the presenter's own texture, which nothing on that device has written to.
    EXPECT_EQ(testing::readBack(presented.object)[0], 0xffffffffu);

    // The opened texture must match; a surface of another device cannot be copied.
    Held<IDirect3DTexture9> mismatched;
    EXPECT_EQ(decoder->CreateTexture(4, 8, 1, usage::kRenderTarget, Format::X8R8G8B8, Pool::Default,
                                     mismatched.out(), &handle),
              kInvalidCall);
    // The destination is the presenter's own, so it is the decoder's source surface that gets the
    // copy refused.
    EXPECT_EQ(presenter->StretchRect(source.object, nullptr, presented.object, nullptr,
                                     TextureFilter::None),
              kInvalidCall);

    Held<IDirect3DDevice9> plain{makeDevice(false)};
    // Still null, so this asks for a new shared texture. A plain device refuses as soon as a
    // handle is asked for, and must leave the handle null.
    win32::HANDLE none = nullptr;
    Held<IDirect3DTexture9> refused;
    EXPECT_EQ(plain->CreateTexture(8, 8, 1, usage::kRenderTarget, Format::X8R8G8B8, Pool::Default,
                                   refused.out(), &none),
              kInvalidCall);
    EXPECT_EQ(none, nullptr);
}

// Clear fills the viewport only; a new render target resets the viewport to all of it.
TEST_F(SoftwareDeviceTest, ClearsTheViewport) {
    Held<IDirect3DDevice9> device{makeDevice(true)};
    Held<IDirect3DSurface9> target;
    // At 8 by 4 the target is smaller than the 32 by 16 back buffer, so the viewport read below
    // can only have come from SetRenderTarget.
    ASSERT_EQ(device->CreateRenderTarget(8, 4, Format::X8R8G8B8, 0, 0, true, target.out(), nullptr),
              win32::kOk);
    ASSERT_EQ(device->SetRenderTarget(0, target.object), win32::kOk);
    Viewport viewport;
    ASSERT_EQ(device->GetViewport(&viewport), win32::kOk);
    EXPECT_EQ(viewport.width, 8u);
    EXPECT_EQ(viewport.height, 4u);
    ASSERT_EQ(device->Clear(0, nullptr, clear::kTarget, 0xff000000u, 1.0f, 0), win32::kOk);
    // Columns 4 to 7 over the full height. After the blue clear, pixel 0 must still be black and
    // pixel 4 must be blue.
    const Viewport right{4, 0, 4, 4, 0.0f, 1.0f};
    ASSERT_EQ(device->SetViewport(&right), win32::kOk);
    ASSERT_EQ(device->Clear(0, nullptr, clear::kTarget, 0xff0000ffu, 1.0f, 0), win32::kOk);
    const std::vector<uint32_t> pixels = testing::readBack(target.object);
    EXPECT_EQ(pixels[0], 0xff000000u);
    EXPECT_EQ(pixels[4], 0xff0000ffu);
    // Starts at 6 and is 4 wide, so it would end at 10, past the target's 8 columns.
    const Viewport outside{6, 0, 4, 4, 0.0f, 1.0f};
    EXPECT_EQ(device->SetViewport(&outside), kInvalidCall);
}

// The same quad as a strip, as a fan, indexed and not: identical pixels, and nothing
// outside a scene.
TEST_F(SoftwareDeviceTest, DrawsStripsAndFansIndexedOrNot) {
    Held<IDirect3DDevice9> device{makeDevice(true, 8, 8)};
    // The unit square onto the whole viewport, y down, as an off-centre projection.
    Matrix projection;
    // With row vectors and the translation in the last row, x becomes 2x - 1 and y becomes 1 - 2y.
    // So 0.25 maps to -0.5 in x, which is column 2 of 8, and 0.75 maps to 0.5, which is column 6.
    projection.m[0][0] = 2.0f;
    projection.m[1][1] = -2.0f;
    projection.m[3][0] = -1.0f;
    projection.m[3][1] = 1.0f;
    ASSERT_EQ(device->SetTransform(TransformState::Projection, &projection), win32::kOk);
    // The device starts out culling counter-clockwise triangles; without this the result would
    // depend on the winding of each strip or fan.
    device->SetRenderState(RenderState::CullMode, static_cast<uint32_t>(Cull::None));
    // Position, then texture coordinates, in strip order: top left, top right, bottom left, bottom
    // right.
    const TexturedVertex strip[4] = {{0.25f, 0.25f, 1, 0, 0},
                                     {0.75f, 0.25f, 1, 1, 0},
                                     {0.25f, 0.75f, 1, 0, 1},
                                     {0.75f, 0.75f, 1, 1, 1}};
    Held<IDirect3DVertexBuffer9> vertices;
    ASSERT_EQ(
        device->CreateVertexBuffer(sizeof strip, usage::kDynamic | usage::kWriteOnly,
                                   fvf::kXyz | fvf::kTex1, Pool::Default, vertices.out(), nullptr),
        win32::kOk);
    void* data = nullptr;
    // Zero offset and size lock the whole buffer. Discarding is allowed because the buffer was
    // created as dynamic.
    ASSERT_EQ(vertices->Lock(0, 0, &data, lock::kDiscard), win32::kOk);
    std::memcpy(data, strip, sizeof strip);
    ASSERT_EQ(vertices->Unlock(), win32::kOk);
    Held<IDirect3DIndexBuffer9> indices;
    // A fan needs the corners in order round the edge, so the last two are swapped: triangles 0,
    // 1, 3 and 0, 3, 2 cover the same square as the strip.
    const uint16_t fanOrder[4] = {0, 1, 3, 2};
    ASSERT_EQ(device->CreateIndexBuffer(sizeof fanOrder, 0, Format::Index16, Pool::Default,
                                        indices.out(), nullptr),
              win32::kOk);
    ASSERT_EQ(indices->Lock(0, 0, &data, 0), win32::kOk);
    std::memcpy(data, fanOrder, sizeof fanOrder);
    ASSERT_EQ(indices->Unlock(), win32::kOk);

    Held<IDirect3DSurface9> target;
    ASSERT_EQ(device->GetRenderTarget(0, target.out()), win32::kOk);
    device->SetStreamSource(0, vertices.object, 0, sizeof(TexturedVertex));
    device->SetFVF(fvf::kXyz | fvf::kTex1);
    device->SetIndices(indices.object);
    // Vertices and format are already set, so the absent BeginScene is what makes this fail.
    EXPECT_EQ(device->DrawPrimitive(PrimitiveType::TriangleStrip, 0, 2), kInvalidCall)
        << "outside a scene";

    // Runs one draw in a scene of its own on a freshly blackened target, so that pixels from an
    // earlier draw cannot make a later one pass.
    const auto drawn = [&](auto draw) {
        device->Clear(0, nullptr, clear::kTarget, 0xff000000u, 1.0f, 0);
        EXPECT_EQ(device->BeginScene(), win32::kOk);
        EXPECT_EQ(draw(), win32::kOk);
        EXPECT_EQ(device->EndScene(), win32::kOk);
        return testing::readBack(target.object);
    };
    const std::vector<uint32_t> expected =
        drawn([&] { return device->DrawPrimitive(PrimitiveType::TriangleStrip, 0, 2); });
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            // The corners at 0.25 and 0.75 of 8 pixels fall on 2 and 6; the far edges are
            // exclusive, leaving columns and rows 2 to 5. No texture is bound, and the quad comes
            // out white.
            const bool inside = x >= 2 && x < 6 && y >= 2 && y < 6;
            EXPECT_EQ(expected[y * 8 + x], inside ? 0xffffffffu : 0xff000000u) << x << "," << y;
        }
    }
    EXPECT_EQ(drawn([&] {
                  return device->DrawIndexedPrimitive(PrimitiveType::TriangleFan, 0, 0, 4, 0, 2);
              }),
              expected);
    // As a strip, the fan's indices give triangles 0, 1, 3 and 1, 3, 2, which overlap and leave
    // part of the square open. The pixels therefore differ from the quad, and only success and
    // picture size are checked.
    EXPECT_EQ(drawn([&] {
                  return device->DrawIndexedPrimitive(PrimitiveType::TriangleStrip, 0, 0, 4, 0, 2);
              }).size(),
              expected.size());
    // Reading past the vertices is refused, not read.
    device->BeginScene();
    // Two strip triangles use four vertices; starting at 1 they would need vertex 4, but the
    // buffer ends at 3.
    EXPECT_EQ(device->DrawPrimitive(PrimitiveType::TriangleStrip, 1, 2), kInvalidCall);
    // The same overrun in the index buffer: four indices from position 1 reach position 4 of a
    // buffer holding 0 to 3.
    EXPECT_EQ(device->DrawIndexedPrimitive(PrimitiveType::TriangleFan, 0, 0, 4, 1, 2),
              kInvalidCall);
    device->EndScene();
    device->SetStreamSource(0, nullptr, 0, 0);
    device->SetIndices(nullptr);
}

// One device per thread, all drawing at once.
TEST_F(SoftwareDeviceTest, DevicesOnSeparateThreadsDrawIndependently) {
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    // Sized before any thread starts, so it never reallocates; each thread writes its own element
    // and needs no lock.
    std::vector<uint32_t> corners(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        // The loop counter is captured by value because it changes while the threads run;
        // `corners` by reference, which holds because every thread is joined before it goes away.
        threads.emplace_back([i, &corners] {
            Held<IDirect3DDevice9> device{makeDevice(true, 16, 16)};
            Held<IDirect3DSurface9> target;
            device->GetRenderTarget(0, target.out());
            // Each thread gets its own colour, 0xff000001 to 0xff000004, so a pixel drawn by
            // another device would show.
            const uint32_t colour = 0xff000000u | static_cast<uint32_t>(i + 1);
            for (int frame = 0; frame < 20; ++frame) {
                device->Clear(0, nullptr, clear::kTarget, colour, 1.0f, 0);
                device->Present(nullptr, nullptr, nullptr, nullptr);
            }
            corners[i] = testing::readBack(target.object)[0];
        });
    }
    for (auto& thread : threads) {
        // Joining also makes the threads' writes to `corners` visible to the checks below.
        thread.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(corners[i], 0xff000000u | static_cast<uint32_t>(i + 1));
    }
}

}  // namespace
}  // namespace quorvel::d3d9

namespace quorvel::d3d9 {
namespace {

// A texture's level shares the texture's references, as in Direct3D: asking for it
// again makes nothing new, and a level still held keeps its texture alive.
TEST_F(SoftwareDeviceTest, TextureLevelsShareTheTexturesReferences) {
    Held<IDirect3DDevice9> device{makeDevice(false)};
    ASSERT_NE(device.object, nullptr);
    IDirect3DTexture9* texture = nullptr;
    // Zero levels asks for the full chain: 8, 4, 2 and 1 pixels, so level 3 is the last.
    ASSERT_EQ(device->CreateTexture(8, 8, 0, usage::kRenderTarget, Format::X8R8G8B8, Pool::Default,
                                    &texture, nullptr),
              win32::kOk);
    const int64_t withTexture = testing::liveObjects();
    Held<IDirect3DSurface9> first;
    Held<IDirect3DSurface9> again;
    Held<IDirect3DSurface9> smallest;
    ASSERT_EQ(texture->GetSurfaceLevel(0, first.out()), win32::kOk);
    ASSERT_EQ(texture->GetSurfaceLevel(0, again.out()), win32::kOk);
    ASSERT_EQ(texture->GetSurfaceLevel(3, smallest.out()), win32::kOk);
    EXPECT_EQ(first.object, again.object);
    EXPECT_NE(first.object, smallest.object);
    // Three level references were handed out since the count was taken, yet no object was added.
    EXPECT_EQ(testing::liveObjects(), withTexture);

    // Gives up the test's own reference; `texture` must not be used after this, though the levels
    // stay valid.
    EXPECT_GT(texture->Release(), 0u) << "the levels still hold the texture";
    SurfaceDesc desc;
    ASSERT_EQ(smallest->GetDesc(&desc), win32::kOk);
    EXPECT_EQ(desc.width, 1u);
    LockedRect locked;
    ASSERT_EQ(first->LockRect(&locked, nullptr, 0), win32::kOk);
    // Sets all four bytes of the first pixel to 0x40. The fourth is unused in X8R8G8B8 and reads
    // back as 0xff, hence 0xff404040 below.
    std::memset(locked.bits, 0x40, 4);
    EXPECT_EQ(first->UnlockRect(), win32::kOk);
    EXPECT_EQ(testing::readBack(again.object)[0], 0xff404040u);
}

}  // namespace
// Uses no fixture: it creates no device, but it does change the adapter setting that other tests
// read and has to put it back itself.
TEST(SoftwareDirect3d, ReportsTheAdaptersATestAsksForAndFailsTheUnreadableOne) {
    IDirect3D9Ex* direct3d = Direct3d::instance().direct3d9Ex();
    AdapterIdentifier identifier;
    EXPECT_EQ(direct3d->GetAdapterCount(), 1u);
    // Three adapters, of which number 1 cannot be read.
    testing::setAdapters(3, 1);
    EXPECT_EQ(direct3d->GetAdapterCount(), 3u);
    EXPECT_EQ(direct3d->GetAdapterIdentifier(0, 0, &identifier), win32::kOk);
    EXPECT_STREQ(identifier.description, "Tarvo software Direct3D 9");
    // Failure codes are negative, so this accepts any failure, whichever code is reported.
    EXPECT_LT(direct3d->GetAdapterIdentifier(1, 0, &identifier), 0);
    EXPECT_EQ(direct3d->GetAdapterIdentifier(2, 0, &identifier), win32::kOk);
    EXPECT_STREQ(identifier.description, "Tarvo software Direct3D 9 #2");
    EXPECT_LT(direct3d->GetAdapterIdentifier(3, 0, &identifier), 0);
    // The checks above are all EXPECT, which carry on after a mismatch, so this reset is reached
    // even when one fails.
    testing::setAdapters(1);
}

}  // namespace quorvel::d3d9
