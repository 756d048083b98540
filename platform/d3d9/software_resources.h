#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/d3d9/direct3d9.h"
#include "platform/d3d9/pixel_storage.h"
#include "platform/d3d9/ref_counted.h"

namespace quorvel::d3d9 {

// The resources of the software device. Each holds a reference to the device that
// made it, so a device outlives its resources; the device's bindings (render
// target, texture, stream source, indices) hold only the memory, so binding never
// makes a reference cycle.

// A surface on its own (render target, offscreen plain surface) counts its own
// references and holds its device. A texture's level is part of its texture, as in
// Direct3D: its references are the texture's, so handing it out allocates nothing.
class SoftwareSurface final : public IDirect3DSurface9 {
public:
    SoftwareSurface(IDirect3DDevice9* device, std::shared_ptr<PixelStorage> storage,
                    SurfaceDesc desc, bool lockable);
    // A level of `texture`, which holds the device and outlives the level.
    SoftwareSurface(IDirect3DDevice9* device, win32::Unknown& texture,
                    std::shared_ptr<PixelStorage> storage, SurfaceDesc desc);
    virtual ~SoftwareSurface();
    SoftwareSurface(const SoftwareSurface&) = delete;
    SoftwareSurface& operator=(const SoftwareSurface&) = delete;

    uint32_t AddRef() override;
    uint32_t Release() override;
    win32::HRESULT GetDesc(SurfaceDesc* desc) override;
    win32::HRESULT LockRect(LockedRect* locked, const Rect* rect, uint32_t flags) override;
    win32::HRESULT UnlockRect() override;
    win32::HRESULT GetDevice(IDirect3DDevice9** device) override;

    const std::shared_ptr<PixelStorage>& storage() const { return storage_; }
    IDirect3DDevice9* device() const { return device_; }

private:
    IDirect3DDevice9* device_;
    // Null for a surface on its own.
    win32::Unknown* texture_ = nullptr;
    std::atomic<uint32_t> count_{1};
    std::shared_ptr<PixelStorage> storage_;
    SurfaceDesc desc_;
    bool lockable_;
};

// The levels of one texture; textures opened through a shared handle hold the same.
struct TextureLevels {
    std::vector<std::shared_ptr<PixelStorage>> levels;
    uint32_t usage = 0;
    Format format = Format::Unknown;
};

class SoftwareTexture final : public RefCounted<IDirect3DTexture9> {
public:
    SoftwareTexture(IDirect3DDevice9* device, std::shared_ptr<TextureLevels> levels);
    ~SoftwareTexture() override;

    uint32_t GetLevelCount() override;
    win32::HRESULT GetLevelDesc(uint32_t level, SurfaceDesc* desc) override;
    win32::HRESULT GetSurfaceLevel(uint32_t level, IDirect3DSurface9** surface) override;
    win32::HRESULT LockRect(uint32_t level, LockedRect* locked, const Rect* rect,
                            uint32_t flags) override;
    win32::HRESULT UnlockRect(uint32_t level) override;
    win32::HRESULT GetDevice(IDirect3DDevice9** device) override;

    const std::shared_ptr<TextureLevels>& levels() const { return levels_; }

private:
    SurfaceDesc levelDesc(uint32_t level) const;

    IDirect3DDevice9* device_;
    std::shared_ptr<TextureLevels> levels_;
    std::vector<std::unique_ptr<SoftwareSurface>> levelSurfaces_;
};

using BufferBytes = std::vector<uint8_t>;

class SoftwareVertexBuffer final : public RefCounted<IDirect3DVertexBuffer9> {
public:
    SoftwareVertexBuffer(IDirect3DDevice9* device, VertexBufferDesc desc);
    ~SoftwareVertexBuffer() override;

    win32::HRESULT Lock(uint32_t offset, uint32_t size, void** data, uint32_t flags) override;
    win32::HRESULT Unlock() override;
    win32::HRESULT GetDesc(VertexBufferDesc* desc) override;

    const std::shared_ptr<BufferBytes>& bytes() const { return bytes_; }

private:
    IDirect3DDevice9* device_;
    VertexBufferDesc desc_;
    std::shared_ptr<BufferBytes> bytes_;
    bool locked_ = false;
};

class SoftwareIndexBuffer final : public RefCounted<IDirect3DIndexBuffer9> {
public:
    SoftwareIndexBuffer(IDirect3DDevice9* device, uint32_t length);
    ~SoftwareIndexBuffer() override;

    win32::HRESULT Lock(uint32_t offset, uint32_t size, void** data, uint32_t flags) override;
    win32::HRESULT Unlock() override;

    const std::shared_ptr<BufferBytes>& bytes() const { return bytes_; }

private:
    IDirect3DDevice9* device_;
    std::shared_ptr<BufferBytes> bytes_;
    bool locked_ = false;
};

// Locks [offset, offset + size) of a buffer (size 0: to its end).
win32::HRESULT lockBuffer(BufferBytes& bytes, bool& locked, uint32_t offset, uint32_t size,
                          void** data);

}  // namespace quorvel::d3d9
