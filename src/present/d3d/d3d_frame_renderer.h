#pragma once

#include "platform/d3d9/direct3d9.h"
#include "present/d3d/com_ptr.h"
#include "present/geometry/basic_rectangle.h"
#include "present/geometry/fill_mode.h"

namespace quorvel {

// Draws the texture that holds a pane's current frame into the pane's part of the
// render target, on the render surface's device, inside the surface's scene. A pane
// holds one at a time and calls it only under its own mutex: the drawing calls on
// the host's render thread, the setters and getters from the host bridge's threads.
class D3dFrameRenderer {
public:
    virtual ~D3dFrameRenderer() = default;

    // The pane got a new device, or this renderer was installed into a pane with one.
    virtual void setDevice(ComPtr<d3d9::IDirect3DDevice9> device) = 0;
    // The pane drops its device, or this renderer is being replaced.
    virtual void releaseDeviceResources() = 0;
    // Every surface frame in which the pane has a frame, before the scene begins.
    virtual void update(const BasicRectSize<int>& videoSize,
                        const BasicRectangle<int>& position) = 0;
    // Inside the scene; `texture` is one render-target level in the surface's format
    // at the frame's full size.
    virtual void draw(ComPtr<d3d9::IDirect3DTexture9> texture) = 0;
    // Settings take effect at the next update.
    virtual void setFillMode(fillmode::FillMode mode) = 0;
    virtual fillmode::FillMode getFillMode() = 0;
    virtual void setViewPort(const BasicRectangle<double>& viewPort) = 0;
    virtual BasicRectangle<double> getViewPort() = 0;
    // Where the video is drawn, in surface pixels.
    virtual BasicRectangle<int> getVideoPosition() = 0;
};

}  // namespace quorvel
