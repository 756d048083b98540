/*
 * Draws a frame as one textured quad whose vertices stay fixed: the projection picks the part of
 * the frame to show and the viewport picks where it lands. The last update leaves the video
 * position and the projection that draw reads, so update has to come first. draw then chooses a
 * texture from the halving chain, cuts the position to the render target, sets the device state,
 * draws and unbinds. The vertex buffer and the halvings belong to one device and go when it is
 * replaced.
 */
#include "present/d3d/d3d_plain_frame_renderer.h"

#include <algorithm>
#include <cstring>

#include "foundation/log/logger.h"
#include "present/geometry/view_port.h"

namespace quorvel {

namespace {

const Logger kLog("d3drender");

// Position, then one pair of texture coordinates, in the field order of QuadVertex: five floats of
// 4 bytes make the stride of 20.
constexpr uint32_t kVertexFvf = d3d9::fvf::kXyz | d3d9::fvf::kTex1;
constexpr uint32_t kVertexStride = 20;

struct QuadVertex {
    float x, y, z, u, v;
};
// The device steps through the buffer by the stride alone, so a field added here without changing
// it would shift every vertex after the first.
static_assert(sizeof(QuadVertex) == kVertexStride);

// The unit square of texture coordinates, as a strip of two triangles at z = 1; the
// projection picks the part that fills the viewport.
constexpr QuadVertex kQuad[4] = {
    {0, 0, 1, 0, 0},
    {1, 0, 1, 1, 0},
    {0, 1, 1, 0, 1},
    {1, 1, 1, 1, 1},
};
// fillVertexBuffer copies sizeof kQuad bytes into a buffer created with the header's size, so the
// two have to stay equal.
static_assert(sizeof kQuad == D3dPlainFrameRenderer::kVertexBufferBytes);

uint32_t hex(win32::HRESULT result) {
    return static_cast<uint32_t>(result);
}

// The geometry's matrix has Direct3D's layout.
d3d9::Matrix toDevice(const Matrix& matrix) {
    d3d9::Matrix out;
    static_assert(sizeof out.m == sizeof matrix.m);
    std::memcpy(out.m, matrix.m, sizeof out.m);
    return out;
}

}  // namespace

// Left 0, right 1, bottom 1, top 0: y grows downwards as texture coordinates do, so until an
// update changes it the projection shows the whole frame upright.
D3dPlainFrameRenderer::D3dPlainFrameRenderer()
    : projection_(makeOrthoOffCenterLH(0, 1, 1, 0, 0, 1)), view_(identity()) {}

void D3dPlainFrameRenderer::setDevice(ComPtr<d3d9::IDirect3DDevice9> device) {
    // Direct3D resources work only with the device that made them, so the old buffer and halvings
    // go before the new device comes in.
    releaseDeviceResources();
    device_ = std::move(device);
    if (!device_) {
        return;
    }
    const win32::HRESULT created = device_->CreateVertexBuffer(
        kVertexBufferBytes, d3d9::usage::kDynamic | d3d9::usage::kWriteOnly, kVertexFvf,
        d3d9::Pool::Default, vertexBuffer_.out(), nullptr);
    if (!win32::succeeded(created)) {
        logf(kLog, log::Notice, "Failed to create vertex buffer (0x%x)", hex(created));
        return;
    }
    fillVertexBuffer();
}

void D3dPlainFrameRenderer::fillVertexBuffer() {
    void* data = nullptr;
    // Offset 0 and size 0 lock the whole buffer. Discarding the old contents suits a dynamic
    // buffer that is rewritten in full.
    const win32::HRESULT locked = vertexBuffer_->Lock(0, 0, &data, d3d9::lock::kDiscard);
    if (!win32::succeeded(locked)) {
        logf(kLog, log::Notice, "Failed to lock vertex buffer (0x%x)", hex(locked));
        return;
    }
    std::memcpy(data, kQuad, sizeof kQuad);
    vertexBuffer_->Unlock();
}

void D3dPlainFrameRenderer::releaseDeviceResources() {
    // cachedSize_ keeps its value: scaleToBestSize makes a halving wherever the cache has no
    // entry, so an empty cache refills even at an unchanged size.
    mipmapCache_.clear();
    vertexBuffer_.reset();
    device_.reset();
}

void D3dPlainFrameRenderer::update(const BasicRectSize<int>& videoSize,
                                   const BasicRectangle<int>& position) {
    BasicRectangle<int> source;
    if (fillMode_ == fillmode::KeepAspectRatio) {
        fitViewPort(position, videoSize, viewPort_, source, videoPosition_);
    } else {
        stretchViewPort(position, videoSize, viewPort_, source, videoPosition_);
    }
    const double w = videoSize.width;
    const double h = videoSize.height;
    // A frame without area cannot be normalised. The previous projection stays, while
    // videoPosition_ already has its new value.
    if (w <= 0 || h <= 0) {
        return;
    }
    // A 1920 x 1080 frame with source 480,180 to 1440,900 gives 0.25, 0.167 to 0.75, 0.833.
    projectedSource_ = {source.left / w, source.top / h, source.right / w, source.bottom / h};
    projection_ = projectionOf(projectedSource_);
}

Matrix D3dPlainFrameRenderer::projectionOf(const BasicRectangle<double>& source) {
    return makeOrthoOffCenterLH(static_cast<float>(source.left), static_cast<float>(source.right),
                                static_cast<float>(source.bottom), static_cast<float>(source.top),
                                0, 1);
}

// The part of the video position inside the render target, and the projection that
// shows the frame's matching part there: a pane reaching past the target's edge is
// cut, not refused.
bool D3dPlainFrameRenderer::visiblePart(BasicRectangle<int>& shown, Matrix& projection) {
    // These values stand if the target's size cannot be read: the position is then used uncut.
    shown = videoPosition_;
    projection = projection_;
    ComPtr<d3d9::IDirect3DSurface9> target;
    d3d9::SurfaceDesc desc;
    if (!win32::succeeded(device_->GetRenderTarget(0, target.out())) ||
        !win32::succeeded(target->GetDesc(&desc))) {
        return true;
    }
    shown.left = std::max(shown.left, 0);
    shown.top = std::max(shown.top, 0);
    shown.right = std::min(shown.right, static_cast<int>(desc.width));
    shown.bottom = std::min(shown.bottom, static_cast<int>(desc.height));
    if (shown.width() <= 0 || shown.height() <= 0) {
        return false;
    }
    // Equal rectangles keep the projection from update. Otherwise the source is cut in proportion:
    // a pane from x 300 to 500 on a target 400 wide shows 300 to 400, across is 1 / 200 for a
    // whole frame, and the source becomes 0 to 0.5. The divisors are above zero, because the cut
    // part lies within the position and has passed the size check.
    if (shown != videoPosition_) {
        const BasicRectangle<double>& s = projectedSource_;
        const double across = (s.right - s.left) / videoPosition_.width();
        const double down = (s.bottom - s.top) / videoPosition_.height();
        projection = projectionOf({s.left + (shown.left - videoPosition_.left) * across,
                                   s.top + (shown.top - videoPosition_.top) * down,
                                   s.left + (shown.right - videoPosition_.left) * across,
                                   s.top + (shown.bottom - videoPosition_.top) * down});
    }
    return true;
}

void D3dPlainFrameRenderer::draw(ComPtr<d3d9::IDirect3DTexture9> texture) {
    if (!device_ || !texture) {
        return;
    }
    d3d9::SurfaceDesc description;
    if (const win32::HRESULT described = texture->GetLevelDesc(0, &description);
        !win32::succeeded(described)) {
        logf(kLog, log::Notice, "Failed to get texture description (0x%x)", hex(described));
        description = d3d9::SurfaceDesc{};
    }
    // The size asked for is that of the uncut position, so a pane sliding past the target's edge
    // keeps the same halving and the same sharpness.
    const ComPtr<d3d9::IDirect3DTexture9> drawn =
        scaleToBestSize(texture, description.format,
                        {static_cast<int>(description.width), static_cast<int>(description.height)},
                        {videoPosition_.width(), videoPosition_.height()});

    BasicRectangle<int> shown;
    Matrix shownProjection;
    if (!visiblePart(shown, shownProjection)) {
        return;
    }
    d3d9::Viewport viewport;
    viewport.x = static_cast<uint32_t>(shown.left);
    viewport.y = static_cast<uint32_t>(shown.top);
    viewport.width = static_cast<uint32_t>(shown.width());
    viewport.height = static_cast<uint32_t>(shown.height());
    viewport.minZ = 0.0f;
    viewport.maxZ = 1.0f;
    const d3d9::Matrix view = toDevice(view_);
    const d3d9::Matrix projection = toDevice(shownProjection);
    // A viewport the device refuses would leave the previous pane's in place and draw
    // this frame over that pane.
    if (const win32::HRESULT set = device_->SetViewport(&viewport); !win32::succeeded(set)) {
        logf(kLog, log::Notice, "Failed to set viewport (0x%x)", hex(set));
        return;
    }
    device_->SetTransform(d3d9::TransformState::View, &view);
    device_->SetTransform(d3d9::TransformState::Projection, &projection);
    device_->SetStreamSource(0, vertexBuffer_.get(), 0, kVertexStride);
    device_->SetFVF(kVertexFvf);
    device_->SetTexture(0, drawn.get());
    device_->DrawPrimitive(d3d9::PrimitiveType::TriangleStrip, 0, 2);
    // A bound buffer or texture is referenced by the device. Unbinding leaves the renderer's and
    // the pane's own references to decide when they are freed.
    device_->SetStreamSource(0, nullptr, 0, 0);
    device_->SetFVF(0);
    device_->SetTexture(0, nullptr);
}

ComPtr<d3d9::IDirect3DTexture9> D3dPlainFrameRenderer::scaleToBestSize(
    ComPtr<d3d9::IDirect3DTexture9> texture, d3d9::Format format, const BasicRectSize<int>& source,
    const BasicRectSize<int>& destination) {
    // Without this check a destination of 0 x 0 would pass the loop's test until a side had been
    // halved down to 0.
    if (destination.width < 1 || destination.height < 1) {
        logf(kLog, log::Notice, "Invalid dst size in scaleToBestSize (%dx%d)", destination.width,
             destination.height);
        return texture;
    }
    // Entry i of the cache is the source halved i + 1 times, so another source size makes every
    // entry the wrong size.
    if (source != cachedSize_) {
        if (!mipmapCache_.empty()) {
            logf(kLog, log::Debug,
                 "Texture size changed. Clearing mipmap cache. Previous size: %dx%d, New Size: "
                 "%dx%d",
                 cachedSize_.width, cachedSize_.height, source.width, source.height);
            mipmapCache_.clear();
        }
        cachedSize_ = source;
    }
    ComPtr<d3d9::IDirect3DTexture9> current = texture;
    int w = source.width / 2;
    int h = source.height / 2;
    // Both sides must stay strictly larger than the destination. From 1920 x 1080, a destination
    // of 960 x 540 gets no halving, and neither does 100 x 600, because 540 is not above 600.
    for (size_t i = 0; destination.width < w && destination.height < h; ++i) {
        if (i == mipmapCache_.size()) {
            ComPtr<d3d9::IDirect3DTexture9> level;
            const win32::HRESULT created = device_->CreateTexture(
                static_cast<uint32_t>(w), static_cast<uint32_t>(h), 1, d3d9::usage::kRenderTarget,
                format, d3d9::Pool::Default, level.out(), nullptr);
            if (!win32::succeeded(created)) {
                logf(kLog, log::Notice, "Failed to create mipmap texture (0x%x)", hex(created));
                // current still holds the last texture that was filled, so the frame is drawn from
                // a larger one. Nothing was cached, so the next draw tries again.
                break;
            }
            mipmapCache_.push_back(std::move(level));
        }
        // Done on every draw, also for cached levels: the cache saves creating the textures, while
        // their picture has to be copied afresh for each frame.
        if (!win32::succeeded(stretchToTexture(current.get(), mipmapCache_[i].get()))) {
            break;
        }
        current = mipmapCache_[i];
        w /= 2;
        h /= 2;
    }
    return current;
}

win32::HRESULT D3dPlainFrameRenderer::stretchToTexture(d3d9::IDirect3DTexture9* source,
                                                       d3d9::IDirect3DTexture9* dest) {
    ComPtr<d3d9::IDirect3DSurface9> from;
    if (const win32::HRESULT got = source->GetSurfaceLevel(0, from.out()); !win32::succeeded(got)) {
        logf(kLog, log::Notice, "Failed to get surface for source texture (0x%x)", hex(got));
        return got;
    }
    ComPtr<d3d9::IDirect3DSurface9> to;
    if (const win32::HRESULT got = dest->GetSurfaceLevel(0, to.out()); !win32::succeeded(got)) {
        logf(kLog, log::Notice, "Failed to get surface for destination texture (0x%x)", hex(got));
        return got;
    }
    // At an exact halving each target pixel falls midway between four source pixels, so the linear
    // filter averages them and none is skipped.
    const win32::HRESULT copied =
        device_->StretchRect(from.get(), nullptr, to.get(), nullptr, d3d9::TextureFilter::Linear);
    if (!win32::succeeded(copied)) {
        logf(kLog, log::Notice, "Failed to StretchRect (0x%x)", hex(copied));
    }
    return copied;
}

}  // namespace quorvel
