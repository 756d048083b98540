#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "foundation/base/time.h"
#include "foundation/reactor/reactor.h"
#include "platform/d3d9/direct3d9.h"
#include "present/d3d/com_ptr.h"
#include "present/d3d/d3d_render_pane.h"
#include "present/geometry/basic_rectangle.h"

namespace quorvel {

// One Direct3D 9 device and the render target into which it draws every video pane
// of one host surface; the host composes the render target into its window. The host
// bridge drives it from the host's render thread: once per host frame `render` pulls
// each pane's due frame, draws all panes and presents. Device loss, a size change or
// a reset drop the device and every pane's resources, and the next `render` makes
// them anew.
//
// One recursive mutex guards the sizes, the reset flag, the pane list, the device
// and the render target; `render` holds it for the whole frame, so `resize`,
// `reset` and the pane list wait for a frame in progress. Lock order: surface, then
// pane, then video renderer; the reactor lock is never taken.
class D3dRenderSurface {
public:
    // Reads whether Direct3D 9Ex is there and the adapter's display format; makes no
    // device.
    D3dRenderSurface(std::shared_ptr<Reactor> reactor, win32::HWND window,
                     const BasicRectSize<int>& size, bool ownRenderTarget, uint32_t adapter);
    ~D3dRenderSurface();

    D3dRenderSurface(const D3dRenderSurface&) = delete;
    D3dRenderSurface& operator=(const D3dRenderSurface&) = delete;

    // The downscale filter (1 linear, 2 anisotropic, anything else point) and the
    // anisotropy; set before initialize, used by every device made afterwards.
    void setTextureFilterType(int type);
    void setMaxAnisotropy(int maxAnisotropy);

    // Makes the device at the requested size; false (logged) when that fails, and
    // then the surface can be initialised again or simply rendered.
    bool initialize();
    void resize(const BasicRectSize<int>& size);
    void reset();
    // Draws one frame at wall time `t` (0: now). A pane's upload failure that throws
    // leaves here; a pane's drawing failure is logged and the other panes still draw.
    void render(const Time& t);

    std::shared_ptr<D3dRenderPane> createPane();
    void removePane(const std::shared_ptr<D3dRenderPane>& pane);
    // Not AddRef'd; null while there is no device.
    d3d9::IDirect3DSurface9* getRenderTarget();

private:
    bool createDevice();
    bool createOwnRenderTarget();
    void releaseDevice();
    void setDeviceStates();
    void drawPanes();

    std::recursive_mutex mutex_;
    const std::shared_ptr<Reactor> reactor_;
    const win32::HWND window_;
    const bool ownRenderTarget_;
    const uint32_t adapter_;
    const bool isEx_;
    const d3d9::Format displayFormat_;
    BasicRectSize<int> requestedSize_;
    BasicRectSize<int> currentSize_;
    bool resetRequested_ = false;
    int textureFilterType_ = 0;
    int maxAnisotropy_ = 1;
    std::vector<std::shared_ptr<D3dRenderPane>> panes_;
    ComPtr<d3d9::IDirect3DDevice9> device_;
    ComPtr<d3d9::IDirect3DSurface9> renderTarget_;
};

}  // namespace quorvel
