#pragma once

#include <cstdint>

#include "platform/d3d9/direct3d9_types.h"
#include "platform/win32/com_types.h"

// The part of Direct3D 9 and 9Ex that the engine calls: adapters and devices, render
// targets, offscreen surfaces, textures, vertex and index buffers, the fixed-function
// states of textured drawing, and Present. Written from what the decoder and the
// presentation expect; the field and flag names are ours. Every object is reference
// counted: a created or returned object carries one reference the caller releases.
namespace quorvel::d3d9 {

enum class DeviceType : uint32_t { Hal = 1 };
enum class SwapEffect : uint32_t { Discard = 1 };

struct DisplayModeEx {
    // The caller fills in the size of the record, as the service expects.
    uint32_t size = sizeof(DisplayModeEx);
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t refreshRate = 0;
    uint32_t format = 0;
};

struct DeviceBehaviour {
    bool mixedVertexProcessing = false;
    bool hardwareVertexProcessing = false;
    // Several threads may call the device (the decoder and the presentation side).
    bool multithreaded = false;
    // The device leaves the caller's floating-point precision alone.
    bool fpuPreserve = false;
};

struct PresentParameters {
    uint32_t backBufferWidth = 0;
    uint32_t backBufferHeight = 0;
    Format backBufferFormat = Format::Unknown;
    uint32_t backBufferCount = 0;
    uint32_t multiSampleType = 0;
    uint32_t multiSampleQuality = 0;
    SwapEffect swapEffect = SwapEffect::Discard;
    win32::HWND deviceWindow = nullptr;
    bool windowed = false;
    bool autoDepthStencil = false;
    // The device presents video.
    bool videoFlag = false;
    uint32_t fullScreenRefreshRate = 0;
    // Present waits for no vertical retrace.
    bool presentImmediately = false;
};

class IDirect3DDevice9;

class IDirect3DSurface9 : public win32::Unknown {
public:
    virtual win32::HRESULT GetDesc(SurfaceDesc* desc) = 0;
    // `rect` null locks the whole surface. One lock at a time; UnlockRect ends it.
    virtual win32::HRESULT LockRect(LockedRect* locked, const Rect* rect, uint32_t flags) = 0;
    virtual win32::HRESULT UnlockRect() = 0;
    virtual win32::HRESULT GetDevice(IDirect3DDevice9** device) = 0;

protected:
    ~IDirect3DSurface9() = default;
};

class IDirect3DTexture9 : public win32::Unknown {
public:
    virtual uint32_t GetLevelCount() = 0;
    virtual win32::HRESULT GetLevelDesc(uint32_t level, SurfaceDesc* desc) = 0;
    virtual win32::HRESULT GetSurfaceLevel(uint32_t level, IDirect3DSurface9** surface) = 0;
    virtual win32::HRESULT LockRect(uint32_t level, LockedRect* locked, const Rect* rect,
                                    uint32_t flags) = 0;
    virtual win32::HRESULT UnlockRect(uint32_t level) = 0;
    virtual win32::HRESULT GetDevice(IDirect3DDevice9** device) = 0;

protected:
    ~IDirect3DTexture9() = default;
};

class IDirect3DVertexBuffer9 : public win32::Unknown {
public:
    virtual win32::HRESULT Lock(uint32_t offset, uint32_t size, void** data, uint32_t flags) = 0;
    virtual win32::HRESULT Unlock() = 0;
    virtual win32::HRESULT GetDesc(VertexBufferDesc* desc) = 0;

protected:
    ~IDirect3DVertexBuffer9() = default;
};

class IDirect3DIndexBuffer9 : public win32::Unknown {
public:
    virtual win32::HRESULT Lock(uint32_t offset, uint32_t size, void** data, uint32_t flags) = 0;
    virtual win32::HRESULT Unlock() = 0;

protected:
    ~IDirect3DIndexBuffer9() = default;
};

class IDirect3DDevice9 : public win32::Unknown {
public:
    virtual win32::HRESULT SetRenderState(RenderState state, uint32_t value) = 0;
    virtual win32::HRESULT SetSamplerState(uint32_t sampler, SamplerState state,
                                           uint32_t value) = 0;

    // `sharedHandle` must be null: render targets are not shared.
    virtual win32::HRESULT CreateRenderTarget(uint32_t width, uint32_t height, Format format,
                                              uint32_t multiSampleType, uint32_t quality,
                                              bool lockable, IDirect3DSurface9** surface,
                                              win32::HANDLE* sharedHandle) = 0;
    virtual win32::HRESULT SetRenderTarget(uint32_t index, IDirect3DSurface9* surface) = 0;
    virtual win32::HRESULT GetRenderTarget(uint32_t index, IDirect3DSurface9** surface) = 0;
    virtual win32::HRESULT CreateOffscreenPlainSurface(uint32_t width, uint32_t height,
                                                       Format format, Pool pool,
                                                       IDirect3DSurface9** surface,
                                                       win32::HANDLE* sharedHandle) = 0;
    // With `sharedHandle` non-null the texture is shareable (9Ex devices only): a null
    // `*sharedHandle` makes a new texture and answers its handle; a non-null one opens
    // the texture of that handle on this device (the size and format must match).
    virtual win32::HRESULT CreateTexture(uint32_t width, uint32_t height, uint32_t levels,
                                         uint32_t usage, Format format, Pool pool,
                                         IDirect3DTexture9** texture,
                                         win32::HANDLE* sharedHandle) = 0;
    virtual win32::HRESULT CreateVertexBuffer(uint32_t length, uint32_t usage, uint32_t fvf,
                                              Pool pool, IDirect3DVertexBuffer9** buffer,
                                              win32::HANDLE* sharedHandle) = 0;
    virtual win32::HRESULT CreateIndexBuffer(uint32_t length, uint32_t usage, Format format,
                                             Pool pool, IDirect3DIndexBuffer9** buffer,
                                             win32::HANDLE* sharedHandle) = 0;

    // Copies and scales `sourceRect` of `source` into `destRect` of `dest` (null: the
    // whole surface), converting YV12, YUY2 and NV12 to RGB (BT.601, limited range).
    virtual win32::HRESULT StretchRect(IDirect3DSurface9* source, const Rect* sourceRect,
                                       IDirect3DSurface9* dest, const Rect* destRect,
                                       TextureFilter filter) = 0;

    virtual win32::HRESULT GetViewport(Viewport* viewport) = 0;
    virtual win32::HRESULT SetViewport(const Viewport* viewport) = 0;
    virtual win32::HRESULT SetTransform(TransformState state, const Matrix* matrix) = 0;
    virtual win32::HRESULT Clear(uint32_t count, const Rect* rects, uint32_t flags, uint32_t colour,
                                 float z, uint32_t stencil) = 0;
    virtual win32::HRESULT BeginScene() = 0;
    virtual win32::HRESULT EndScene() = 0;
    // Answers kDeviceLost when the device was lost; it must then be made anew.
    virtual win32::HRESULT Present(const Rect* sourceRect, const Rect* destRect,
                                   win32::HWND destWindow, const void* dirtyRegion) = 0;

    virtual win32::HRESULT SetStreamSource(uint32_t stream, IDirect3DVertexBuffer9* buffer,
                                           uint32_t offset, uint32_t stride) = 0;
    virtual win32::HRESULT SetIndices(IDirect3DIndexBuffer9* buffer) = 0;
    virtual win32::HRESULT SetFVF(uint32_t fvf) = 0;
    virtual win32::HRESULT SetTexture(uint32_t stage, IDirect3DTexture9* texture) = 0;
    virtual win32::HRESULT DrawPrimitive(PrimitiveType type, uint32_t startVertex,
                                         uint32_t primitiveCount) = 0;
    virtual win32::HRESULT DrawIndexedPrimitive(PrimitiveType type, int32_t baseVertexIndex,
                                                uint32_t minVertexIndex, uint32_t vertexCount,
                                                uint32_t startIndex, uint32_t primitiveCount) = 0;

protected:
    ~IDirect3DDevice9() = default;
};

class IDirect3D9 : public win32::Unknown {
public:
    virtual uint32_t GetAdapterCount() = 0;
    virtual win32::HRESULT GetAdapterIdentifier(uint32_t adapter, uint32_t flags,
                                                AdapterIdentifier* identifier) = 0;
    virtual win32::HRESULT GetAdapterDisplayMode(uint32_t adapter, DisplayMode* mode) = 0;
    // A plain device: it cannot share textures.
    virtual win32::HRESULT CreateDevice(uint32_t adapter, DeviceType type, win32::HWND focus,
                                        const DeviceBehaviour& behaviour,
                                        PresentParameters* parameters,
                                        IDirect3DDevice9** device) = 0;

protected:
    ~IDirect3D9() = default;
};

class IDirect3D9Ex : public IDirect3D9 {
public:
    // `rotation` may be null when the caller does not ask for it.
    virtual win32::HRESULT GetAdapterDisplayModeEx(uint32_t adapter, DisplayModeEx* mode,
                                                   uint32_t* rotation) = 0;
    // On success `*device` holds a reference the caller releases. The device shares
    // textures with other 9Ex devices through shared handles.
    virtual win32::HRESULT CreateDeviceEx(uint32_t adapter, DeviceType type, win32::HWND focus,
                                          const DeviceBehaviour& behaviour,
                                          PresentParameters* parameters,
                                          DisplayModeEx* fullScreenMode,
                                          IDirect3DDevice9** device) = 0;

protected:
    ~IDirect3D9Ex() = default;
};

}  // namespace quorvel::d3d9
