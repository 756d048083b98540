/*
 * Keeps the fisheye settings and brings them to the renderer that draws the pane. Each setter
 * stores its value first and then, inside the pane's runLocked, hands it to the current renderer
 * if that one uses it. setMode builds a fresh renderer from the stored values, so settings made in
 * one mode take effect in a later one. At most one of ptzRenderer_ and panoramaRenderer_ is set;
 * in plain mode both are null and the setters merely store.
 */
#include "present/fisheye/d3d_fisheye_dewarper.h"

#include <stdexcept>

#include "present/d3d/d3d_plain_frame_renderer.h"

namespace quorvel {

D3dFisheyeDewarper::D3dFisheyeDewarper(std::shared_ptr<D3dRenderPane> pane)
    : pane_(std::move(pane)) {}

fisheye::ImageParams D3dFisheyeDewarper::getImageParams() {
    return {imageSize_, imageCenter_, focalLength_, fisheye::Equidistant};
}

void D3dFisheyeDewarper::setImageParams(const BasicRectSize<int>& size,
                                        const BasicPoint<int>& center, double focalLength,
                                        fisheye::FisheyeProjection projection) {
    // Checked before anything is stored, so a refused call leaves the old size, centre and focal
    // length in force.
    if (projection != fisheye::Equidistant) {
        throw std::logic_error("Only equidistant projection is supported");
    }
    imageSize_ = size;
    imageCenter_ = center;
    focalLength_ = focalLength;
    pane_->runLocked([&] {
        if (ptzRenderer_) {
            ptzRenderer_->setImageParams(size, center, focalLength);
        }
        if (panoramaRenderer_) {
            panoramaRenderer_->setImageParams(size, center, focalLength);
        }
    });
}

// Chooses the parameter set by mount: the wall set for Wall, the ceiling set for any other type.
// With the defaults a ceiling panorama spans 360 degrees and a wall panorama 180. For an installed
// renderer the caller must be inside runLocked; setMode calls it on one the pane does not have
// yet.
void D3dFisheyeDewarper::applyPanoramaParams(D3dFisheyePanoramaRenderer& renderer) const {
    if (mountType_ == fisheye::Wall) {
        renderer.setWallParams(wall_.startAngle, wall_.angularWidth, wall_.fromEdge,
                               wall_.fromCenter);
    } else {
        renderer.setCeilingParams(ceiling_.startAngle, ceiling_.angularWidth, ceiling_.fromEdge,
                                  ceiling_.fromCenter);
    }
}

// The new renderer is made and given its parameters before the pane lets go of the
// current one, so a refused mode leaves the pane as it was.
void D3dFisheyeDewarper::setMode(fisheye::FisheyeMode mode) {
    std::shared_ptr<D3dFrameRenderer> renderer;
    std::shared_ptr<D3dFisheyePtzRenderer> ptz;
    std::shared_ptr<D3dFisheyePanoramaRenderer> panorama;
    switch (mode) {
        case fisheye::Plain:
            renderer = std::make_shared<D3dPlainFrameRenderer>();
            break;
        case fisheye::Panorama:
        case fisheye::DoublePanorama:
            panorama = std::make_shared<D3dFisheyePanoramaRenderer>(
                kMeshStepDegrees, mode == fisheye::DoublePanorama);
            panorama->setImageParams(imageSize_, imageCenter_, focalLength_);
            applyPanoramaParams(*panorama);
            renderer = panorama;
            break;
        case fisheye::Ptz:
            // A new renderer has seen none of the earlier setter calls, so each stored value is
            // replayed. A setPanTilt(10, 5) made in plain mode, for example, first reaches a view
            // here.
            ptz = std::make_shared<D3dFisheyePtzRenderer>(kMeshStepDegrees);
            ptz->setImageParams(imageSize_, imageCenter_, focalLength_);
            ptz->setMountType(mountType_);
            ptz->setMountAngle(mountAngle_);
            ptz->setPanTilt(pan_, tilt_);
            ptz->setFieldOfView(fieldOfView_);
            renderer = ptz;
            break;
        default:
            // Leaves before the pane or a member is touched.
            throw std::logic_error("Fisheye mode not supported");
    }
    // The members follow only after the pane has taken the renderer, so an exception here leaves
    // them describing the old one. The pointer this mode did not fill is null, and moving it in
    // drops the previous renderer; later setters then cannot steer one that has left the pane.
    pane_->setFrameRenderer(renderer);
    ptzRenderer_ = std::move(ptz);
    panoramaRenderer_ = std::move(panorama);
    mode_ = mode;
}

void D3dFisheyeDewarper::setMountType(fisheye::FisheyeMountType type) {
    // Must be stored before applyPanoramaParams runs, as that reads mountType_ to pick the set.
    mountType_ = type;
    pane_->runLocked([&] {
        if (ptzRenderer_) {
            ptzRenderer_->setMountType(type);
        }
        if (panoramaRenderer_) {
            applyPanoramaParams(*panoramaRenderer_);
        }
    });
}

// The mount angle goes to the PTZ renderer alone; a panorama is not affected by it.
void D3dFisheyeDewarper::setMountAngle(double degrees) {
    mountAngle_ = degrees;
    pane_->runLocked([&] {
        if (ptzRenderer_) {
            ptzRenderer_->setMountAngle(degrees);
        }
    });
}

void D3dFisheyeDewarper::setPanTilt(double pan, double tilt) {
    pan_ = pan;
    tilt_ = tilt;
    pane_->runLocked([&] {
        if (ptzRenderer_) {
            ptzRenderer_->setPanTilt(pan, tilt);
        }
    });
}

void D3dFisheyeDewarper::setFieldOfView(double degrees) {
    fieldOfView_ = degrees;
    pane_->runLocked([&] {
        if (ptzRenderer_) {
            ptzRenderer_->setFieldOfView(degrees);
        }
    });
}

void D3dFisheyeDewarper::setCeilingPanoramaParams(int startAngle, int angularWidth,
                                                  int degreesFromEdge, int degreesFromCenter) {
    ceiling_ = {startAngle, angularWidth, degreesFromEdge, degreesFromCenter};
    pane_->runLocked([&] {
        // Under a wall mount the values are only stored. They come into use when setMountType or
        // setMode next applies the ceiling set.
        if (panoramaRenderer_ && mountType_ != fisheye::Wall) {
            panoramaRenderer_->setCeilingParams(startAngle, angularWidth, degreesFromEdge,
                                                degreesFromCenter);
        }
    });
}

// The wall set shares its struct with the ceiling set: the degrees from the top go into fromEdge,
// those from the bottom into fromCenter.
void D3dFisheyeDewarper::setWallPanoramaParams(int startAngle, int angularWidth, int degreesFromTop,
                                               int degreesFromBottom) {
    wall_ = {startAngle, angularWidth, degreesFromTop, degreesFromBottom};
    pane_->runLocked([&] {
        if (panoramaRenderer_ && mountType_ == fisheye::Wall) {
            panoramaRenderer_->setWallParams(startAngle, angularWidth, degreesFromTop,
                                             degreesFromBottom);
        }
    });
}

}  // namespace quorvel
