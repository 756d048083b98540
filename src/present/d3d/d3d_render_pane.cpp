/*
 * Takes the due video frame from a source, turns it into a texture on the surface's Direct3D 9
 * device, and has a replaceable frame renderer draw it. update runs prepare, which fetches the
 * frame, rebuilds the textures when size or format changes, and picks an upload path by format:
 * planes copied through an offscreen surface, or a decoder surface copied straight into a shared
 * texture. draw then uses the texture that is left. One non-recursive mutex guards the state, so
 * private helpers expect it held and must not call the public methods that lock it.
 */
#include "present/d3d/d3d_render_pane.h"

#include <stdexcept>
#include <string>
#include <utility>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "decode/frames/frame_format.h"
#include "foundation/log/logger.h"
#include "present/d3d/d3d_plain_frame_renderer.h"

namespace quorvel {

namespace {

const Logger kLog("d3drender");

// Failure codes are negative as signed numbers. Made unsigned they print in the usual form, so
// -2147467259 shows as 0x80004005.
uint32_t hex(win32::HRESULT result) {
    return static_cast<uint32_t>(result);
}

std::string sizeText(uint32_t width, uint32_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// A surface locked whole for as long as this lives.
class SurfaceLock {
public:
    // Throws when the lock fails. The destructor does not run in that case, so UnlockRect is
    // called only for a lock that was taken. The surface is borrowed and must outlive this object.
    SurfaceLock(d3d9::IDirect3DSurface9* surface, uint32_t flags) : surface_(surface) {
        if (!win32::succeeded(surface_->LockRect(&locked_, nullptr, flags))) {
            throw std::runtime_error("Failed to lock surface");
        }
    }
    ~SurfaceLock() { surface_->UnlockRect(); }
    SurfaceLock(const SurfaceLock&) = delete;
    SurfaceLock& operator=(const SurfaceLock&) = delete;

    uint8_t* bits() const { return static_cast<uint8_t*>(locked_.bits); }
    // Bytes from one row to the next. The driver picks it and it may exceed the bytes of a row, so
    // offsets into the surface must be built from it and not from the width.
    int pitch() const { return locked_.pitch; }

private:
    d3d9::IDirect3DSurface9* surface_;
    d3d9::LockedRect locked_;
};

// Plane `index` of `frame` into the lock at `destination`, `rowBytes` of each of
// `rows` rows. A plane that holds fewer bytes than that is refused rather than read
// past its end.
void copyPlane(const MediaFrame& frame, uint64_t index, uint8_t* destination, int destinationPitch,
               int rowBytes, int rows) {
    const MediaDataBuffer& plane = frame.getBuffer(index);
    // What is left of the buffer from the first pixel on, since data may start past base.
    const uint64_t available = plane.size - static_cast<uint64_t>(plane.data - plane.base);
    // The last row counts without its padding: with stride 64, 50 bytes a row and 3 rows this is
    // 64 * 2 + 50 = 178 bytes, not 192. Zero rows need nothing.
    const auto needed =
        rows > 0 ? plane.stride * static_cast<uint64_t>(rows - 1) + static_cast<uint64_t>(rowBytes)
                 : 0;
    // A stride shorter than a row would make the rows overlap, so it is refused even when the
    // total size would do.
    if (plane.data == nullptr || plane.stride < static_cast<uint64_t>(rowBytes) ||
        available < needed) {
        throw std::invalid_argument("Frame plane smaller than its picture");
    }
    av_image_copy_plane(destination, destinationPitch, plane.data, static_cast<int>(plane.stride),
                        rowBytes, rows);
}

// The default serves hardware frames that go through memory, which uploadDxvaThroughMemory copies
// as NV12. Each format here has to match the plane layout that the upload method writes into the
// surface.
d3d9::Format offscreenFormat(uint32_t frameFormat) {
    switch (frameFormat) {
        case frameformat::I420:
            return d3d9::Format::Yv12;
        case frameformat::YUYV:
            return d3d9::Format::Yuy2;
        default:
            return d3d9::Format::Nv12;
    }
}

// Crops are margins, while a Rect holds edges: a 1920x1088 frame with a bottom crop of 8 and no
// other gives 0, 0, 1920, 1080.
d3d9::Rect cropRectangle(const MediaFrame& frame) {
    return {static_cast<int32_t>(frame.getCropLeft()), static_cast<int32_t>(frame.getCropTop()),
            static_cast<int32_t>(frame.getWidth() - frame.getCropRight()),
            static_cast<int32_t>(frame.getHeight() - frame.getCropBottom())};
}

}  // namespace

D3dRenderPane::D3dRenderPane(d3d9::Format displayFormat, bool sharing)
    : displayFormat_(displayFormat),
      sharing_(sharing),
      frameRenderer_(std::make_shared<D3dPlainFrameRenderer>()) {}

D3dRenderPane::~D3dRenderPane() = default;

// Reads only the frame, so it takes no lock. The buffer counts guard uploadYuv, which asks for
// planes 0 to 2 of I420 and plane 0 of YUYV. A DXVA2 frame carries its picture in custom data, so
// its buffers do not matter.
bool D3dRenderPane::canDisplay(const MediaFrame& frame) {
    switch (frame.getFormat()) {
        case frameformat::I420:
            return frame.getBufferCount() == 3;
        case frameformat::YUYV:
            return frame.getBufferCount() == 1;
        case frameformat::DXVA2:
            return true;
        default:
            return false;
    }
}

// The source is not owned. Since update calls it under the same mutex, no update is still using
// the old source once this returns, and it may then be destroyed.
void D3dRenderPane::setFrameSource(RenderFrameSource* source) {
    const std::lock_guard lock(mutex_);
    frameSource_ = source;
}

MediaFramePtr D3dRenderPane::getCurrentFrame() {
    const std::lock_guard lock(mutex_);
    return currentFrame_;
}

// The texture stays, but draw asks for a current frame as well, so the pane goes blank until the
// source hands out another one.
void D3dRenderPane::clearCurrentFrame() {
    const std::lock_guard lock(mutex_);
    currentFrame_.reset();
}

// Cheap enough to call on every surface frame, because the same device returns at once.
void D3dRenderPane::setDevice(ComPtr<d3d9::IDirect3DDevice9> device) {
    const std::lock_guard lock(mutex_);
    if (device == device_) {
        return;
    }
    // Everything made on the old device goes before the reference to it is replaced. The current
    // frame is kept, and prepare uploads it again because texture_ is now empty.
    releaseTextures();
    frameRenderer_->releaseDeviceResources();
    device_ = std::move(device);
    giveRendererDevice();
}

// Expects the mutex held and device_ already set.
void D3dRenderPane::giveRendererDevice() {
    try {
        frameRenderer_->setDevice(device_);
    } catch (const std::exception& error) {
        logf(kLog, log::Notice, "Frame renderer failed to take the device: %s", error.what());
        frameRenderer_->releaseDeviceResources();
        releaseTextures();
        // An empty device_ is what brings the retry: the next setDevice with the same device no
        // longer finds it equal and runs in full.
        device_.reset();
    }
}

void D3dRenderPane::releaseDeviceResources() {
    const std::lock_guard lock(mutex_);
    releaseTextures();
    frameRenderer_->releaseDeviceResources();
    device_.reset();
}

void D3dRenderPane::releaseTextures() {
    offscreenSurface_.reset();
    texture_.reset();
}

// A requested position takes effect only here, so update works with one fixed rectangle even if
// the host asks for another meanwhile.
void D3dRenderPane::applyRequestedPosition() {
    const std::lock_guard lock(mutex_);
    position_ = requestedPosition_;
}

void D3dRenderPane::update(const Time& t) {
    const std::lock_guard lock(mutex_);
    // The result is not needed. Even without a new upload the renderer has to learn of a changed
    // position.
    prepare(t);
    if (!currentFrame_) {
        return;
    }
    // The renderer keeps what failed stale and tries again at the next frame.
    try {
        frameRenderer_->update({static_cast<int>(currentFrame_->getWidth()),
                                static_cast<int>(currentFrame_->getHeight())},
                               position_);
    } catch (const std::exception& error) {
        logf(kLog, log::Notice, "Frame renderer failed to update: %s", error.what());
    }
}

// Returns false when there is no source, frame or device, or when creating or uploading fails. The
// source is called with the pane's mutex held, so it must not call back into a locking method of
// the pane.
bool D3dRenderPane::prepare(const Time& t) {
    if (frameSource_ == nullptr) {
        return false;
    }
    MediaFramePtr fresh = frameSource_->getFrame(t);
    // A null answer means nothing new is due, and the previous frame stays on show.
    if (fresh) {
        currentFrame_ = fresh;
    }
    // The frame has been stored by now, so one that arrives while there is no device is uploaded
    // once a device comes.
    if (!currentFrame_ || !device_) {
        return false;
    }
    const MediaFrame& frame = *currentFrame_;
    // The format counts as well as the size, since it decides whether an offscreen surface exists
    // and in which layout. After a device change or a failed creation texture_ is empty, which
    // forces a rebuild here.
    const bool sameTexture = texture_ &&
                             frame.getWidth() == static_cast<uint64_t>(textureSize_.width) &&
                             frame.getHeight() == static_cast<uint64_t>(textureSize_.height) &&
                             frame.getFormat() == textureFormat_;
    // An unchanged frame is not uploaded twice. When the textures had to be rebuilt, the code goes
    // on even without a fresh frame, so a paused picture comes back after a device reset.
    if (sameTexture && !fresh) {
        return true;
    }
    if (!sameTexture && !createTextures(frame.getFormat(), static_cast<uint32_t>(frame.getWidth()),
                                        static_cast<uint32_t>(frame.getHeight()))) {
        return false;
    }
    return frame.getFormat() == frameformat::DXVA2 ? uploadDxva() : uploadYuv();
}

// Sets textureSize_ only on success. On failure texture_ is empty, so prepare tries again at the
// next update.
bool D3dRenderPane::createTextures(uint32_t format, uint32_t width, uint32_t height) {
    releaseTextures();
    textureFormat_ = format;
    const std::string size = sizeText(width, height);
    // Hardware frames go straight into the shared texture, when there is one.
    if (format != frameformat::DXVA2 || !sharing_) {
        logf(kLog, log::Debug, "Creating new offscreen surface of size %s", size);
        const win32::HRESULT created = device_->CreateOffscreenPlainSurface(
            width, height, offscreenFormat(format), d3d9::Pool::Default, offscreenSurface_.out(),
            nullptr);
        if (!win32::succeeded(created)) {
            logf(kLog, log::Notice,
                 "Failed to create offscreen surface of size %s, format %u (0x%x)", size, format,
                 hex(created));
            return false;
        }
    }
    // A null handle makes CreateTexture share a new texture and write its handle back. A handle
    // left from the previous texture would ask it to open that one instead.
    sharedHandle_ = nullptr;
    logf(kLog, log::Debug, "Creating new texture of size %s", size);
    // One mip level, in the default pool and as a render target, because StretchRect writes into
    // it later.
    const win32::HRESULT created = device_->CreateTexture(
        width, height, 1, d3d9::usage::kRenderTarget, displayFormat_, d3d9::Pool::Default,
        texture_.out(), sharing_ ? &sharedHandle_ : nullptr);
    if (!win32::succeeded(created)) {
        logf(kLog, log::Notice, "Failed to create texture of size %s, format %u (0x%x)", size,
             static_cast<uint32_t>(displayFormat_), hex(created));
        return false;
    }
    textureSize_ = {static_cast<int>(width), static_cast<int>(height)};
    return true;
}

bool D3dRenderPane::uploadDxva() {
    const MediaFrame& frame = *currentFrame_;
    // The custom data is untyped, so the hint has to confirm an AVFrame before the cast.
    const auto* picture = frame.getCustomDataHint() == MediaFrame::CustomDataHint::AvFrame
                              ? static_cast<const AVFrame*>(frame.getCustomData())
                              : nullptr;
    // FFmpeg keeps the Direct3D 9 surface of a DXVA2 frame in data[3].
    auto* decoded =
        picture != nullptr ? reinterpret_cast<d3d9::IDirect3DSurface9*>(picture->data[3]) : nullptr;
    if (decoded == nullptr) {
        logf(kLog, log::Notice, "AVFrame does not have a surface pointer");
        return false;
    }
    if (!sharing_) {
        return uploadDxvaThroughMemory(decoded);
    }
    // StretchRect works only between surfaces of one device, and the decoded surface belongs to
    // the decoder's device. The copy therefore has to run there, not on device_.
    ComPtr<d3d9::IDirect3DDevice9> decoder;
    if (const win32::HRESULT got = decoded->GetDevice(decoder.out()); !win32::succeeded(got)) {
        logf(kLog, log::Notice, "Failed to get ffmpeg d3d device (0x%x)", hex(got));
        return false;
    }
    // With the handle set, this opens the pane's texture on the decoder's device.
    ComPtr<d3d9::IDirect3DTexture9> opened;
    if (const win32::HRESULT got = decoder->CreateTexture(
            static_cast<uint32_t>(textureSize_.width), static_cast<uint32_t>(textureSize_.height),
            1, d3d9::usage::kRenderTarget, displayFormat_, d3d9::Pool::Default, opened.out(),
            &sharedHandle_);
        !win32::succeeded(got)) {
        logf(kLog, log::Notice, "Failed to create texture for DXVA surface (0x%x)", hex(got));
        return false;
    }
    ComPtr<d3d9::IDirect3DSurface9> level;
    if (const win32::HRESULT got = opened->GetSurfaceLevel(0, level.out());
        !win32::succeeded(got)) {
        logf(kLog, log::Notice, "Failed to get DXVA texture surface level (0x%x)", hex(got));
        return false;
    }
    // Only the uncropped part is taken, and the null destination spreads it over the whole
    // texture.
    const d3d9::Rect source = cropRectangle(frame);
    if (const win32::HRESULT copied =
            decoder->StretchRect(decoded, &source, level.get(), nullptr, d3d9::TextureFilter::None);
        !win32::succeeded(copied)) {
        logf(kLog, log::Notice, "Failed to copy DXVA video frame to texture (0x%x)", hex(copied));
        return false;
    }
    return true;
}

// Without a shared texture the decoded NV12 picture is read back through a lock and
// goes the way of software frames.
bool D3dRenderPane::uploadDxvaThroughMemory(d3d9::IDirect3DSurface9* decoded) {
    logf(kLog, log::Debug, "Copying frame data to surface");
    {
        // If the second lock throws, the first is released by its destructor on the way out.
        const SurfaceLock from(decoded, d3d9::lock::kReadOnly);
        const SurfaceLock to(offscreenSurface_.get(), 0);
        const int width = textureSize_.width;
        const int height = textureSize_.height;
        // The luma plane: one byte a pixel. The two pitches may differ, so the rows are copied one
        // by one.
        av_image_copy_plane(to.bits(), to.pitch(), from.bits(), from.pitch(), width, height);
        // Chroma follows the luma rows at pitch * height, each side with its own pitch. With pitch
        // 2048 and height 1088 that is byte 2228224. U and V are interleaved, so a row is again
        // width bytes, and there are half as many rows, rounded up: 544 here.
        av_image_copy_plane(to.bits() + static_cast<ptrdiff_t>(to.pitch()) * height, to.pitch(),
                            from.bits() + static_cast<ptrdiff_t>(from.pitch()) * height,
                            from.pitch(), width, (height + 1) / 2);
    }
    // Both locks have ended with the block above, which has to come first, as a locked surface
    // cannot be the source of StretchRect.
    const d3d9::Rect source = cropRectangle(*currentFrame_);
    return copyToTexture(&source);
}

bool D3dRenderPane::uploadYuv() {
    logf(kLog, log::Debug, "Copying frame data to surface");
    const MediaFrame& frame = *currentFrame_;
    {
        // Every plane is rewritten, so what the surface held before need not be kept.
        const SurfaceLock lock(offscreenSurface_.get(), d3d9::lock::kDiscard);
        const int p = lock.pitch();
        const int w = textureSize_.width;
        const int h = textureSize_.height;
        uint8_t* bits = lock.bits();
        switch (frame.getFormat()) {
            case frameformat::I420: {
                // YV12: Y, then V, then U, the chroma planes at half the pitch.
                const ptrdiff_t luma = static_cast<ptrdiff_t>(p) * h;
                copyPlane(frame, 0, bits, p, w, h);
                // I420 frames hold U in plane 1 and V in plane 2, while YV12 stores V first, hence
                // the swapped indices.
                copyPlane(frame, 2, bits + luma, p / 2, w / 2, h / 2);
                copyPlane(frame, 1, bits + luma + luma / 4, p / 2, w / 2, h / 2);
                break;
            }
            case frameformat::YUYV:
                // Packed 4:2:2 takes two bytes a pixel, so a row 640 pixels wide is 1280 bytes.
                copyPlane(frame, 0, bits, p, 2 * w, h);
                break;
            default:
                return false;
        }
    }
    return copyToTexture(nullptr);
}

// Shared last step of the paths through memory. StretchRect also converts the YUV surface to the
// display format, so no shader has to do it.
bool D3dRenderPane::copyToTexture(const d3d9::Rect* source) {
    ComPtr<d3d9::IDirect3DSurface9> level;
    if (const win32::HRESULT got = texture_->GetSurfaceLevel(0, level.out());
        !win32::succeeded(got)) {
        logf(kLog, log::Notice, "Failed to get level 0 surface for video texture (0x%x)", hex(got));
        return false;
    }
    if (const win32::HRESULT copied = device_->StretchRect(
            offscreenSurface_.get(), source, level.get(), nullptr, d3d9::TextureFilter::None);
        !win32::succeeded(copied)) {
        logf(kLog, log::Notice, "Failed to copy video frame to texture (0x%x)", hex(copied));
        return false;
    }
    return true;
}

// Must run between BeginScene and EndScene of the device that the texture was made on.
void D3dRenderPane::draw() {
    const std::lock_guard lock(mutex_);
    if (!enabled_) {
        return;
    }
    // Both are needed: the texture may be missing after a failed creation, and the frame after
    // clearCurrentFrame.
    if (currentFrame_ && texture_) {
        logf(kLog, log::Spam, "Drawing frame %s (%d, %d, %d, %d)",
             currentFrame_->getSampleInfo().time.toString(), position_.left, position_.top,
             position_.right, position_.bottom);
        frameRenderer_->draw(texture_);
    } else {
        logf(kLog, log::Debug, "No current frame, leaving blank");
    }
}

void D3dRenderPane::setRequestedPosition(const BasicRectangle<int>& position) {
    const std::lock_guard lock(mutex_);
    requestedPosition_ = position;
}

BasicRectangle<int> D3dRenderPane::getRequestedPosition() {
    const std::lock_guard lock(mutex_);
    return requestedPosition_;
}

BasicRectangle<int> D3dRenderPane::getPosition() {
    const std::lock_guard lock(mutex_);
    return position_;
}

// The mode is kept here as well as in the renderer, so that setFrameRenderer can pass it to a
// replacement.
void D3dRenderPane::setFillMode(fillmode::FillMode mode) {
    const std::lock_guard lock(mutex_);
    fillMode_ = mode;
    frameRenderer_->setFillMode(mode);
}

fillmode::FillMode D3dRenderPane::getFillMode() {
    const std::lock_guard lock(mutex_);
    return fillMode_;
}

// Held by the renderer alone, so a newly installed renderer brings its own view port.
void D3dRenderPane::setViewPort(const BasicRectangle<double>& viewPort) {
    const std::lock_guard lock(mutex_);
    frameRenderer_->setViewPort(viewPort);
}

BasicRectangle<double> D3dRenderPane::getViewPort() {
    const std::lock_guard lock(mutex_);
    return frameRenderer_->getViewPort();
}

BasicRectangle<int> D3dRenderPane::getVideoPosition() {
    const std::lock_guard lock(mutex_);
    return frameRenderer_->getVideoPosition();
}

void D3dRenderPane::clearViewPort() {
    const std::lock_guard lock(mutex_);
    frameRenderer_->setViewPort({0.0, 0.0, 1.0, 1.0});
}

// Checked only in draw. A disabled pane still pulls and uploads frames, so it shows the current
// picture as soon as it is enabled.
void D3dRenderPane::enable(bool enabled) {
    const std::lock_guard lock(mutex_);
    enabled_ = enabled;
}

bool D3dRenderPane::isEnabled() {
    const std::lock_guard lock(mutex_);
    return enabled_;
}

void D3dRenderPane::setFrameRenderer(std::shared_ptr<D3dFrameRenderer> renderer) {
    // Refusing null keeps frameRenderer_ set from the constructor on, which lets the other methods
    // use it unchecked.
    if (!renderer) {
        throw std::invalid_argument("Null frame renderer");
    }
    const std::lock_guard lock(mutex_);
    // The old renderer may live on in the caller's hands, so it must let go of the device here and
    // not rely on its destruction.
    frameRenderer_->releaseDeviceResources();
    frameRenderer_ = std::move(renderer);
    frameRenderer_->setFillMode(fillMode_);
    // Without a device nothing is lost: the next setDevice gives it to the renderer installed by
    // then.
    if (device_) {
        giveRendererDevice();
    }
}

// The mutex is not recursive, so work that calls a locking method of the pane would deadlock.
void D3dRenderPane::runLocked(const std::function<void()>& work) {
    const std::lock_guard lock(mutex_);
    work();
}

}  // namespace quorvel
