#pragma once

#include "present/fisheye/fisheye_control.h"

namespace quorvel {

// Where the fisheye lens images a ray, as texture coordinates normalised to the
// image (0..1 across its width and height). Single precision, as the renderers work.
struct LensMapping {
    float centerU = 0;
    float centerV = 0;
    float width = 0;
    float height = 0;
    float focalLength = 0;
    fisheye::FisheyeProjection projection = fisheye::Equidistant;

    static LensMapping of(const fisheye::ImageParams& params);

    // A ray at `azimuth` around the lens axis and `elevation` above the plane
    // perpendicular to it; the image's y grows downward, azimuth counter-clockwise.
    void textureCoordinates(float azimuth, float elevation, float& u, float& v) const;
};

// A ray's azimuth around the lens axis (z), quadrant-correct, and its elevation
// above the x-y plane (pi/2 along the axis).
float rayAzimuth(float x, float y);
float rayElevation(float x, float y, float z);

// The ray of a wall panorama's bearing and elevation, the lens axis along z.
void wallRay(float bearing, float elevation, float& x, float& y, float& z);

// The panorama parameters both dewarpers accept.
bool ceilingPanoramaParamsValid(int startAngle, int angularWidth, int degreesFromEdge,
                                int degreesFromCenter);
bool wallPanoramaParamsValid(int startAngle, int angularWidth, int degreesFromTop,
                             int degreesFromBottom);

}  // namespace quorvel
