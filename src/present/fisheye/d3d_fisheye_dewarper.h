#pragma once

#include <memory>

#include "present/d3d/d3d_render_pane.h"
#include "present/fisheye/d3d_fisheye_panorama_renderer.h"
#include "present/fisheye/d3d_fisheye_ptz_renderer.h"
#include "present/fisheye/fisheye_control.h"

namespace quorvel {

// The fisheye control of a live pane: keeps the fisheye parameters, installs the
// frame renderer of the mode (plain, panorama, double panorama or PTZ) into the
// pane, and passes every later change on to the fisheye renderer in use.
//
// Called from host threads under the reactor lock. Changes reach the installed
// renderer under the pane's mutex, so they never meet the render thread's drawing.
class D3dFisheyeDewarper : public FisheyeControl {
public:
    static constexpr int kMeshStepDegrees = 5;

    explicit D3dFisheyeDewarper(std::shared_ptr<D3dRenderPane> pane);

    // Only the equidistant projection is drawn: the projection is not kept and
    // reads back as equidistant.
    fisheye::ImageParams getImageParams() override;
    // Throws std::logic_error "Only equidistant projection is supported".
    void setImageParams(const BasicRectSize<int>& size, const BasicPoint<int>& center,
                        double focalLength, fisheye::FisheyeProjection projection) override;
    // Installs a fresh renderer, also for the current mode. A mode refused (std::
    // logic_error "Fisheye mode not supported", or the panorama's std::
    // invalid_argument for the stored parameters) changes nothing: the pane keeps
    // drawing what it drew.
    void setMode(fisheye::FisheyeMode mode) override;
    fisheye::FisheyeMode getMode() override { return mode_; }
    void setMountType(fisheye::FisheyeMountType type) override;
    fisheye::FisheyeMountType getMountType() override { return mountType_; }
    void setMountAngle(double degrees) override;
    double getMountAngle() override { return mountAngle_; }
    void setPanTilt(double pan, double tilt) override;
    void setFieldOfView(double degrees) override;
    // As last set; the PTZ view's own clamps are not reported back.
    double getPan() override { return pan_; }
    double getTilt() override { return tilt_; }
    double getFieldOfView() override { return fieldOfView_; }
    // Stored unchecked; checked by the panorama renderer when it uses them, which
    // may throw std::invalid_argument (the values stay stored).
    void setCeilingPanoramaParams(int startAngle, int angularWidth, int degreesFromEdge,
                                  int degreesFromCenter) override;
    void setWallPanoramaParams(int startAngle, int angularWidth, int degreesFromTop,
                               int degreesFromBottom) override;

private:
    struct PanoramaParams {
        int startAngle;
        int angularWidth;
        int fromEdge;
        int fromCenter;
    };

    void applyPanoramaParams(D3dFisheyePanoramaRenderer& renderer) const;

    const std::shared_ptr<D3dRenderPane> pane_;
    BasicRectSize<int> imageSize_;
    BasicPoint<int> imageCenter_;
    double focalLength_ = 0;
    fisheye::FisheyeMode mode_ = fisheye::Plain;
    fisheye::FisheyeMountType mountType_ = fisheye::Ceiling;
    double mountAngle_ = 0;
    double pan_ = 0;
    double tilt_ = 0;
    double fieldOfView_ = 45;
    PanoramaParams ceiling_{0, 360, 5, 5};
    PanoramaParams wall_{0, 180, 40, 40};
    std::shared_ptr<D3dFisheyePtzRenderer> ptzRenderer_;
    std::shared_ptr<D3dFisheyePanoramaRenderer> panoramaRenderer_;
};

}  // namespace quorvel
