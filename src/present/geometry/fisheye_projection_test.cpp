/*
 * Checks the radius of each lens against its closed formula, and the exception for a projection
 * outside the enum.
 */
#include "present/geometry/fisheye_projection.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(FisheyeProjection, RadiusOfEachLens) {
    EXPECT_NEAR(fisheyeProjectionRadius(0, 500, fisheye::Equidistant), 785.398, 1e-3);
    // Elevation is measured from the plane, theta from the axis.
    const float theta = std::numbers::pi / 2 - 0.5;
    EXPECT_NEAR(fisheyeProjectionRadius(0.5f, 300, fisheye::Stereographic),
                600 * std::tan(theta / 2), 1e-3);
    EXPECT_NEAR(fisheyeProjectionRadius(0.5f, 300, fisheye::Equisolid), 600 * std::sin(theta / 2),
                1e-3);
    // Along the axis theta is 0, so each mapping gives radius 0.
    for (auto projection : {fisheye::Equidistant, fisheye::Stereographic, fisheye::Equisolid}) {
        EXPECT_NEAR(fisheyeProjectionRadius(std::numbers::pi / 2, 500, projection), 0, 1e-4);
    }
}

TEST(FisheyeProjection, UnknownProjectionThrows) {
    try {
        // One past Equisolid; the fixed int32_t underlying type makes the cast well defined.
        fisheyeProjectionRadius(0, 500, static_cast<fisheye::FisheyeProjection>(3));
        FAIL() << "nothing thrown";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid fisheye projection");
    }
}

}  // namespace
}  // namespace quorvel
