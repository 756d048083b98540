/*
 * Checks the matrices mostly by sending points through transformCoord and comparing them with
 * coordinates worked out by hand, so a wrong sign or a swapped row and column shows up as a moved
 * point. Comparisons allow for float rounding.
 */
#include "present/geometry/matrix.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

void expectNear(const Point& actual, const Point& expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-4);
    EXPECT_NEAR(actual.y, expected.y, 1e-4);
    EXPECT_NEAR(actual.z, expected.z, 1e-4);
}

void expectEqual(const Matrix& actual, const Matrix& expected) {
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            EXPECT_NEAR(actual.m[r][c], expected.m[r][c], 1e-6) << "m[" << r << "][" << c << "]";
        }
    }
}

constexpr double kThirtyDegrees = std::numbers::pi / 6;

TEST(Matrix, LookingDownTheZAxisIsTheIdentity) {
    expectEqual(makeLookAtLH({0, 0, 0}, {0, 0, 1}, {0, 1, 0}), identity());
}

TEST(Matrix, LookAtMovesTheEyeToTheOrigin) {
    // The eye looks along +z, so the second point is 1 above the line of sight and 5 ahead.
    const Matrix view = makeLookAtLH({1, 2, -5}, {1, 2, 0}, {0, 1, 0});
    expectNear(transformCoord({1, 2, -5}, view), {0, 0, 0});
    expectNear(transformCoord({1, 3, 0}, view), {0, 1, 5});
}

TEST(Matrix, RotationsTurnRowVectorsAsDirect3dDoes) {
    expectNear(transformCoord({0, 0, 1}, makeRotationX(kThirtyDegrees)), {0, 0.5f, 0.866025f});
    const float c = std::cos(kThirtyDegrees);
    const float s = std::sin(kThirtyDegrees);
    // x collects 1 * c from row 0 and 3 * -s from row 2; y lies on the axis and stays 2.
    expectNear(transformCoord({1, 2, 3}, makeRotationY(kThirtyDegrees)),
               {1 * c - 3 * s, 2, 1 * s + 3 * c});
}

TEST(Matrix, OrthoOfTheUnitSquarePutsTheFrameTopAtTheViewportTop) {
    const Matrix ortho = makeOrthoOffCenterLH(0, 1, 1, 0, 0, 1);
    expectNear(transformCoord({0, 0, 1}, ortho), {-1, 1, 1});
    expectNear(transformCoord({1, 1, 0}, ortho), {1, -1, 0});
    // A source rectangle {0.25, 0.25, 0.75, 0.75} of the unit square fills the viewport.
    const Matrix zoom = makeOrthoOffCenterLH(0.25f, 0.75f, 0.75f, 0.25f, 0, 1);
    // The x scale is 2 / 0.5 = 4 and the offset -2, so 0.25 maps to -1 and 0.75 to 1.
    expectNear(transformCoord({0.25f, 0.25f, 0.5f}, zoom), {-1, 1, 0.5f});
    expectNear(transformCoord({0.75f, 0.75f, 0.5f}, zoom), {1, -1, 0.5f});
}

TEST(Matrix, PerspectiveDividesByDepth) {
    const Matrix projection = makePerspectiveFovLH(std::numbers::pi / 2, 2.0f, 1.0f, 10.0f);
    expectNear(transformCoord({0, 0, 1}, projection), {0, 0, 0});
    expectNear(transformCoord({0, 0, 10}, projection), {0, 0, 1});
    // The scales are 0.5 for x and 1 for y, and w is 2: x is 4 * 0.5 / 2 = 1, y is 2 / 2 = 1 and z
    // is (20/9 - 10/9) / 2 = 5/9.
    expectNear(transformCoord({4, 2, 2}, projection), {1, 1, 5.0f / 9.0f * 1.0f});
}

TEST(Matrix, TransformWithZeroWDoesNotDivide) {
    Matrix flat = identity();
    // Column 3 is now all zero, so w is 0 for any point.
    flat.m[3][3] = 0;
    flat.m[3][0] = 2;
    expectNear(transformCoord({1, 2, 3}, flat), {3, 2, 3});
}

TEST(Matrix, PreMultiplyAppliesTheGivenMatrixFirst) {
    Matrix combined = makeRotationX(kThirtyDegrees);
    Matrix translate = identity();
    translate.m[3][2] = 1;
    // The reverse order would leave the origin unturned and give (0, 0, 1).
    preMultiply(combined, translate);
    // Translated to (0, 0, 1) first, then rotated.
    expectNear(transformCoord({0, 0, 0}, combined), {0, 0.5f, 0.866025f});
}

}  // namespace
}  // namespace quorvel
