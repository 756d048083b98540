#pragma once

#include <cstdint>

namespace quorvel {

namespace fisheye {
// How a fisheye lens maps a ray's angle from its axis to a radius in the image.
enum FisheyeProjection : int32_t {
    Equidistant = 0,
    Stereographic = 1,
    Equisolid = 2,
};
}  // namespace fisheye

// The image radius, in the unit of `focalLength` (pixels for pixels per radian), of
// a ray at `elevation` radians above the plane perpendicular to the lens axis.
// Throws std::invalid_argument "Invalid fisheye projection" for an unknown projection.
float fisheyeProjectionRadius(float elevation, float focalLength,
                              fisheye::FisheyeProjection projection);

}  // namespace quorvel
