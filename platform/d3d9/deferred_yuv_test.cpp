/*
 * Checks that drawing straight from an uploaded YV12 picture, and holding back a clear of the
 * target, give the results of doing the work at once. The fixture writes a picture into an
 * offscreen surface; upload() copies it into a texture, and draw() or drawSteps() puts that
 * texture on the target and reads the target back. Reading a surface forces its pending work, so
 * the point at which a test reads decides which path it exercises. The tests compare such runs
 * with each other or with a direct conversion by convertedNow(), and look at the storage's
 * `deferred` member to see whether a conversion is still pending.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/d3d9/direct3d.h"
#include "platform/d3d9/direct3d_testing.h"
#include "platform/d3d9/rasteriser.h"
#include "platform/d3d9/software_resources.h"
#include "platform/d3d9/stretch_copy.h"

namespace quorvel::d3d9 {
namespace {

// The width and height are even because YV12 holds one chroma sample for each 2 x 2 block. The
// target is two pictures wide and three high, so six unscaled panes tile it exactly.
constexpr uint32_t kPictureWidth = 32;
constexpr uint32_t kPictureHeight = 16;
constexpr uint32_t kTargetWidth = 64;
constexpr uint32_t kTargetHeight = 48;
// No picture below converts to pure green.
constexpr uint32_t kClearColour = 0xff00ff00u;

using testing::Held;

// Compares all four bytes, alpha included. Each byte becomes a signed int before the subtraction,
// so a darker first value cannot wrap. For 0xff102030 and 0xff122b30 the differences are 0, 11, 2
// and 0, and the answer is 11.
int largestChannelDifference(uint32_t a, uint32_t b) {
    int largest = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        largest = std::max(largest, std::abs(static_cast<int>((a >> shift) & 0xff) -
                                             static_cast<int>((b >> shift) & 0xff)));
    }
    return largest;
}

// A smooth YV12 picture; `shift` moves its gradients, so two pictures differ everywhere.
void writePicture(IDirect3DSurface9* surface, int shift, uint32_t flags) {
    LockedRect locked;
    ASSERT_EQ(surface->LockRect(&locked, nullptr, flags), win32::kOk);
    auto* bits = static_cast<uint8_t*>(locked.bits);
    // The pitch may be wider than the picture, so rows are stepped by it and not by the width. The
    // chroma planes use half of it.
    const int pitch = locked.pitch;
    for (uint32_t y = 0; y < kPictureHeight; ++y) {
        for (uint32_t x = 0; x < kPictureWidth; ++x) {
            // With shift 0 the last pixel gets 40 + 5 * 31 + 4 * 15 = 255, the top of the byte
            // range; a larger shift makes the cast wrap modulo 256 near that corner.
            bits[y * pitch + x] = static_cast<uint8_t>(40 + 5 * x + 4 * y + shift);
        }
    }
    // YV12 stores V before U. V begins after 16 luma rows, and U after a further 8 rows of half
    // the pitch. Swapping them would exchange the colour channels.
    uint8_t* v = bits + static_cast<ptrdiff_t>(pitch) * kPictureHeight;
    uint8_t* u = v + static_cast<ptrdiff_t>(pitch / 2) * (kPictureHeight / 2);
    for (uint32_t y = 0; y < kPictureHeight / 2; ++y) {
        for (uint32_t x = 0; x < kPictureWidth / 2; ++x) {
            u[y * (pitch / 2) + x] = static_cast<uint8_t>(100 + 3 * x + shift);
            v[y * (pitch / 2) + x] = static_cast<uint8_t>(150 - 4 * y + shift);
        }
    }
    ASSERT_EQ(surface->UnlockRect(), win32::kOk);
}

// The cast is to a reference, so a surface of another class throws std::bad_cast instead of giving
// a null pointer. The tests use this to look at the storage without locking the surface, since a
// lock would settle pending work.
PixelStorage& storageOf(IDirect3DSurface9* surface) {
    return *dynamic_cast<SoftwareSurface&>(*surface).storage();
}

// The pixels a whole copy of the surface into an RGB picture of its size has now.
std::vector<uint32_t> convertedNow(IDirect3DSurface9* surface, uint32_t width, uint32_t height) {
    // Calls stretchCopy on a fresh storage, bypassing the device and the texture, so the answer
    // does not depend on what the texture holds. The source is the full 32 x 16 picture whatever
    // size is asked for; passing 16 x 8 gives the picture scaled to half size.
    const auto converted = PixelStorage::make(Format::X8R8G8B8, width, height);
    const Rect whole{0, 0, static_cast<int32_t>(kPictureWidth),
                     static_cast<int32_t>(kPictureHeight)};
    EXPECT_EQ(stretchCopy(storageOf(surface), whole, *converted,
                          {0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)},
                          TextureFilter::Linear),
              win32::kOk);
    std::vector<uint32_t> pixels;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            pixels.push_back(converted->argb(x, y));
        }
    }
    return pixels;
}

// A device drawing into a 64 x 48 target as the render surface sets it up, with a
// YV12 picture uploaded into an offscreen surface and copied into a texture.
class DeferredYuvTest : public ::testing::Test {
protected:
    void SetUp() override {
        PresentParameters parameters;
        parameters.backBufferWidth = kTargetWidth;
        parameters.backBufferHeight = kTargetHeight;
        parameters.windowed = true;
        ASSERT_EQ(Direct3d::instance().direct3d9Ex()->CreateDeviceEx(
                      0, DeviceType::Hal, nullptr, {}, &parameters, nullptr, device_.out()),
                  win32::kOk);
        ASSERT_EQ(device_->CreateOffscreenPlainSurface(kPictureWidth, kPictureHeight, Format::Yv12,
                                                       Pool::Default, picture_.out(), nullptr),
                  win32::kOk);
        // StretchRect can write into a texture only when it is a render target in the default
        // pool, hence this usage and pool.
        ASSERT_EQ(device_->CreateTexture(kPictureWidth, kPictureHeight, 1, usage::kRenderTarget,
                                         Format::X8R8G8B8, Pool::Default, texture_.out(), nullptr),
                  win32::kOk);
        ASSERT_EQ(texture_->GetSurfaceLevel(0, level_.out()), win32::kOk);
        ASSERT_EQ(device_->GetRenderTarget(0, target_.out()), win32::kOk);
        device_->SetRenderState(RenderState::CullMode, static_cast<uint32_t>(Cull::None));
        device_->SetRenderState(RenderState::AlphaBlendEnable, 1);
        device_->SetRenderState(RenderState::SrcBlend, static_cast<uint32_t>(Blend::SrcAlpha));
        device_->SetRenderState(RenderState::DestBlend, static_cast<uint32_t>(Blend::InvSrcAlpha));
        device_->SetSamplerState(0, SamplerState::AddressU,
                                 static_cast<uint32_t>(TextureAddress::Border));
        device_->SetSamplerState(0, SamplerState::AddressV,
                                 static_cast<uint32_t>(TextureAddress::Border));
        // Only the filter for shrinking is set. The enlarged case below relies on the magnifying
        // filter keeping the device's default.
        device_->SetSamplerState(0, SamplerState::MinFilter,
                                 static_cast<uint32_t>(TextureFilter::Linear));
        // Vertices in target pixels.
        Matrix projection;
        // Maps pixels to clip space for row vectors, so the offsets sit in the last row. Pixel (0,
        // 0) becomes (-1, 1), (32, 24) becomes (0, 0) and (64, 48) becomes (1, -1); the negative y
        // scale makes rows run downwards.
        projection.m[0][0] = 2.0f / kTargetWidth;
        projection.m[1][1] = -2.0f / kTargetHeight;
        projection.m[3][0] = -1.0f;
        projection.m[3][1] = 1.0f;
        device_->SetTransform(TransformState::Projection, &projection);
        ASSERT_EQ(device_->CreateVertexBuffer(4 * sizeof(TexturedVertex), usage::kDynamic,
                                              fvf::kXyz | fvf::kTex1, Pool::Default,
                                              vertices_.out(), nullptr),
                  win32::kOk);
        writePicture(picture_.object, 0, lock::kDiscard);
    }
    void TearDown() override {
        // Unbinds the buffer and the texture while the fixture still holds them. The members are
        // then destroyed in reverse order of declaration, which leaves device_ until last.
        device_->SetStreamSource(0, nullptr, 0, 0);
        device_->SetTexture(0, nullptr);
        testing::clearFailures();
    }

    void upload() {
        // Both surfaces are 32 x 16 and null rectangles mean the whole surface, so this converts
        // YV12 to RGB without scaling and needs no filter.
        ASSERT_EQ(device_->StretchRect(picture_.object, nullptr, level_.object, nullptr,
                                       TextureFilter::None),
                  win32::kOk);
    }

    // The texture drawn over the rectangle (target pixels) onto the cleared target.
    std::vector<uint32_t> draw(float left, float top, float right, float bottom) {
        // The strip order is top left, top right, bottom left, bottom right, giving two triangles
        // that share a diagonal. Texture coordinates run from 0 to 1, so the whole picture is
        // stretched over the rectangle. The caller must have uploaded the picture first.
        const TexturedVertex strip[4] = {{left, top, 0.5f, 0, 0},
                                         {right, top, 0.5f, 1, 0},
                                         {left, bottom, 0.5f, 0, 1},
                                         {right, bottom, 0.5f, 1, 1}};
        void* data = nullptr;
        EXPECT_EQ(vertices_->Lock(0, 0, &data, lock::kDiscard), win32::kOk);
        std::memcpy(data, strip, sizeof strip);
        vertices_->Unlock();
        device_->Clear(0, nullptr, clear::kTarget, kClearColour, 1.0f, 0);
        EXPECT_EQ(device_->BeginScene(), win32::kOk);
        device_->SetStreamSource(0, vertices_.object, 0, sizeof(TexturedVertex));
        device_->SetFVF(fvf::kXyz | fvf::kTex1);
        device_->SetTexture(0, texture_.object);
        EXPECT_EQ(device_->DrawPrimitive(PrimitiveType::TriangleStrip, 0, 2), win32::kOk);
        EXPECT_EQ(device_->EndScene(), win32::kOk);
        return testing::readBack(target_.object);
    }

    // Steps drawn onto the target after one clear; `settleFirst` reads the target back
    // right after that clear, so the clear is done before anything is drawn.
    struct Step {
        // The rectangle matters only to Quad; the other kinds ignore it, which is why their
        // entries pass zeros. An entry with four numbers is a Quad by default.
        enum class Kind { Quad, Clear, ClearLeftHalf, CopyPicture };
        float left, top, right, bottom;
        Kind kind = Kind::Quad;
    };
    static constexpr uint32_t kSecondClear = 0xff0000ffu;
    std::vector<uint32_t> drawSteps(const std::vector<Step>& steps, bool settleFirst) {
        // Uploads anew on each call, so a run does not inherit a texture that an earlier run has
        // settled.
        upload();
        device_->Clear(0, nullptr, clear::kTarget, kClearColour, 1.0f, 0);
        if (settleFirst) {
            testing::readBack(target_.object);
        }
        EXPECT_EQ(device_->BeginScene(), win32::kOk);
        device_->SetStreamSource(0, vertices_.object, 0, sizeof(TexturedVertex));
        device_->SetFVF(fvf::kXyz | fvf::kTex1);
        device_->SetTexture(0, texture_.object);
        for (const Step& step : steps) {
            if (step.kind == Step::Kind::Clear || step.kind == Step::Kind::ClearLeftHalf) {
                Viewport whole;
                device_->GetViewport(&whole);
                // The viewport limits what Clear touches, so half the width clears columns 0 to 31
                // of 64. The full viewport is put back afterwards, or later panes would be clipped
                // too.
                Viewport half = whole;
                half.width = whole.width / 2;
                if (step.kind == Step::Kind::ClearLeftHalf) {
                    device_->SetViewport(&half);
                }
                device_->Clear(0, nullptr, clear::kTarget, kSecondClear, 1.0f, 0);
                device_->SetViewport(&whole);
                // Later clears are settled as well as the first one, so the reference run never
                // leaves any clear waiting.
                if (settleFirst) {
                    testing::readBack(target_.object);
                }
                continue;
            }
            if (step.kind == Step::Kind::CopyPicture) {
                // Goes from the YV12 surface straight to the target, not through the texture, and
                // enlarges the picture twice across and three times down.
                EXPECT_EQ(device_->StretchRect(picture_.object, nullptr, target_.object, nullptr,
                                               TextureFilter::Linear),
                          win32::kOk);
                continue;
            }
            const TexturedVertex strip[4] = {{step.left, step.top, 0.5f, 0, 0},
                                             {step.right, step.top, 0.5f, 1, 0},
                                             {step.left, step.bottom, 0.5f, 0, 1},
                                             {step.right, step.bottom, 0.5f, 1, 1}};
            void* data = nullptr;
            // Every quad reuses the same buffer, so each draw has to take its vertices before the
            // next discard replaces them.
            EXPECT_EQ(vertices_->Lock(0, 0, &data, lock::kDiscard), win32::kOk);
            std::memcpy(data, strip, sizeof strip);
            vertices_->Unlock();
            EXPECT_EQ(device_->DrawPrimitive(PrimitiveType::TriangleStrip, 0, 2), win32::kOk);
        }
        EXPECT_EQ(device_->EndScene(), win32::kOk);
        return testing::readBack(target_.object);
    }

    // Reading the texture makes its pixels real.
    void settleTexture() {
        // Used between two draws of the same picture, so that the second one samples stored pixels
        // and serves as the reference.
        LockedRect locked;
        ASSERT_EQ(level_->LockRect(&locked, nullptr, lock::kReadOnly), win32::kOk);
        level_->UnlockRect();
    }

    Held<IDirect3DDevice9> device_;
    Held<IDirect3DSurface9> picture_;
    Held<IDirect3DTexture9> texture_;
    Held<IDirect3DSurface9> level_;
    Held<IDirect3DSurface9> target_;
    Held<IDirect3DVertexBuffer9> vertices_;
};

// A quad drawn from the uploaded picture covers exactly the pixels the two triangles
// cover when the converted texture is rasterised, with the same colours at 1:1 and
// nearly the same scaled; only what the direct path can show is drawn by it.
TEST_F(DeferredYuvTest, QuadFromAnUploadedPictureMatchesTheRasterisedTexture) {
    struct Case {
        const char* what;
        float left, top, right, bottom;
        // Whether the conversion must still be pending after the draw. Where this is false, the
        // draw itself has settled the texture, so both draws sample the same pixels and the
        // allowed difference is 0.
        bool direct;
        int largestDifference;
    };
    const Case cases[] = {
        {"1:1 at an offset", 5, 7, 37, 23, true, 0},
        {"halved", 0, 0, 16, 8, true, 6},
        {"a quarter", 4, 4, 12, 8, true, 12},
        {"past the right and bottom edges", 48, 40, 80, 56, true, 0},
        {"halved past the left edge", -8, 0, 8, 8, true, 6},
        {"on no whole picture pixel", 2.25f, 3.5f, 30.75f, 12.25f, false, 0},
        {"enlarged, by the point filter", 0, 0, 64, 32, false, 0},
    };
    for (const Case& c : cases) {
        upload();
        const std::vector<uint32_t> direct = draw(c.left, c.top, c.right, c.bottom);
        // Has to come before settleTexture(), which ends the deferral and would make every case
        // look rasterised.
        EXPECT_EQ(storageOf(level_.object).deferred.has_value(), c.direct) << c.what;
        settleTexture();
        const std::vector<uint32_t> rasterised = draw(c.left, c.top, c.right, c.bottom);
        ASSERT_EQ(direct.size(), rasterised.size());
        size_t covered = 0;
        int largest = 0;
        for (size_t i = 0; i < direct.size(); ++i) {
            // The clear colour marks an untouched pixel, so this compares coverage exactly, before
            // any colour tolerance applies.
            ASSERT_EQ(direct[i] == kClearColour, rasterised[i] == kClearColour)
                << c.what << " at " << i % kTargetWidth << "," << i / kTargetWidth;
            covered += rasterised[i] != kClearColour ? 1 : 0;
            largest = std::max(largest, largestChannelDifference(direct[i], rasterised[i]));
        }
        // Without this, a case in which neither path drew anything would pass.
        EXPECT_GT(covered, 0u) << c.what;
        EXPECT_LE(largest, c.largestDifference) << c.what;
    }
}

// A clear of the whole target that waits for the panes drawn over it reads back the
// same as one done at once, however the panes cover it: in part, overlapping, all of
// it, in more pieces than are kept, mixed with rasterised quads, further clears of
// all or part of it and copies of a picture over the whole target.
TEST_F(DeferredYuvTest, ClearLeftUndoneUnderPanesReadsAsDoneAtOnce) {
    std::vector<Step> grid;
    std::vector<Step> checkerboard;
    for (int row = 0; row < 12; ++row) {
        for (int column = 0; column < 8; ++column) {
            // Panes are 8 x 4, a quarter of the picture each way. The 12 rows of 8 tile the target
            // with 96 panes, the last being (56, 44) to (64, 48); the checkerboard takes 48 of
            // them and leaves the clear showing between.
            const Step quarter{column * 8.0f, row * 4.0f, column * 8.0f + 8, row * 4.0f + 4};
            grid.push_back(quarter);
            if ((row + column) % 2 == 0) {
                checkerboard.push_back(quarter);
            }
        }
    }
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"nothing drawn", {}},
        {"one pane in a corner", {{0, 0, 32, 16}}},
        {"two panes side by side", {{0, 0, 32, 16}, {32, 0, 64, 16}}},
        {"overlapping panes", {{5, 7, 37, 23}, {20, 10, 52, 26}}},
        {"halved past the left edge", {{-8, 0, 8, 8}}},
        {"past the right and bottom edges", {{48, 40, 80, 56}}},
        {"every pixel covered",
         {{0, 0, 32, 16}, {32, 0, 64, 16}, {0, 16, 32, 32}, {32, 16, 64, 32}, {0, 32, 32, 48},
          {32, 32, 64, 48}}},
        {"a grid of quarter panes", grid},
        {"a checkerboard of quarter panes", checkerboard},
        {"a rasterised quad between panes",
         {{0, 0, 32, 16}, {2.25f, 3.5f, 30.75f, 12.25f}, {32, 16, 64, 32}}},
        {"a clear in another colour between panes",
         {{0, 0, 32, 16}, {0, 0, 0, 0, Step::Kind::Clear}, {16, 8, 48, 24}}},
        {"a clear of the left half between panes",
         {{40, 0, 72, 16}, {0, 0, 0, 0, Step::Kind::ClearLeftHalf}, {16, 30, 48, 46}}},
        {"the picture copied over the whole target, then a pane",
         {{0, 0, 0, 0, Step::Kind::CopyPicture}, {16, 8, 48, 24}}},
        {"the picture copied over a clear left undone",
         {{0, 0, 0, 0, Step::Kind::Clear}, {0, 0, 0, 0, Step::Kind::CopyPicture}}},
    };
    for (const Case& c : cases) {
        // The two runs differ only in when the clears are carried out, so the pixels must be equal
        // with no tolerance.
        const std::vector<uint32_t> waited = drawSteps(c.steps, false);
        const std::vector<uint32_t> atOnce = drawSteps(c.steps, true);
        ASSERT_EQ(waited.size(), atOnce.size());
        for (size_t i = 0; i < waited.size(); ++i) {
            ASSERT_EQ(waited[i], atOnce[i])
                << c.what << " at " << i % kTargetWidth << "," << i / kTargetWidth;
        }
    }
}

// The texture keeps the picture it was given while the surface is written again,
// whether the lock keeps the old contents or discards them; the surface itself shows
// what was written, and a lock that keeps them still holds the rest of them.
TEST_F(DeferredYuvTest, CopiedPictureOutlivesTheNextUpload) {
    // SetUp wrote the picture with shift 0, and each pass below writes that same picture before
    // uploading, so this one result serves both passes.
    const std::vector<uint32_t> first = convertedNow(picture_.object, kPictureWidth, kPictureHeight);
    for (const uint32_t flags : {0u, lock::kDiscard}) {
        writePicture(picture_.object, 0, lock::kDiscard);
        upload();
        writePicture(picture_.object, 20, flags);
        EXPECT_EQ(testing::readBack(level_.object), first) << flags;
        EXPECT_NE(convertedNow(picture_.object, kPictureWidth, kPictureHeight), first) << flags;
    }
    // A lock that keeps the contents, writing one byte, leaves the rest as it was.
    writePicture(picture_.object, 20, lock::kDiscard);
    const std::vector<uint32_t> second =
        convertedNow(picture_.object, kPictureWidth, kPictureHeight);
    upload();
    LockedRect locked;
    ASSERT_EQ(picture_->LockRect(&locked, nullptr, 0), win32::kOk);
    // Changes the first luma sample from 60 to 16, which affects only pixel (0, 0). The comparison
    // below therefore skips the first row and expects the other 15 to be unchanged.
    static_cast<uint8_t*>(locked.bits)[0] = 16;
    picture_->UnlockRect();
    const std::vector<uint32_t> edited =
        convertedNow(picture_.object, kPictureWidth, kPictureHeight);
    EXPECT_EQ(std::equal(edited.begin() + kPictureWidth, edited.end(),
                         second.begin() + kPictureWidth),
              true);
    // The upload came before the edit, so the texture must still show the old first byte.
    EXPECT_EQ(testing::readBack(level_.object), second);
}

// A linear copy of the uploaded texture into a half-size one reads as the picture
// scaled to half size, and drawing the copy smaller still shows the picture.
TEST_F(DeferredYuvTest, HalvedCopyHoldsThePictureAtHalfSize) {
    Held<IDirect3DTexture9> half;
    ASSERT_EQ(device_->CreateTexture(kPictureWidth / 2, kPictureHeight / 2, 1, usage::kRenderTarget,
                                     Format::X8R8G8B8, Pool::Default, half.out(), nullptr),
              win32::kOk);
    Held<IDirect3DSurface9> halfLevel;
    ASSERT_EQ(half->GetSurfaceLevel(0, halfLevel.out()), win32::kOk);
    upload();
    ASSERT_EQ(device_->StretchRect(level_.object, nullptr, halfLevel.object, nullptr,
                                   TextureFilter::Linear),
              win32::kOk);
    // The source texture has not been read, so the copy can take over the pending conversion. This
    // is checked before readBack(), which settles it.
    EXPECT_TRUE(storageOf(halfLevel.object).deferred.has_value());
    const std::vector<uint32_t> expected =
        convertedNow(picture_.object, kPictureWidth / 2, kPictureHeight / 2);
    const std::vector<uint32_t> halved = testing::readBack(halfLevel.object);
    ASSERT_EQ(halved.size(), expected.size());
    for (size_t i = 0; i < halved.size(); ++i) {
        // Allows the same difference of 6 as the halved panes above.
        EXPECT_LE(largestChannelDifference(halved[i], expected[i]), 6) << i;
    }
}

}  // namespace
}  // namespace quorvel::d3d9
