/*
 * Converts between view directions and image points for the fisheye dewarpers. A wall panorama's
 * bearing and elevation become a ray, the ray becomes an azimuth and elevation around the lens
 * axis, and LensMapping turns those into texture coordinates. The two validity checks bound the
 * panorama angles in whole degrees.
 */
#include "present/fisheye/lens_mapping.h"

#include <cmath>
#include <cstdint>

#include "present/geometry/fisheye_projection.h"

namespace quorvel {

namespace {
constexpr float kHalfPi = 1.5707963f;
constexpr float kPi = 3.1415927f;
}  // namespace

LensMapping LensMapping::of(const fisheye::ImageParams& params) {
    LensMapping mapping;
    mapping.width = static_cast<float>(params.size.width);
    mapping.height = static_cast<float>(params.size.height);
    mapping.centerU = static_cast<float>(params.center.x) / mapping.width;
    mapping.centerV = static_cast<float>(params.center.y) / mapping.height;
    mapping.focalLength = static_cast<float>(params.focalLength);
    mapping.projection = params.projection;
    return mapping;
}

void LensMapping::textureCoordinates(float azimuth, float elevation, float& u, float& v) const {
    const float r = fisheyeProjectionRadius(elevation, focalLength, projection);
    u = centerU + (r / width) * std::cos(azimuth);
    v = centerV - (r / height) * std::sin(azimuth);
}

// std::atan covers only the right half plane, so a negative x is moved half a turn by the sign of
// y: (-1, 1) gives -45 + 180 = 135 degrees. A zero x is answered first, as it cannot divide.
float rayAzimuth(float x, float y) {
    if (x == 0.0f) {
        return y >= 0.0f ? kHalfPi : -kHalfPi;
    }
    const float angle = std::atan(y / x);
    if (x < 0.0f) {
        return y >= 0.0f ? angle + kPi : angle - kPi;
    }
    return angle;
}

float rayElevation(float x, float y, float z) {
    const float planar = x * x + y * y;
    // On the axis the quotient would divide by zero, so pi/2 is answered whatever z is.
    return planar == 0.0f ? kHalfPi : std::atan(z / std::sqrt(planar));
}

void wallRay(float bearing, float elevation, float& x, float& y, float& z) {
    x = std::cos(bearing) * std::cos(elevation);
    y = std::sin(elevation);
    z = std::sin(bearing) * std::cos(elevation);
}

bool ceilingPanoramaParamsValid(int startAngle, int angularWidth, int degreesFromEdge,
                                int degreesFromCenter) {
    const auto within = [](int value, int high) { return value >= 0 && value <= high; };
    return within(startAngle, 360) && within(angularWidth, 360) && within(degreesFromEdge, 90) &&
           within(degreesFromCenter, 90) && degreesFromEdge + degreesFromCenter < 90;
}

bool wallPanoramaParamsValid(int startAngle, int angularWidth, int degreesFromTop,
                             int degreesFromBottom) {
    const auto within = [](int value, int high) { return value >= 0 && value <= high; };
    // startAngle has no upper bound of its own before the sum, so the sum is taken in 64 bits,
    // where it cannot overflow.
    return startAngle >= 0 && within(angularWidth, 180) &&
           int64_t{startAngle} + angularWidth <= 180 && within(degreesFromTop, 90) &&
           within(degreesFromBottom, 90);
}

}  // namespace quorvel
