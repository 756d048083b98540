#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "decode/frames/media_frame.h"
#include "foundation/base/time.h"
#include "platform/d3d9/direct3d9.h"
#include "present/d3d/com_ptr.h"
#include "present/d3d/d3d_frame_renderer.h"
#include "present/geometry/basic_rectangle.h"
#include "present/geometry/fill_mode.h"
#include "present/video/render_frame_source.h"
#include "present/video/video_display.h"

namespace quorvel {

// One video stream shown in a rectangle of a render surface: the display its video
// renderer hands frames to. On every surface frame it pulls the due frame, uploads
// it into a texture on the surface's device (a hardware frame by a copy on the
// decoder's device into a shared texture, a software YUV frame through an offscreen
// surface) and has its frame renderer draw that texture.
//
// Every operation takes the pane's mutex for its whole duration: the surface calls
// setDevice, releaseDeviceResources, applyRequestedPosition, update and draw on the
// host's render thread, the host bridge the setters and getters from its threads,
// the video renderer setFrameSource when it comes and goes. Lock order: surface,
// pane, video renderer.
class D3dRenderPane : public VideoDisplay {
public:
    // Textures are made in `displayFormat`. `sharing`: the surface's device is a 9Ex
    // device that can share textures; without it hardware frames are copied through
    // system memory, as no shared handle can exist.
    D3dRenderPane(d3d9::Format displayFormat, bool sharing);
    ~D3dRenderPane() override;

    bool canDisplay(const MediaFrame& frame) override;
    void setFrameSource(RenderFrameSource* source) override;
    MediaFramePtr getCurrentFrame() override;
    void clearCurrentFrame() override;

    // Nothing when it is the device held already; otherwise drops everything made on
    // the old one and gives the frame renderer the new one.
    void setDevice(ComPtr<d3d9::IDirect3DDevice9> device);
    // Drops the textures and the device; the current frame and settings stay.
    void releaseDeviceResources();
    void applyRequestedPosition();
    // Pulls the frame due at `t` and uploads it; throws std::runtime_error "Failed to
    // lock surface" when the offscreen surface cannot be locked.
    void update(const Time& t);
    void draw();

    void setRequestedPosition(const BasicRectangle<int>& position);
    BasicRectangle<int> getRequestedPosition();
    BasicRectangle<int> getPosition();
    void setFillMode(fillmode::FillMode mode);
    fillmode::FillMode getFillMode();
    void setViewPort(const BasicRectangle<double>& viewPort);
    BasicRectangle<double> getViewPort();
    BasicRectangle<int> getVideoPosition();
    void clearViewPort();
    void enable(bool enabled);
    bool isEnabled();
    void setFrameRenderer(std::shared_ptr<D3dFrameRenderer> renderer);
    // Runs `work` under the pane's mutex, so that a change to the installed frame
    // renderer never overlaps the render thread's update and draw. `work` must not
    // call the pane.
    void runLocked(const std::function<void()>& work);

private:
    bool prepare(const Time& t);
    // A frame renderer that fails to take the device is logged and gets it again at
    // the next surface frame; meanwhile the pane draws nothing and the other panes
    // draw on.
    void giveRendererDevice();
    bool createTextures(uint32_t format, uint32_t width, uint32_t height);
    bool uploadDxva();
    bool uploadDxvaThroughMemory(d3d9::IDirect3DSurface9* decoded);
    bool uploadYuv();
    // StretchRect of `source` of the offscreen surface (null: all of it) onto the texture.
    bool copyToTexture(const d3d9::Rect* source);
    void releaseTextures();

    std::mutex mutex_;
    const d3d9::Format displayFormat_;
    const bool sharing_;
    ComPtr<d3d9::IDirect3DDevice9> device_;
    std::shared_ptr<D3dFrameRenderer> frameRenderer_;
    MediaFramePtr currentFrame_;
    ComPtr<d3d9::IDirect3DSurface9> offscreenSurface_;
    ComPtr<d3d9::IDirect3DTexture9> texture_;
    BasicRectSize<int> textureSize_;
    int64_t textureFormat_ = -1;
    win32::HANDLE sharedHandle_ = nullptr;
    BasicRectangle<int> requestedPosition_;
    BasicRectangle<int> position_;
    RenderFrameSource* frameSource_ = nullptr;
    fillmode::FillMode fillMode_ = fillmode::KeepAspectRatio;
    bool enabled_ = true;
};

}  // namespace quorvel
