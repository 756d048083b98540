#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "present/d3d/d3d_render_surface.h"
#include "present/video/render_frame_source.h"

namespace quorvel::testing {

// Hands the same frame out on every pull, as a steady stream does.
class SteadyFrameSource : public RenderFrameSource {
public:
    explicit SteadyFrameSource(MediaFramePtr frame) : frame_(std::move(frame)) {}
    MediaFramePtr getFrame(const Time&) override {
        const std::lock_guard lock(mutex_);
        return frame_;
    }
    mediastat::MediaStatus getMediaStatus() override { return {}; }
    Time getNoFrameNextTime() override { return {}; }

private:
    std::mutex mutex_;
    MediaFramePtr frame_;
};

// A render surface of one pane, at first filling it, showing one frame on the
// software Direct3D; render() draws a surface frame and reads the render target back.
class FisheyePaneRig {
public:
    FisheyePaneRig(int width, int height, MediaFramePtr frame);
    ~FisheyePaneRig();

    D3dRenderSurface& surface() { return surface_; }
    const std::shared_ptr<D3dRenderPane>& pane() const { return pane_; }
    // 0xAARRGGBB, row after row.
    std::vector<uint32_t> render();
    // The luma of each pixel, undoing the BT.601 limited-range conversion of the
    // grey pictures drawn here.
    std::vector<double> renderLuma();
    // The same of the top-left `width` x `height` pixels.
    std::vector<double> renderLuma(int width, int height);

private:
    std::vector<double> renderLuma(int width, int height,
                                   const std::vector<uint32_t>& pixels) const;

    const int width_;
    SteadyFrameSource source_;
    D3dRenderSurface surface_;
    std::shared_ptr<D3dRenderPane> pane_;
};

}  // namespace quorvel::testing
