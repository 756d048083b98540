/*
 * Carries out Direct3D 9 device calls in software. The state setters only store values under
 * mutex_; a draw call gathers them into RasterSettings, reads vertices from the bound buffer and
 * hands each triangle to rasteriseTriangle, which works on PixelStorage. Whole clears, stretches
 * and some quads can be left waiting on a storage, so code that is about to touch pixels directly
 * calls settleDeferred first. Drawing needs BeginScene, a vertex stream and the one supported
 * vertex format to be in place beforehand. Several calls first ask the testing hook for a failure
 * to return.
 */
#include "platform/d3d9/software_device.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/d3d9/deferred_fill.h"
#include "platform/d3d9/deferred_quad.h"
#include "platform/d3d9/deferred_yuv.h"
#include "platform/d3d9/direct3d_testing.h"

namespace quorvel::d3d9 {

namespace {

// The one vertex format that can be drawn: a position followed by one set of texture coordinates.
// It has to agree with the layout of TexturedVertex, because fetchVertex copies raw buffer bytes
// into that struct.
constexpr uint32_t kTexturedVertexFvf = fvf::kXyz | fvf::kTex1;
// Stages 0 to 15 are accepted as valid arguments, but state is kept for stage 0 alone.
constexpr uint32_t kSamplerCount = 16;

// Shared handles name the levels of a shareable texture for as long as one texture
// object holds them.
class SharedTextures {
public:
    // One table serves the whole process, so a handle made through one device can be opened
    // through another. The function-local static is initialised once even when threads race to the
    // first call.
    static SharedTextures& instance() {
        static SharedTextures textures;
        return textures;
    }

    // The handle is a counter value dressed as a pointer, not an address to follow. The counter
    // moves before it is used, so the first handle is 0x1004. Handles must not be null, since
    // CreateTexture reads a null handle as a request to make a new texture.
    win32::HANDLE add(const std::shared_ptr<TextureLevels>& levels) {
        const std::lock_guard lock(mutex_);
        nextHandle_ += 4;
        textures_[nextHandle_] = levels;
        return reinterpret_cast<win32::HANDLE>(nextHandle_);
    }

    // Returns null both for an unknown handle and for one whose texture has gone. A dead entry
    // stays in the map until somebody looks it up, and is dropped then.
    std::shared_ptr<TextureLevels> find(win32::HANDLE handle) {
        const std::lock_guard lock(mutex_);
        const auto found = textures_.find(reinterpret_cast<uintptr_t>(handle));
        if (found == textures_.end()) {
            return nullptr;
        }
        // Locking the weak pointer tests and takes ownership in one step, so the levels cannot
        // vanish between the check and the return.
        auto levels = found->second.lock();
        if (!levels) {
            textures_.erase(found);
        }
        return levels;
    }

private:
    std::mutex mutex_;
    uintptr_t nextHandle_ = 0x1000;
    // Weak pointers keep the table from prolonging a texture's life: the levels go when their last
    // real owner does.
    std::map<uintptr_t, std::weak_ptr<TextureLevels>> textures_;
};

bool isRgbFormat(Format format) {
    return format == Format::X8R8G8B8 || format == Format::A8R8G8B8;
}

win32::HRESULT failureFor(testing::Call call) {
    return testing::takeFailure(call);
}

// Counts the levels down to 1 x 1, halving each side and holding it at 1 once it gets there. For 8
// x 2 the sizes are 8 x 2, 4 x 1, 2 x 1 and 1 x 1, which makes 4.
uint32_t fullChainLength(uint32_t width, uint32_t height) {
    uint32_t levels = 1;
    while (width > 1 || height > 1) {
        width = std::max(1u, width / 2);
        height = std::max(1u, height / 2);
        ++levels;
    }
    return levels;
}

// Builds the whole chain or nothing: one level that cannot be made gives null. Zero levels asks
// for the full chain and a larger request is cut to it, so a 5 x 3 texture asked for 10 levels
// gets 3. The result has at least one level, which lets other code read levels[0] without a test.
std::shared_ptr<TextureLevels> makeLevels(uint32_t width, uint32_t height, uint32_t levels,
                                          uint32_t usage, Format format) {
    auto made = std::make_shared<TextureLevels>();
    made->usage = usage;
    made->format = format;
    const uint32_t count = levels == 0 ? fullChainLength(width, height)
                                       : std::min(levels, fullChainLength(width, height));
    for (uint32_t i = 0; i < count; ++i) {
        auto storage = PixelStorage::make(format, width, height);
        if (!storage) {
            return nullptr;
        }
        made->levels.push_back(std::move(storage));
        // The halving must match fullChainLength, or the count and the sizes would disagree.
        width = std::max(1u, width / 2);
        height = std::max(1u, height / 2);
    }
    return made;
}

// A resource handed to this device must be one of ours.
SoftwareSurface* softwareSurface(IDirect3DSurface9* surface) {
    // The cast gives null for a null pointer as well as for a foreign object, so one test in the
    // caller covers both. A surface of another SoftwareDevice passes, which is why callers also
    // compare device().
    return dynamic_cast<SoftwareSurface*>(surface);
}

Rect wholeRect(const PixelStorage& storage) {
    return {0, 0, static_cast<int32_t>(storage.width), static_cast<int32_t>(storage.height)};
}

}  // namespace

SoftwareDevice::SoftwareDevice(uint32_t backBufferWidth, uint32_t backBufferHeight, bool sharing)
    : sharing_(sharing),
      renderTarget_(PixelStorage::make(Format::X8R8G8B8, backBufferWidth, backBufferHeight)) {
    renderTargetDesc_.format = Format::X8R8G8B8;
    renderTargetDesc_.usage = usage::kRenderTarget;
    renderTargetDesc_.width = backBufferWidth;
    renderTargetDesc_.height = backBufferHeight;
    // wholeTarget reads the size from renderTarget_, so the storage has to exist by now.
    viewport_ = wholeTarget();
}

Viewport SoftwareDevice::wholeTarget() const {
    Viewport viewport;
    viewport.width = renderTarget_->width;
    viewport.height = renderTarget_->height;
    return viewport;
}

// Values are cast to their enums without a range check, and states that are not handled still
// report success.
win32::HRESULT SoftwareDevice::SetRenderState(RenderState state, uint32_t value) {
    const std::lock_guard lock(mutex_);
    switch (state) {
        case RenderState::CullMode:
            cull_ = static_cast<Cull>(value);
            break;
        case RenderState::AlphaBlendEnable:
            alphaBlend_ = value != 0;
            break;
        case RenderState::SrcBlend:
            sourceBlend_ = static_cast<Blend>(value);
            break;
        case RenderState::DestBlend:
            destBlend_ = static_cast<Blend>(value);
            break;
        default:
            // Lighting and depth have nothing to act on: vertices carry no normals and
            // there is no depth buffer.
            break;
    }
    return win32::kOk;
}

win32::HRESULT SoftwareDevice::SetSamplerState(uint32_t sampler, SamplerState state,
                                               uint32_t value) {
    // The range is tested before the stage is ignored: sampler 5 succeeds without effect, while
    // sampler 16 is an error.
    if (sampler >= kSamplerCount) {
        return kInvalidCall;
    }
    const std::lock_guard lock(mutex_);
    // Only stage 0 is ever textured.
    if (sampler != 0) {
        return win32::kOk;
    }
    switch (state) {
        case SamplerState::AddressU:
            sampler_.addressU = static_cast<TextureAddress>(value);
            break;
        case SamplerState::AddressV:
            sampler_.addressV = static_cast<TextureAddress>(value);
            break;
        case SamplerState::BorderColor:
            sampler_.borderColour = value;
            break;
        case SamplerState::MagFilter:
            sampler_.magFilter = static_cast<TextureFilter>(value);
            break;
        case SamplerState::MinFilter:
            sampler_.minFilter = static_cast<TextureFilter>(value);
            break;
        default:
            break;
    }
    return win32::kOk;
}

win32::HRESULT SoftwareDevice::CreateRenderTarget(uint32_t width, uint32_t height, Format format,
                                                  uint32_t multiSampleType, uint32_t quality,
                                                  bool lockable, IDirect3DSurface9** surface,
                                                  win32::HANDLE* sharedHandle) {
    // An injected failure comes before the argument checks and leaves the output pointer
    // untouched.
    if (const win32::HRESULT failure = failureFor(testing::Call::CreateRenderTarget);
        !win32::succeeded(failure)) {
        return failure;
    }
    // Shared handles and multisampling are refused here rather than ignored, so a caller is not
    // told it has something it lacks.
    if (surface == nullptr || sharedHandle != nullptr || !isRgbFormat(format) ||
        multiSampleType != 0) {
        return kInvalidCall;
    }
    auto storage = PixelStorage::make(format, width, height);
    if (!storage) {
        return kOutOfVideoMemory;
    }
    SurfaceDesc desc;
    desc.format = format;
    desc.usage = usage::kRenderTarget;
    desc.width = width;
    desc.height = height;
    *surface = new SoftwareSurface(this, std::move(storage), desc, lockable);
    return win32::kOk;
}

win32::HRESULT SoftwareDevice::SetRenderTarget(uint32_t index, IDirect3DSurface9* surface) {
    SoftwareSurface* software = softwareSurface(surface);
    SurfaceDesc desc;
    // The null test must precede the calls through software. Storage that is not RGB is turned
    // away here, before clears and triangles could write to it.
    if (index != 0 || software == nullptr || software->device() != this ||
        !software->storage()->isRgb()) {
        return kInvalidCall;
    }
    software->GetDesc(&desc);
    const std::lock_guard lock(mutex_);
    // The device keeps the pixel storage and a copy of the description, not the surface object.
    // GetRenderTarget builds a surface from these two.
    renderTarget_ = software->storage();
    settleDeferred(*renderTarget_);
    renderTargetDesc_ = desc;
    // As Direct3D does, a new render target resets the viewport to all of it.
    viewport_ = wholeTarget();
    return win32::kOk;
}

win32::HRESULT SoftwareDevice::GetRenderTarget(uint32_t index, IDirect3DSurface9** surface) {
    if (index != 0 || surface == nullptr) {
        return kInvalidCall;
    }
    // Each call makes a new surface object over the same pixels, so its pointer differs from the
    // one given to SetRenderTarget. Compare storage, not surface pointers, to tell whether two
    // surfaces are the same target.
    const std::lock_guard lock(mutex_);
    *surface = new SoftwareSurface(this, renderTarget_, renderTargetDesc_, true);
    return win32::kOk;
}

win32::HRESULT SoftwareDevice::CreateOffscreenPlainSurface(uint32_t width, uint32_t height,
                                                           Format format, Pool pool,
                                                           IDirect3DSurface9** surface,
                                                           win32::HANDLE* sharedHandle) {
    if (const win32::HRESULT failure = failureFor(testing::Call::CreateOffscreenPlainSurface);
        !win32::succeeded(failure)) {
        return failure;
    }
    // Unlike render targets and textures, there is no isRgbFormat test: which formats are possible
    // is left to PixelStorage::make.
    if (surface == nullptr || sharedHandle != nullptr) {
        return kInvalidCall;
    }
    auto storage = PixelStorage::make(format, width, height);
    if (!storage) {
        // A null storage has more than one cause. A side above kMaxDimension is reported as lack
        // of memory, anything else as a bad argument.
        return width > PixelStorage::kMaxDimension || height > PixelStorage::kMaxDimension
                   ? kOutOfVideoMemory
                   : kInvalidCall;
    }
    SurfaceDesc desc;
    desc.format = format;
    desc.pool = pool;
    desc.width = width;
    desc.height = height;
    *surface = new SoftwareSurface(this, std::move(storage), desc, true);
    return win32::kOk;
}

win32::HRESULT SoftwareDevice::CreateTexture(uint32_t width, uint32_t height, uint32_t levels,
                                             uint32_t usage, Format format, Pool pool,
                                             IDirect3DTexture9** texture,
                                             win32::HANDLE* sharedHandle) {
    if (const win32::HRESULT failure = failureFor(testing::Call::CreateTexture);
        !win32::succeeded(failure)) {
        return failure;
    }
    // Zero sizes are refused here because makeLevels would raise a zero side to 1 when it halves.
    // Sharing needs both a device created for it and the default pool.
    if (texture == nullptr || !isRgbFormat(format) || width == 0 || height == 0 ||
        (sharedHandle != nullptr && (!sharing_ || pool != Pool::Default))) {
        return kInvalidCall;
    }
    // The handle argument works in two directions: holding a value, it names a texture to open;
    // holding null, it receives the handle of the texture made below.
    if (sharedHandle != nullptr && *sharedHandle != nullptr) {
        auto opened = SharedTextures::instance().find(*sharedHandle);
        // Format and base size must match the shared texture. The opened texture uses the same
        // levels object, so it has its creator's level count and usage, and drawing on one shows
        // in the other.
        if (!opened || opened->format != format || opened->levels[0]->width != width ||
            opened->levels[0]->height != height) {
            return kInvalidCall;
        }
        *texture = new SoftwareTexture(this, std::move(opened));
        return win32::kOk;
    }
    auto made = makeLevels(width, height, levels, usage, format);
    if (!made) {
        return kOutOfVideoMemory;
    }
    // The handle is registered before made is moved into the texture object; afterwards made would
    // be empty and the table would hold nothing.
    if (sharedHandle != nullptr) {
        *sharedHandle = SharedTextures::instance().add(made);
    }
    *texture = new SoftwareTexture(this, std::move(made));
    return win32::kOk;
}

win32::HRESULT SoftwareDevice::CreateVertexBuffer(uint32_t length, uint32_t usage, uint32_t fvf,
                                                  Pool pool, IDirect3DVertexBuffer9** buffer,
                                                  win32::HANDLE* sharedHandle) {
    if (const win32::HRESULT failure = failureFor(testing::Call::CreateVertexBuffer);
        !win32::succeeded(failure)) {
        return failure;
    }
    if (buffer == nullptr || sharedHandle != nullptr || length == 0) {
        return kInvalidCall;
    }
    VertexBufferDesc desc;
    desc.size = length;
    desc.usage = usage;
    desc.fvf = fvf;
    desc.pool = pool;
    *buffer = new SoftwareVertexBuffer(this, desc);
    return win32::kOk;
}

win32::HRESULT SoftwareDevice::CreateIndexBuffer(uint32_t length, uint32_t usage, Format format,
                                                 Pool pool, IDirect3DIndexBuffer9** buffer,
                                                 win32::HANDLE* sharedHandle) {
    // Only 16-bit indices are accepted, because DrawIndexedPrimitive steps through the buffer two
    // bytes at a time.
    if (buffer == nullptr || sharedHandle != nullptr || length == 0 || format != Format::Index16) {
        return kInvalidCall;
    }
    *buffer = new SoftwareIndexBuffer(this, length);
    return win32::kOk;
}

win32::HRESULT SoftwareDevice::StretchRect(IDirect3DSurface9* source, const Rect* sourceRect,
                                           IDirect3DSurface9* dest, const Rect* destRect,
                                           TextureFilter filter) {
    if (const win32::HRESULT failure = failureFor(testing::Call::StretchRect);
        !win32::succeeded(failure)) {
        return failure;
    }
    SoftwareSurface* from = softwareSurface(source);
    SoftwareSurface* to = softwareSurface(dest);
    // Storage is compared rather than surface pointers, since two surface objects may stand for
    // the same pixels. Locked storage is refused on either side.
    if (from == nullptr || to == nullptr || from->device() != this || to->device() != this ||
        from->storage() == to->storage() || from->storage()->locked || to->storage()->locked) {
        return kInvalidCall;
    }
    const std::lock_guard lock(mutex_);
    PixelStorage& fromStorage = *from->storage();
    PixelStorage& toStorage = *to->storage();
    // A null rectangle stands for the whole surface. Whether the copy happens now or waits is
    // decided by stretchOrDefer, whose result is returned as it is.
    return stretchOrDefer(fromStorage, sourceRect != nullptr ? *sourceRect : wholeRect(fromStorage),
                          toStorage, destRect != nullptr ? *destRect : wholeRect(toStorage),
                          filter);
}

win32::HRESULT SoftwareDevice::GetViewport(Viewport* viewport) {
    if (viewport == nullptr) {
        return kInvalidCall;
    }
    const std::lock_guard lock(mutex_);
    *viewport = viewport_;
    return win32::kOk;
}

win32::HRESULT SoftwareDevice::SetViewport(const Viewport* viewport) {
    const std::lock_guard lock(mutex_);
    // The sums are made in 64 bits, as x = 0xffffffff with width 2 would wrap to 1 in 32 bits and
    // pass. The depth test is written as a negated condition so that NaN, for which comparisons
    // are false, is refused too.
    if (viewport == nullptr || uint64_t{viewport->x} + viewport->width > renderTarget_->width ||
        uint64_t{viewport->y} + viewport->height > renderTarget_->height ||
        !(viewport->minZ >= 0.0f && viewport->minZ <= viewport->maxZ && viewport->maxZ <= 1.0f)) {
        return kInvalidCall;
    }
    viewport_ = *viewport;
    return win32::kOk;
}

win32::HRESULT SoftwareDevice::SetTransform(TransformState state, const Matrix* matrix) {
    if (matrix == nullptr) {
        return kInvalidCall;
    }
    const std::lock_guard lock(mutex_);
    // The matrices are only stored here; rasterSettings multiplies them at each draw, so they may
    // be set in any order.
    switch (state) {
        case TransformState::View:
            view_ = *matrix;
            break;
        case TransformState::Projection:
            projection_ = *matrix;
            break;
        case TransformState::World:
            world_ = *matrix;
            break;
        default:
            return kInvalidCall;
    }
    return win32::kOk;
}

win32::HRESULT SoftwareDevice::Clear(uint32_t count, const Rect* rects, uint32_t flags,
                                     uint32_t colour, float z, uint32_t stencil) {
    // A count and a rectangle list must come together or both be absent; the second form clears
    // the whole viewport.
    if ((count > 0) != (rects != nullptr)) {
        return kInvalidCall;
    }
    const std::lock_guard lock(mutex_);
    // Colour is all there is to clear, so a call for depth or stencil alone succeeds without doing
    // anything.
    if ((flags & clear::kTarget) == 0) {
        return win32::kOk;
    }
    const Rect viewport{static_cast<int32_t>(viewport_.x), static_cast<int32_t>(viewport_.y),
                        static_cast<int32_t>(viewport_.x + viewport_.width),
                        static_cast<int32_t>(viewport_.y + viewport_.height)};
    // Intersects a rectangle with the viewport. One that lies outside comes out inverted: columns
    // 20 to 30 against a viewport of 0 to 16 give left 20 and right 16.
    const auto clipped = [&](const Rect& rect) {
        return Rect{std::max(rect.left, viewport.left), std::max(rect.top, viewport.top),
                    std::min(rect.right, viewport.right), std::min(rect.bottom, viewport.bottom)};
    };
    // A whole clear waits: panes drawn over it then never have it written beneath them.
    if (count == 0) {
        settleCopy(*renderTarget_);
        deferFill(*renderTarget_, clipped(viewport), colour);
        return win32::kOk;
    }
    // Rectangles are written at once, so waiting work has to land first; a whole clear settled
    // later would wipe them out.
    settleDeferred(*renderTarget_);
    for (uint32_t i = 0; i < count; ++i) {
        fillRect(*renderTarget_, clipped(rects[i]), colour);
    }
    return win32::kOk;
}

win32::HRESULT SoftwareDevice::BeginScene() {
    // A failure returned here leaves inScene_ as it was, so the draws that follow are refused
    // unless a scene was already open.
    if (const win32::HRESULT failure = failureFor(testing::Call::BeginScene);
        !win32::succeeded(failure)) {
        return failure;
    }
    const std::lock_guard lock(mutex_);
    if (inScene_) {
        return kInvalidCall;
    }
    inScene_ = true;
    return win32::kOk;
}

win32::HRESULT SoftwareDevice::EndScene() {
    const std::lock_guard lock(mutex_);
    if (!inScene_) {
        return kInvalidCall;
    }
    inScene_ = false;
    return win32::kOk;
}

win32::HRESULT SoftwareDevice::Present(const Rect* sourceRect, const Rect* destRect,
                                       win32::HWND destWindow, const void* dirtyRegion) {
    // Nothing is copied to a window: the picture stays in renderTarget_, and the arguments are not
    // used. The hook is asked even when the device is already lost.
    const win32::HRESULT failure = failureFor(testing::Call::Present);
    const std::lock_guard lock(mutex_);
    // A lost device stays lost: only a new device draws again.
    if (failure == kDeviceLost) {
        lost_ = true;
    }
    if (lost_) {
        return kDeviceLost;
    }
    return failure;
}

win32::HRESULT SoftwareDevice::SetStreamSource(uint32_t stream, IDirect3DVertexBuffer9* buffer,
                                               uint32_t offset, uint32_t stride) {
    auto* software = dynamic_cast<SoftwareVertexBuffer*>(buffer);
    // A null buffer is allowed and unbinds the stream; only a non-null buffer of a foreign type is
    // an error.
    if (stream != 0 || (buffer != nullptr && software == nullptr)) {
        return kInvalidCall;
    }
    const std::lock_guard lock(mutex_);
    stream_ = software != nullptr ? software->bytes() : nullptr;
    // Offset and stride are taken unchecked. drawTriangles tests the stride, and fetchVertex tests
    // each read against the buffer size.
    streamOffset_ = offset;
    streamStride_ = stride;
    return win32::kOk;
}

win32::HRESULT SoftwareDevice::SetIndices(IDirect3DIndexBuffer9* buffer) {
    auto* software = dynamic_cast<SoftwareIndexBuffer*>(buffer);
    if (buffer != nullptr && software == nullptr) {
        return kInvalidCall;
    }
    const std::lock_guard lock(mutex_);
    indices_ = software != nullptr ? software->bytes() : nullptr;
    return win32::kOk;
}

win32::HRESULT SoftwareDevice::SetFVF(uint32_t fvf) {
    const std::lock_guard lock(mutex_);
    // Any format is accepted here; one other than kTexturedVertexFvf makes the next draw fail.
    fvf_ = fvf;
    return win32::kOk;
}

win32::HRESULT SoftwareDevice::SetTexture(uint32_t stage, IDirect3DTexture9* texture) {
    auto* software = dynamic_cast<SoftwareTexture*>(texture);
    if (stage >= kSamplerCount || (texture != nullptr && software == nullptr)) {
        return kInvalidCall;
    }
    const std::lock_guard lock(mutex_);
    // Other stages are checked and then ignored. A null texture at stage 0 makes later draws
    // untextured.
    if (stage == 0) {
        texture_ = software != nullptr ? software->levels() : nullptr;
    }
    return win32::kOk;
}

// Reads one vertex, or returns false if any byte of it lies outside the buffer. With offset 16 and
// stride 32, vertex 2 starts at byte 80. The caller must hold mutex_ and have checked that stream_
// is set.
bool SoftwareDevice::fetchVertex(int64_t index, TexturedVertex& vertex) const {
    const int64_t start = int64_t{streamOffset_} + index * int64_t{streamStride_};
    if (index < 0 || start + int64_t{sizeof vertex} > static_cast<int64_t>(stream_->size())) {
        return false;
    }
    // Offset and stride are arbitrary, so the bytes may be unaligned; memcpy copes with that where
    // a pointer cast would not.
    std::memcpy(&vertex, stream_->data() + start, sizeof vertex);
    return true;
}

RasterSettings SoftwareDevice::rasterSettings() const {
    RasterSettings settings;
    settings.viewport = viewport_;
    // Vectors are rows, so the product reads left to right: world first, then view, then
    // projection. Swapping factors changes the picture.
    settings.transform = multiply(multiply(world_, view_), projection_);
    settings.cull = cull_;
    settings.alphaBlend = alphaBlend_;
    settings.sourceBlend = sourceBlend_;
    settings.destBlend = destBlend_;
    return settings;
}

// Shared by both draw calls, which hold mutex_ and differ only in indexOf: it turns the n-th
// corner of the primitive sequence into a vertex number, negative if there is none.
template <class IndexOf>
win32::HRESULT SoftwareDevice::drawTriangles(PrimitiveType type, uint32_t primitiveCount,
                                             IndexOf indexOf) {
    // A stride above the vertex size is fine and skips extra bytes; a smaller one would make
    // neighbouring vertices overlap.
    if (!inScene_ || !stream_ || fvf_ != kTexturedVertexFvf ||
        streamStride_ < sizeof(TexturedVertex)) {
        return kInvalidCall;
    }
    const RasterSettings settings = rasterSettings();
    PixelStorage* texture = texture_ ? texture_->levels[0].get() : nullptr;
    // This attempt has to come before the settling below, which would finish the very work the
    // shortcut draws from. If it returns false, the ordinary path takes over.
    if (texture != nullptr && texture->deferred && type == PrimitiveType::TriangleStrip &&
        primitiveCount == 2 && drawsDeferredQuad(settings, *texture, indexOf)) {
        return win32::kOk;
    }
    // The rasteriser writes the target and reads the texture directly, so both must hold their
    // real pixels by now.
    settleDeferred(*renderTarget_);
    if (texture != nullptr) {
        settleDeferred(*texture);
    }
    // Vertices are checked triangle by triangle, so a bad index in the third triangle returns an
    // error with the first two already drawn.
    for (uint32_t primitive = 0; primitive < primitiveCount; ++primitive) {
        int64_t corners[3] = {};
        switch (type) {
            case PrimitiveType::TriangleList:
                // Widened before multiplying: primitive 1431655766 times 3 would wrap to 2 in 32
                // bits.
                corners[0] = 3 * int64_t{primitive};
                corners[1] = corners[0] + 1;
                corners[2] = corners[0] + 2;
                break;
            case PrimitiveType::TriangleStrip:
                // Every second triangle of a strip is turned so all keep one winding.
                corners[0] = primitive + (primitive % 2);
                // Triangle 0 uses corners 0, 1, 2 and triangle 1 uses 2, 1, 3; without the swap
                // the second would face the other way and could be culled.
                corners[1] = primitive + 1 - (primitive % 2);
                corners[2] = primitive + 2;
                break;
            case PrimitiveType::TriangleFan:
                // All triangles of a fan share corner 0: primitive 3 uses corners 0, 4 and 5.
                corners[0] = 0;
                corners[1] = primitive + 1;
                corners[2] = primitive + 2;
                break;
            default:
                return kInvalidCall;
        }
        TexturedVertex vertices[3];
        for (int i = 0; i < 3; ++i) {
            const int64_t index = indexOf(corners[i]);
            if (index < 0 || !fetchVertex(index, vertices[i])) {
                return kInvalidCall;
            }
        }
        rasteriseTriangle(*renderTarget_, settings, texture, sampler_, vertices[0], vertices[1],
                          vertices[2]);
    }
    return win32::kOk;
}

// Gathers the four corners of a two-triangle strip for drawDeferredQuad. An unreadable vertex
// gives false, not an error: drawTriangles then meets the same vertex on its ordinary path and
// returns kInvalidCall.
template <class IndexOf>
bool SoftwareDevice::drawsDeferredQuad(const RasterSettings& settings, const PixelStorage& texture,
                                       IndexOf indexOf) {
    TexturedVertex strip[4];
    for (int i = 0; i < 4; ++i) {
        const int64_t index = indexOf(i);
        if (index < 0 || !fetchVertex(index, strip[i])) {
            return false;
        }
    }
    return drawDeferredQuad(*renderTarget_, settings, texture, sampler_, strip);
}

win32::HRESULT SoftwareDevice::DrawPrimitive(PrimitiveType type, uint32_t startVertex,
                                             uint32_t primitiveCount) {
    const std::lock_guard lock(mutex_);
    // The sum is made in 64 bits, so a large startVertex runs past the buffer end and is refused
    // instead of wrapping to a low vertex.
    return drawTriangles(type, primitiveCount,
                         [startVertex](int64_t n) { return int64_t{startVertex} + n; });
}

win32::HRESULT SoftwareDevice::DrawIndexedPrimitive(PrimitiveType type, int32_t baseVertexIndex,
                                                    uint32_t minVertexIndex, uint32_t vertexCount,
                                                    uint32_t startIndex, uint32_t primitiveCount) {
    const std::lock_guard lock(mutex_);
    if (!indices_) {
        return kInvalidCall;
    }
    // The reference stays good for the whole draw because mutex_ is held, which keeps SetIndices
    // from replacing the buffer. The vertex range arguments are not used; fetchVertex checks the
    // real bounds.
    const BufferBytes& indices = *indices_;
    return drawTriangles(type, primitiveCount, [&](int64_t n) -> int64_t {
        // Byte position of the index: startIndex 6 and n = 2 give byte 16, so the buffer needs at
        // least 18 bytes.
        const int64_t at = (int64_t{startIndex} + n) * 2;
        if (at + 2 > static_cast<int64_t>(indices.size())) {
            return -1;
        }
        uint16_t index = 0;
        std::memcpy(&index, indices.data() + at, sizeof index);
        // The base may be negative: base -4 with index 3 gives -1, which drawTriangles refuses
        // just like the -1 for a read past the end.
        return int64_t{baseVertexIndex} + index;
    });
}

}  // namespace quorvel::d3d9
