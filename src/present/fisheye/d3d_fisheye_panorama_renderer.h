#pragma once

#include "present/d3d/d3d_frame_renderer.h"
#include "present/fisheye/fisheye_control.h"
#include "present/fisheye/fisheye_mesh.h"
#include "present/geometry/matrix.h"

namespace quorvel {

// The panorama views of a fisheye pane: the image circle unrolled into a flat
// strip (or, doubled, two strips of half the azimuth each, one above the other) by
// a grid mesh over the unit square whose vertices carry the texture coordinates of
// the image points they stand for. A ceiling panorama's columns run around the lens
// axis and its rows from the rim inwards; a wall panorama's columns run across and
// its rows down the view. Fill modes and view ports work as in the plain renderer,
// on a virtual frame of 1024 pixels per radian of the panorama's extent.
//
// No lock of its own: the pane calls the drawing operations under its mutex on the
// render thread, and the fisheye control makes its parameter calls under the same
// mutex (D3dRenderPane::runLocked).
class D3dFisheyePanoramaRenderer : public D3dFrameRenderer {
public:
    static constexpr double kVirtualPixelsPerRadian = 1024.0;

    D3dFisheyePanoramaRenderer(int stepDegrees, bool doubled);

    void setDevice(ComPtr<d3d9::IDirect3DDevice9> device) override;
    void releaseDeviceResources() override;
    // Rebuilds a stale mesh first: throws std::runtime_error "Failed to create vertex
    // buffer" or "Failed to create index buffer".
    void update(const BasicRectSize<int>& videoSize, const BasicRectangle<int>& position) override;
    void draw(ComPtr<d3d9::IDirect3DTexture9> texture) override;
    void setFillMode(fillmode::FillMode mode) override { fillMode_ = mode; }
    fillmode::FillMode getFillMode() override { return fillMode_; }
    void setViewPort(const BasicRectangle<double>& viewPort) override { viewPort_ = viewPort; }
    BasicRectangle<double> getViewPort() override { return viewPort_; }
    BasicRectangle<int> getVideoPosition() override { return videoPosition_; }

    // Throw std::invalid_argument "Bad ceiling mount params" or "Bad wall mount
    // params", changing nothing.
    void setCeilingParams(int startAngle, int angularWidth, int degreesFromEdge,
                          int degreesFromCenter);
    void setWallParams(int startAngle, int angularWidth, int degreesFromTop, int degreesFromBottom);
    void setImageParams(const BasicRectSize<int>& size, const BasicPoint<int>& center,
                        double focalLength);

    PanoramaGrid grid() const { return grid_; }
    // The size of the virtual frame the view port and fill mode work on.
    BasicRectSize<int> virtualFrameSize() const;

private:
    void rebuild();

    ComPtr<d3d9::IDirect3DDevice9> device_;
    ComPtr<d3d9::IDirect3DVertexBuffer9> vertexBuffer_;
    ComPtr<d3d9::IDirect3DIndexBuffer9> indexBuffer_;
    const float step_;
    Matrix view_;
    Matrix projection_;
    BasicRectangle<double> viewPort_{0.0, 0.0, 1.0, 1.0};
    fillmode::FillMode fillMode_ = fillmode::KeepAspectRatio;
    BasicRectangle<int> videoPosition_;
    PanoramaShape shape_;
    PanoramaGrid grid_;
    fisheye::ImageParams image_;
    bool rebuild_ = true;
};

}  // namespace quorvel
