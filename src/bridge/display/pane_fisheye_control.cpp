/*
 * Passes a host's fisheye settings on to the dewarper that draws the pane, and can reproduce them
 * on a separate software dewarper. Most settings can be read back from the pane's dewarper when a
 * copy is needed; the panorama parameters cannot, so their setters also keep them here.
 * makeStillDewarper builds the software dewarper and copyTo replays both kinds of setting onto it.
 */
#include "bridge/display/pane_fisheye_control.h"

#include <utility>

#include "present/fisheye/d3d_fisheye_dewarper.h"
#include "present/fisheye/fisheye_dewarper_factory.h"

namespace quorvel {

PaneFisheyeControl::PaneFisheyeControl(std::shared_ptr<D3dRenderPane> pane)
    : dewarper_(std::make_shared<D3dFisheyeDewarper>(std::move(pane))) {}

fisheye::ImageParams PaneFisheyeControl::getImageParams() {
    return dewarper_->getImageParams();
}

void PaneFisheyeControl::setImageParams(const BasicRectSize<int>& size,
                                        const BasicPoint<int>& center, double focalLength,
                                        fisheye::FisheyeProjection projection) {
    dewarper_->setImageParams(size, center, focalLength, projection);
}

void PaneFisheyeControl::setMode(fisheye::FisheyeMode mode) {
    dewarper_->setMode(mode);
}

fisheye::FisheyeMode PaneFisheyeControl::getMode() {
    return dewarper_->getMode();
}

void PaneFisheyeControl::setMountType(fisheye::FisheyeMountType type) {
    dewarper_->setMountType(type);
}

fisheye::FisheyeMountType PaneFisheyeControl::getMountType() {
    return dewarper_->getMountType();
}

void PaneFisheyeControl::setMountAngle(double degrees) {
    dewarper_->setMountAngle(degrees);
}

double PaneFisheyeControl::getMountAngle() {
    return dewarper_->getMountAngle();
}

void PaneFisheyeControl::setPanTilt(double pan, double tilt) {
    dewarper_->setPanTilt(pan, tilt);
}

void PaneFisheyeControl::setFieldOfView(double degrees) {
    dewarper_->setFieldOfView(degrees);
}

double PaneFisheyeControl::getPan() {
    return dewarper_->getPan();
}

double PaneFisheyeControl::getTilt() {
    return dewarper_->getTilt();
}

double PaneFisheyeControl::getFieldOfView() {
    return dewarper_->getFieldOfView();
}

void PaneFisheyeControl::setCeilingPanoramaParams(int startAngle, int angularWidth,
                                                  int degreesFromEdge, int degreesFromCenter) {
    dewarper_->setCeilingPanoramaParams(startAngle, angularWidth, degreesFromEdge,
                                        degreesFromCenter);
    // Stored after the dewarper has taken the values, so a call that throws leaves the earlier set
    // in place. The last two fields have neutral names because wall and ceiling share the struct:
    // here (10, 180, 5, 20) keeps 5 from the edge as first and 20 from the center as second.
    ceilingPanorama_ = PanoramaParams{startAngle, angularWidth, degreesFromEdge, degreesFromCenter};
}

void PaneFisheyeControl::setWallPanoramaParams(int startAngle, int angularWidth, int degreesFromTop,
                                               int degreesFromBottom) {
    dewarper_->setWallPanoramaParams(startAngle, angularWidth, degreesFromTop, degreesFromBottom);
    // For a wall mount, first holds the degrees from the top and second those from the bottom;
    // copyTo must pass them back in that same order.
    wallPanorama_ = PanoramaParams{startAngle, angularWidth, degreesFromTop, degreesFromBottom};
}

// Replays the pane's current state through the target's own setters. A setting added to this class
// has to be added here too, or still images will stop matching the pane.
void PaneFisheyeControl::copyTo(FisheyeControl& target) {
    const fisheye::ImageParams params = dewarper_->getImageParams();
    target.setMountType(dewarper_->getMountType());
    target.setMountAngle(dewarper_->getMountAngle());
    target.setPanTilt(dewarper_->getPan(), dewarper_->getTilt());
    target.setFieldOfView(dewarper_->getFieldOfView());
    target.setImageParams(params.size, params.center, params.focalLength, params.projection);
    // Empty until the host sets a ceiling panorama; the target then keeps the values it was
    // created with. The wall parameters below follow the same rule.
    if (ceilingPanorama_) {
        target.setCeilingPanoramaParams(ceilingPanorama_->startAngle,
                                        ceilingPanorama_->angularWidth, ceilingPanorama_->first,
                                        ceilingPanorama_->second);
    }
    if (wallPanorama_) {
        target.setWallPanoramaParams(wallPanorama_->startAngle, wallPanorama_->angularWidth,
                                     wallPanorama_->first, wallPanorama_->second);
    }
    // The mode goes last, once the parameters it draws with are in place.
    target.setMode(dewarper_->getMode());
}

std::shared_ptr<FisheyeDewarper> PaneFisheyeControl::makeStillDewarper() {
    // Plain mode has nothing to dewarp, so callers must handle null and use the frame as it is.
    if (dewarper_->getMode() == fisheye::Plain) {
        return nullptr;
    }
    auto software = FisheyeDewarperFactory::create();
    // The values are copied at this moment; later changes to the pane do not reach the returned
    // dewarper.
    copyTo(*software);
    return software;
}

}  // namespace quorvel
