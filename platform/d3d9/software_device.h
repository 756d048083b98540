#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/d3d9/direct3d9.h"
#include "platform/d3d9/rasteriser.h"
#include "platform/d3d9/ref_counted.h"
#include "platform/d3d9/software_resources.h"

namespace quorvel::d3d9 {

// A Direct3D 9 device that draws into memory. Every call takes the device's own
// mutex, so one device may be used from several threads and devices on different
// threads never meet; a texture opened on two devices through its shared handle
// is the one place their memory is common. A device made by CreateDeviceEx
// (`sharing`) can share textures; one made by CreateDevice cannot.
class SoftwareDevice final : public RefCounted<IDirect3DDevice9> {
public:
    SoftwareDevice(uint32_t backBufferWidth, uint32_t backBufferHeight, bool sharing);

    win32::HRESULT SetRenderState(RenderState state, uint32_t value) override;
    win32::HRESULT SetSamplerState(uint32_t sampler, SamplerState state, uint32_t value) override;
    win32::HRESULT CreateRenderTarget(uint32_t width, uint32_t height, Format format,
                                      uint32_t multiSampleType, uint32_t quality, bool lockable,
                                      IDirect3DSurface9** surface,
                                      win32::HANDLE* sharedHandle) override;
    win32::HRESULT SetRenderTarget(uint32_t index, IDirect3DSurface9* surface) override;
    win32::HRESULT GetRenderTarget(uint32_t index, IDirect3DSurface9** surface) override;
    win32::HRESULT CreateOffscreenPlainSurface(uint32_t width, uint32_t height, Format format,
                                               Pool pool, IDirect3DSurface9** surface,
                                               win32::HANDLE* sharedHandle) override;
    win32::HRESULT CreateTexture(uint32_t width, uint32_t height, uint32_t levels, uint32_t usage,
                                 Format format, Pool pool, IDirect3DTexture9** texture,
                                 win32::HANDLE* sharedHandle) override;
    win32::HRESULT CreateVertexBuffer(uint32_t length, uint32_t usage, uint32_t fvf, Pool pool,
                                      IDirect3DVertexBuffer9** buffer,
                                      win32::HANDLE* sharedHandle) override;
    win32::HRESULT CreateIndexBuffer(uint32_t length, uint32_t usage, Format format, Pool pool,
                                     IDirect3DIndexBuffer9** buffer,
                                     win32::HANDLE* sharedHandle) override;
    win32::HRESULT StretchRect(IDirect3DSurface9* source, const Rect* sourceRect,
                               IDirect3DSurface9* dest, const Rect* destRect,
                               TextureFilter filter) override;
    win32::HRESULT GetViewport(Viewport* viewport) override;
    win32::HRESULT SetViewport(const Viewport* viewport) override;
    win32::HRESULT SetTransform(TransformState state, const Matrix* matrix) override;
    win32::HRESULT Clear(uint32_t count, const Rect* rects, uint32_t flags, uint32_t colour,
                         float z, uint32_t stencil) override;
    win32::HRESULT BeginScene() override;
    win32::HRESULT EndScene() override;
    win32::HRESULT Present(const Rect* sourceRect, const Rect* destRect, win32::HWND destWindow,
                           const void* dirtyRegion) override;
    win32::HRESULT SetStreamSource(uint32_t stream, IDirect3DVertexBuffer9* buffer, uint32_t offset,
                                   uint32_t stride) override;
    win32::HRESULT SetIndices(IDirect3DIndexBuffer9* buffer) override;
    win32::HRESULT SetFVF(uint32_t fvf) override;
    win32::HRESULT SetTexture(uint32_t stage, IDirect3DTexture9* texture) override;
    win32::HRESULT DrawPrimitive(PrimitiveType type, uint32_t startVertex,
                                 uint32_t primitiveCount) override;
    win32::HRESULT DrawIndexedPrimitive(PrimitiveType type, int32_t baseVertexIndex,
                                        uint32_t minVertexIndex, uint32_t vertexCount,
                                        uint32_t startIndex, uint32_t primitiveCount) override;

private:
    // Draws `primitiveCount` triangles of `type`; indexOf(n) is the vertex number of
    // the primitive's n-th vertex, or -1 past the index data. Called under the mutex.
    template <class IndexOf>
    win32::HRESULT drawTriangles(PrimitiveType type, uint32_t primitiveCount, IndexOf indexOf);
    // A strip of two triangles from a texture holding a deferred YUV copy, drawn
    // straight from the YUV picture when it allows; false when it must be rasterised.
    template <class IndexOf>
    bool drawsDeferredQuad(const RasterSettings& settings, const PixelStorage& texture,
                           IndexOf indexOf);
    bool fetchVertex(int64_t index, TexturedVertex& vertex) const;
    RasterSettings rasterSettings() const;
    Viewport wholeTarget() const;

    std::mutex mutex_;
    const bool sharing_;
    std::shared_ptr<PixelStorage> renderTarget_;
    SurfaceDesc renderTargetDesc_;
    Viewport viewport_;
    Matrix world_;
    Matrix view_;
    Matrix projection_;
    Cull cull_ = Cull::CounterClockwise;
    bool alphaBlend_ = false;
    Blend sourceBlend_ = Blend::One;
    Blend destBlend_ = Blend::Zero;
    SamplerSettings sampler_;
    std::shared_ptr<TextureLevels> texture_;
    std::shared_ptr<BufferBytes> stream_;
    uint32_t streamOffset_ = 0;
    uint32_t streamStride_ = 0;
    std::shared_ptr<BufferBytes> indices_;
    uint32_t fvf_ = 0;
    bool inScene_ = false;
    bool lost_ = false;
};

}  // namespace quorvel::d3d9
