#pragma once

#include <cstdint>

#include "present/geometry/basic_rectangle.h"
#include "present/geometry/fisheye_projection.h"

namespace quorvel {

template <typename T>
struct BasicPoint {
    T x{};
    T y{};

    bool operator==(const BasicPoint&) const = default;
};

namespace fisheye {

enum FisheyeMode : int32_t {
    Plain = 0,
    Panorama = 1,
    DoublePanorama = 2,
    Ptz = 3,
};

// The panorama path treats every value but Wall as a ceiling, the PTZ view every
// value but Ceiling as a wall.
enum FisheyeMountType : int32_t {
    Ceiling = 0,
    Wall = 1,
};

// The fisheye image as the camera delivers it: its size (the frame size the values
// refer to), the centre of the image circle, and the lens's focal length in pixels
// per radian.
struct ImageParams {
    BasicRectSize<int> size;
    BasicPoint<int> center;
    double focalLength = 0;
    FisheyeProjection projection = Equidistant;

    bool operator==(const ImageParams&) const = default;
};

}  // namespace fisheye

// How the host steers the dewarping of one fisheye view. Angles are in degrees.
// The mount angle is a wall camera's tilt of its lens axis away from the
// horizontal: it tilts the PTZ view's up direction and limits its tilt.
class FisheyeControl {
public:
    virtual ~FisheyeControl() = default;

    virtual fisheye::ImageParams getImageParams() = 0;
    virtual void setImageParams(const BasicRectSize<int>& size, const BasicPoint<int>& center,
                                double focalLength, fisheye::FisheyeProjection projection) = 0;
    virtual void setMode(fisheye::FisheyeMode mode) = 0;
    virtual fisheye::FisheyeMode getMode() = 0;
    virtual void setMountType(fisheye::FisheyeMountType type) = 0;
    virtual fisheye::FisheyeMountType getMountType() = 0;
    virtual void setMountAngle(double degrees) = 0;
    virtual double getMountAngle() = 0;
    virtual void setPanTilt(double pan, double tilt) = 0;
    virtual void setFieldOfView(double degrees) = 0;
    virtual double getPan() = 0;
    virtual double getTilt() = 0;
    virtual double getFieldOfView() = 0;
    virtual void setCeilingPanoramaParams(int startAngle, int angularWidth, int degreesFromEdge,
                                          int degreesFromCenter) = 0;
    virtual void setWallPanoramaParams(int startAngle, int angularWidth, int degreesFromTop,
                                       int degreesFromBottom) = 0;
};

}  // namespace quorvel
