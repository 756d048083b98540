/*
 * Maps the elevation of a viewing direction to its distance from the image centre under the chosen
 * lens projection.
 */
#include "present/geometry/fisheye_projection.h"

#include <cmath>
#include <stdexcept>

namespace quorvel {
namespace {
constexpr double kHalfPi = 1.570796326794895;
}  // namespace

float fisheyeProjectionRadius(float elevation, float focalLength,
                              fisheye::FisheyeProjection projection) {
    // The angle off the lens axis: elevation 0 with focal length 100 gives about 157, 200 or 141,
    // in the order of the cases.
    const auto theta = static_cast<float>(kHalfPi - elevation);
    switch (projection) {
        case fisheye::Equidistant:
            return focalLength * theta;
        case fisheye::Stereographic:
            return 2.0f * focalLength * std::tan(theta / 2.0f);
        case fisheye::Equisolid:
            return 2.0f * focalLength * std::sin(theta / 2.0f);
    }
    throw std::invalid_argument("Invalid fisheye projection");
}

}  // namespace quorvel
