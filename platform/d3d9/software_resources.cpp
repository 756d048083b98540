/*
 * Hands out locked memory, descriptions and device references for surfaces, textures, and vertex
 * and index buffers. Surface and texture locks both end in lockStorage, whose lock flag sits in
 * the PixelStorage, so a texture level and its surface share one lock; buffers go through
 * lockBuffer with a flag of their own. Memory that is locked must be unlocked before it can be
 * locked again. A texture passes itself to its level surfaces, which forward their reference calls
 * to it and rely on its hold on the device.
 */
#include "platform/d3d9/software_resources.h"

#include <utility>

#include "platform/d3d9/deferred_yuv.h"
#include "platform/d3d9/direct3d_testing.h"
#include "platform/d3d9/stretch_copy.h"

namespace quorvel::d3d9 {

namespace {

// Bytes from one pixel to the next within a row, which lockStorage needs to find a rectangle's
// first byte. YUY2 packs two pixels into four bytes, hence 2. The planar formats fall to 1, but
// lockStorage refuses them a rectangle, so no offset is worked out for them.
uint32_t bytesPerPixel(Format format) {
    switch (format) {
        case Format::X8R8G8B8:
        case Format::A8R8G8B8:
            return 4;
        case Format::Yuy2:
            return 2;
        default:
            return 1;
    }
}

win32::HRESULT lockStorage(PixelStorage& storage, LockedRect* locked, const Rect* rect,
                           uint32_t flags) {
    // A failure from the testing hook is answered before the storage is touched, so it leaves
    // nothing locked and there is nothing to unlock.
    if (const win32::HRESULT failure = testing::takeFailure(testing::Call::LockRect);
        !win32::succeeded(failure)) {
        return failure;
    }
    // Planar formats lock whole: their chroma planes follow the luma rows.
    if (locked == nullptr || storage.locked ||
        (rect != nullptr && (!rectInside(*rect, storage.width, storage.height) ||
                             storage.format == Format::Yv12 || storage.format == Format::Nv12))) {
        return kInvalidCall;
    }
    size_t offset = 0;
    if (rect != nullptr) {
        // With a pitch of 256, a YUY2 rectangle at left 10, top 2 starts at byte 2 * 256 + 10 * 2
        // = 532.
        offset = static_cast<size_t>(rect->top) * storage.pitch +
                 static_cast<size_t>(rect->left) * bytesPerPixel(storage.format);
    }
    // The order matters: deferred pixels are settled first, a write is prepared next, and data()
    // is read last, so the caller gets the address that holds after both steps.
    settleDeferred(storage);
    // What a lock reads must be there; what a writing lock changes must not reach a
    // frozen view of these pixels. Discarding a whole lock promises to rewrite it all.
    if ((flags & lock::kReadOnly) == 0) {
        storage.prepareWrite(rect == nullptr && (flags & lock::kDiscard) != 0);
    }
    storage.locked = true;
    locked->pitch = storage.pitch;
    locked->bits = storage.data() + offset;
    return win32::kOk;
}

win32::HRESULT unlockStorage(PixelStorage& storage) {
    if (!storage.locked) {
        return kInvalidCall;
    }
    storage.locked = false;
    return win32::kOk;
}

// The reference is taken on the caller's behalf, so whoever receives the device must release it.
win32::HRESULT giveDevice(IDirect3DDevice9* device, IDirect3DDevice9** out) {
    if (out == nullptr) {
        return kInvalidCall;
    }
    device->AddRef();
    *out = device;
    return win32::kOk;
}

}  // namespace

win32::HRESULT lockBuffer(BufferBytes& bytes, bool& locked, uint32_t offset, uint32_t size,
                          void** data) {
    // The sum is made in 64 bits so that it cannot wrap: offset 0xfffffff0 with size 0x20 gives
    // 0x100000010 and is refused, where 32 bits would give 0x10 and pass.
    const uint64_t end = size == 0 ? bytes.size() : uint64_t{offset} + size;
    // The last test matters for size 0, where the end is the buffer's own size and an offset
    // beyond it must still be refused. A refusal leaves the flag as it was, so an earlier lock
    // stays valid.
    if (data == nullptr || locked || end > bytes.size() || offset > end) {
        return kInvalidCall;
    }
    locked = true;
    *data = bytes.data() + offset;
    return win32::kOk;
}

SoftwareSurface::SoftwareSurface(IDirect3DDevice9* device, std::shared_ptr<PixelStorage> storage,
                                 SurfaceDesc desc, bool lockable)
    : device_(device), storage_(std::move(storage)), desc_(desc), lockable_(lockable) {
    // The count starts at 1, which is the creator's reference; the destructor undoes both this
    // increment and the device reference.
    liveObjectCounter().fetch_add(1);
    device_->AddRef();
}

// A level takes no device reference and is not added to the live count, since its texture already
// holds the device. A set texture_ is what tells the other methods to leave count_ alone.
SoftwareSurface::SoftwareSurface(IDirect3DDevice9* device, win32::Unknown& texture,
                                 std::shared_ptr<PixelStorage> storage, SurfaceDesc desc)
    : device_(device),
      texture_(&texture),
      storage_(std::move(storage)),
      desc_(desc),
      lockable_(true) {}

SoftwareSurface::~SoftwareSurface() {
    if (texture_ == nullptr) {
        device_->Release();
        liveObjectCounter().fetch_sub(1);
    }
}

uint32_t SoftwareSurface::AddRef() {
    return texture_ != nullptr ? texture_->AddRef() : count_.fetch_add(1) + 1;
}

uint32_t SoftwareSurface::Release() {
    if (texture_ != nullptr) {
        return texture_->Release();
    }
    // fetch_sub answers the value before the subtraction, so exactly one caller sees 0 and
    // deletes. The result is kept in a local because no member may be read after the delete.
    const uint32_t left = count_.fetch_sub(1) - 1;
    if (left == 0) {
        delete this;
    }
    return left;
}

win32::HRESULT SoftwareSurface::GetDesc(SurfaceDesc* desc) {
    if (desc == nullptr) {
        return kInvalidCall;
    }
    *desc = desc_;
    return win32::kOk;
}

win32::HRESULT SoftwareSurface::LockRect(LockedRect* locked, const Rect* rect, uint32_t flags) {
    return lockable_ ? lockStorage(*storage_, locked, rect, flags) : kInvalidCall;
}

win32::HRESULT SoftwareSurface::UnlockRect() {
    return unlockStorage(*storage_);
}

win32::HRESULT SoftwareSurface::GetDevice(IDirect3DDevice9** device) {
    return giveDevice(device_, device);
}

SoftwareTexture::SoftwareTexture(IDirect3DDevice9* device, std::shared_ptr<TextureLevels> levels)
    : device_(device), levels_(std::move(levels)) {
    device_->AddRef();
    for (uint32_t level = 0; level < levels_->levels.size(); ++level) {
        // levelDesc reads levels_, which the initialiser list has already filled. The surface
        // shares the level's storage, so pixels written through either one are the same memory.
        levelSurfaces_.push_back(std::make_unique<SoftwareSurface>(
            device_, *this, levels_->levels[level], levelDesc(level)));
    }
}

SoftwareTexture::~SoftwareTexture() {
    // The level surfaces keep a bare device pointer, so they go before the reference that keeps
    // the device alive.
    levelSurfaces_.clear();
    device_->Release();
}

uint32_t SoftwareTexture::GetLevelCount() {
    return static_cast<uint32_t>(levels_->levels.size());
}

SurfaceDesc SoftwareTexture::levelDesc(uint32_t level) const {
    const PixelStorage& storage = *levels_->levels[level];
    SurfaceDesc desc;
    desc.format = levels_->format;
    desc.type = ResourceType::Surface;
    desc.usage = levels_->usage;
    desc.pool = Pool::Default;
    desc.width = storage.width;
    desc.height = storage.height;
    return desc;
}

win32::HRESULT SoftwareTexture::GetLevelDesc(uint32_t level, SurfaceDesc* desc) {
    if (desc == nullptr || level >= levels_->levels.size()) {
        return kInvalidCall;
    }
    *desc = levelDesc(level);
    return win32::kOk;
}

win32::HRESULT SoftwareTexture::GetSurfaceLevel(uint32_t level, IDirect3DSurface9** surface) {
    if (surface == nullptr || level >= levels_->levels.size()) {
        return kInvalidCall;
    }
    // This reference lands on the texture, so a caller holding only the surface keeps the whole
    // texture alive. Asking twice for one level gives the same pointer and two references to
    // release.
    levelSurfaces_[level]->AddRef();
    *surface = levelSurfaces_[level].get();
    return win32::kOk;
}

win32::HRESULT SoftwareTexture::LockRect(uint32_t level, LockedRect* locked, const Rect* rect,
                                         uint32_t flags) {
    if (level >= levels_->levels.size()) {
        return kInvalidCall;
    }
    return lockStorage(*levels_->levels[level], locked, rect, flags);
}

win32::HRESULT SoftwareTexture::UnlockRect(uint32_t level) {
    if (level >= levels_->levels.size()) {
        return kInvalidCall;
    }
    return unlockStorage(*levels_->levels[level]);
}

win32::HRESULT SoftwareTexture::GetDevice(IDirect3DDevice9** device) {
    return giveDevice(device_, device);
}

// The bytes start at zero and are sized once here; no method of this class resizes them, so a
// locked pointer stays good while the bytes are held.
SoftwareVertexBuffer::SoftwareVertexBuffer(IDirect3DDevice9* device, VertexBufferDesc desc)
    : device_(device), desc_(desc), bytes_(std::make_shared<BufferBytes>(desc.size, 0)) {
    device_->AddRef();
}

SoftwareVertexBuffer::~SoftwareVertexBuffer() {
    device_->Release();
}

win32::HRESULT SoftwareVertexBuffer::Lock(uint32_t offset, uint32_t size, void** data,
                                          uint32_t flags) {
    return lockBuffer(*bytes_, locked_, offset, size, data);
}

win32::HRESULT SoftwareVertexBuffer::Unlock() {
    // An unlock without a lock is refused, and the flag cleared here is the one lockBuffer set.
    if (!locked_) {
        return kInvalidCall;
    }
    locked_ = false;
    return win32::kOk;
}

win32::HRESULT SoftwareVertexBuffer::GetDesc(VertexBufferDesc* desc) {
    if (desc == nullptr) {
        return kInvalidCall;
    }
    *desc = desc_;
    return win32::kOk;
}

SoftwareIndexBuffer::SoftwareIndexBuffer(IDirect3DDevice9* device, uint32_t length)
    : device_(device), bytes_(std::make_shared<BufferBytes>(length, 0)) {
    device_->AddRef();
}

SoftwareIndexBuffer::~SoftwareIndexBuffer() {
    device_->Release();
}

win32::HRESULT SoftwareIndexBuffer::Lock(uint32_t offset, uint32_t size, void** data,
                                         uint32_t flags) {
    return lockBuffer(*bytes_, locked_, offset, size, data);
}

win32::HRESULT SoftwareIndexBuffer::Unlock() {
    if (!locked_) {
        return kInvalidCall;
    }
    locked_ = false;
    return win32::kOk;
}

}  // namespace quorvel::d3d9
