#pragma once

#include <vector>

#include "present/d3d/d3d_frame_renderer.h"
#include "present/fisheye/fisheye_control.h"
#include "present/fisheye/fisheye_mesh.h"
#include "present/geometry/matrix.h"

namespace quorvel {

// The PTZ view of a fisheye pane: a virtual camera inside a unit hemisphere around
// the lens whose vertices carry the texture coordinates of the image points where
// the lens sees them, aimed by pan and tilt and zoomed by its field of view. A
// ceiling camera pans around the lens axis and tilts from the axis (1) to the rim
// (90); a wall camera pans and tilts about the lens axis, its up direction tilted
// by the mount angle.
//
// No lock of its own: the pane calls setDevice, releaseDeviceResources, update and
// draw under its mutex on the render thread, and the fisheye control makes its
// parameter calls under the same mutex (D3dRenderPane::runLocked).
class D3dFisheyePtzRenderer : public D3dFrameRenderer {
public:
    static constexpr float kNearPlane = 0.5f;
    static constexpr float kFarPlane = 1.0f;
    // A field of view of 0 or 180 degrees makes the projection infinite.
    static constexpr double kMinFieldOfView = 1.0;
    static constexpr double kMaxFieldOfView = 179.0;

    explicit D3dFisheyePtzRenderer(int stepDegrees);

    // Throws std::runtime_error "Failed to create vertex buffer", "Failed to create
    // index buffer" or "Failed to lock index buffer".
    void setDevice(ComPtr<d3d9::IDirect3DDevice9> device) override;
    void releaseDeviceResources() override;
    void update(const BasicRectSize<int>& videoSize, const BasicRectangle<int>& position) override;
    void draw(ComPtr<d3d9::IDirect3DTexture9> texture) override;
    void setFillMode(fillmode::FillMode) override {}
    fillmode::FillMode getFillMode() override { return fillmode::KeepAspectRatio; }
    void setViewPort(const BasicRectangle<double>&) override {}
    BasicRectangle<double> getViewPort() override { return {0.0, 0.0, 1.0, 1.0}; }
    BasicRectangle<int> getVideoPosition() override { return position_; }

    void setImageParams(const BasicRectSize<int>& size, const BasicPoint<int>& center,
                        double focalLength);
    void setFieldOfView(double degrees);
    void setMountType(fisheye::FisheyeMountType type);
    void setMountAngle(double degrees);
    void setPanTilt(double pan, double tilt);

    // Pan and tilt as clamped for the mount.
    double getPan() const { return pan_; }
    double getTilt() const { return tilt_; }
    const Matrix& projection() const { return projection_; }

private:
    void setUpVector();
    void updateProjection();
    void fillVertexBuffer();
    void logVertices(const std::vector<MeshVertex>& vertices) const;

    ComPtr<d3d9::IDirect3DDevice9> device_;
    ComPtr<d3d9::IDirect3DVertexBuffer9> vertexBuffer_;
    ComPtr<d3d9::IDirect3DIndexBuffer9> indexBuffer_;
    std::vector<HemispherePoint> points_;
    const int slices_;
    const int stacks_;
    fisheye::FisheyeMountType mountType_ = fisheye::Ceiling;
    double mountAngle_ = 0;
    double pan_ = 0;
    double tilt_ = 0;
    float fieldOfView_ = 0;
    Point up_{0.0f, 0.0f, -1.0f};
    Matrix view_;
    Matrix projection_;
    BasicRectSize<int> videoSize_;
    BasicRectangle<int> position_;
    fisheye::ImageParams image_;
    bool meshStale_ = true;
};

}  // namespace quorvel
