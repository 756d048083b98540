#pragma once

#include <memory>
#include <mutex>

#include "foundation/base/time.h"
#include "platform/d3d9/direct3d9.h"
#include "present/d3d/com_ptr.h"
#include "present/d3d/d3d_render_pane.h"
#include "present/geometry/basic_rectangle.h"

namespace quorvel {

class D3dRenderSurface;
class DummyWindow;
class NativeContext;

// The native half of the host's Direct3D surface: a hidden window of the surface's
// first size and the render surface drawing into its own render target.
//
// createPane and removePane run under the reactor lock. The render path (initialize,
// render, resize, reset, getRenderTarget) runs on the host's render thread without it;
// one mutex of this object orders those calls, so the render target cannot be
// dropped by a frame between being read and being referenced for the host.
class NativeD3dVideoSurface {
public:
    // Throws std::runtime_error "Failed to register dummy window class" or "Failed to
    // create dummy window", and what the render surface throws.
    NativeD3dVideoSurface(std::shared_ptr<NativeContext> context, int width, int height,
                          uint32_t adapter, int textureFilterType, int maxAnisotropy);
    // Takes the reactor lock to drop the render surface and the window.
    ~NativeD3dVideoSurface();
    NativeD3dVideoSurface(const NativeD3dVideoSurface&) = delete;
    NativeD3dVideoSurface& operator=(const NativeD3dVideoSurface&) = delete;

    std::shared_ptr<D3dRenderPane> createPane();
    void removePane(const std::shared_ptr<D3dRenderPane>& pane);

    // Whether the device and its render target could be made.
    bool initialize();
    // At wall time `t`; 0 is now.
    void render(const Time& t);
    void resize(const BasicRectSize<int>& size);
    void reset();
    // The current render target, null while there is no device. This object keeps a
    // reference to the target it last handed out until the next call or its own end,
    // so an address the host still holds after a reset or a device loss names a live
    // (if retired) surface, never freed memory.
    d3d9::IDirect3DSurface9* getRenderTarget();

private:
    const std::shared_ptr<NativeContext> context_;
    std::unique_ptr<DummyWindow> window_;
    std::shared_ptr<D3dRenderSurface> surface_;
    std::mutex renderMutex_;
    ComPtr<d3d9::IDirect3DSurface9> handedTarget_;
};

}  // namespace quorvel
