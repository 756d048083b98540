#pragma once

#include <memory>
#include <optional>

#include "present/fisheye/fisheye_control.h"
#include "present/fisheye/frame_transformer.h"

namespace quorvel {

class D3dFisheyeDewarper;
class D3dRenderPane;

// The host's fisheye control of one pane: forwards every call to the pane's Direct3D
// dewarper and remembers the panorama parameters it accepted, which the dewarper
// offers no way to read back, so that a still image can show what the pane shows.
//
// Every call runs under the reactor lock, as the dewarper's do.
class PaneFisheyeControl final : public FisheyeControl {
public:
    explicit PaneFisheyeControl(std::shared_ptr<D3dRenderPane> pane);

    fisheye::ImageParams getImageParams() override;
    void setImageParams(const BasicRectSize<int>& size, const BasicPoint<int>& center,
                        double focalLength, fisheye::FisheyeProjection projection) override;
    void setMode(fisheye::FisheyeMode mode) override;
    fisheye::FisheyeMode getMode() override;
    void setMountType(fisheye::FisheyeMountType type) override;
    fisheye::FisheyeMountType getMountType() override;
    void setMountAngle(double degrees) override;
    double getMountAngle() override;
    void setPanTilt(double pan, double tilt) override;
    void setFieldOfView(double degrees) override;
    double getPan() override;
    double getTilt() override;
    double getFieldOfView() override;
    void setCeilingPanoramaParams(int startAngle, int angularWidth, int degreesFromEdge,
                                  int degreesFromCenter) override;
    void setWallPanoramaParams(int startAngle, int angularWidth, int degreesFromTop,
                               int degreesFromBottom) override;

    // A software dewarper set to every parameter the pane draws with, for a still
    // image of what the pane shows; null in plain mode. It is the caller's alone, so
    // it dewarps without the reactor lock.
    std::shared_ptr<FisheyeDewarper> makeStillDewarper();

private:
    struct PanoramaParams {
        int startAngle;
        int angularWidth;
        int first;
        int second;
    };

    void copyTo(FisheyeControl& target);

    const std::shared_ptr<D3dFisheyeDewarper> dewarper_;
    std::optional<PanoramaParams> ceilingPanorama_;
    std::optional<PanoramaParams> wallPanorama_;
};

}  // namespace quorvel
