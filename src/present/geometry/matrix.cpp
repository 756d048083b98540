/*
 * Builds view, projection and rotation matrices and applies them to points. The builders lay out
 * their values for row vectors, so a view axis sits in a column and a translation in row 3;
 * transformCoord and preMultiply rely on that layout. To chain steps, pass the one that should act
 * first to preMultiply as the left factor.
 */
#include "present/geometry/matrix.h"

#include <cmath>

namespace quorvel {
namespace {

Point minus(const Point& a, const Point& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

Point cross(const Point& a, const Point& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

float dot(const Point& a, const Point& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

Point normalise(const Point& p) {
    const float length = std::sqrt(dot(p, p));
    // A zero vector has no direction; returning it avoids dividing by zero.
    if (length == 0.0f) {
        return p;
    }
    return {p.x / length, p.y / length, p.z / length};
}

Matrix zero() {
    return Matrix{};
}

}  // namespace

Matrix identity() {
    Matrix result = zero();
    for (int i = 0; i < 4; ++i) {
        result.m[i][i] = 1.0f;
    }
    return result;
}

// The up vector must not be parallel to the viewing direction, or the cross product is zero and
// the x and y columns vanish.
Matrix makeLookAtLH(const Point& eye, const Point& at, const Point& up) {
    const Point z = normalise(minus(at, eye));
    const Point x = normalise(cross(up, z));
    // Already of unit length, since z and x are perpendicular unit vectors.
    const Point y = cross(z, x);
    return Matrix{{{x.x, y.x, z.x, 0.0f},
                   {x.y, y.y, z.y, 0.0f},
                   {x.z, y.z, z.z, 0.0f},
                   {-dot(x, eye), -dot(y, eye), -dot(z, eye), 1.0f}}};
}

Matrix makeOrthoOffCenterLH(float left, float right, float bottom, float top, float nearZ,
                            float farZ) {
    Matrix result = zero();
    result.m[0][0] = 2.0f / (right - left);
    result.m[1][1] = 2.0f / (top - bottom);
    result.m[2][2] = 1.0f / (farZ - nearZ);
    result.m[3][0] = (left + right) / (left - right);
    // With bottom 1 and top 0 the scale is -2 and this is 1, so y = 0 maps to 1 and y = 1 to -1.
    result.m[3][1] = (top + bottom) / (bottom - top);
    result.m[3][2] = nearZ / (nearZ - farZ);
    result.m[3][3] = 1.0f;
    return result;
}

Matrix makePerspectiveFovLH(float fovY, float aspect, float nearZ, float farZ) {
    const float yScale = 1.0f / std::tan(fovY / 2.0f);
    Matrix result = zero();
    result.m[0][0] = yScale / aspect;
    result.m[1][1] = yScale;
    result.m[2][2] = farZ / (farZ - nearZ);
    // Copies view-space z into w, so the divide in transformCoord shrinks points by depth.
    result.m[2][3] = 1.0f;
    // After the divide, depth nearZ comes out as 0 and farZ as 1.
    result.m[3][2] = -nearZ * farZ / (farZ - nearZ);
    return result;
}

// A positive angle turns +z towards +y.
Matrix makeRotationX(double angle) {
    const auto c = static_cast<float>(std::cos(angle));
    const auto s = static_cast<float>(std::sin(angle));
    return Matrix{{{1.0f, 0.0f, 0.0f, 0.0f},
                   {0.0f, c, -s, 0.0f},
                   {0.0f, s, c, 0.0f},
                   {0.0f, 0.0f, 0.0f, 1.0f}}};
}

// A positive angle turns +z towards -x.
Matrix makeRotationY(double angle) {
    const auto c = static_cast<float>(std::cos(angle));
    const auto s = static_cast<float>(std::sin(angle));
    return Matrix{{{c, 0.0f, s, 0.0f},
                   {0.0f, 1.0f, 0.0f, 0.0f},
                   {-s, 0.0f, c, 0.0f},
                   {0.0f, 0.0f, 0.0f, 1.0f}}};
}

Point transformCoord(const Point& p, const Matrix& matrix) {
    const auto& m = matrix.m;
    float w = p.x * m[0][3] + p.y * m[1][3] + p.z * m[2][3] + m[3][3];
    if (w == 0.0f) {
        w = 1.0f;
    }
    const auto column = [&](int c) {
        return (p.x * m[0][c] + p.y * m[1][c] + p.z * m[2][c] + m[3][c]) / w;
    };
    return {column(0), column(1), column(2)};
}

void preMultiply(Matrix& matrix, const Matrix& by) {
    // Built apart because each entry still reads the old values of matrix, which by may also refer
    // to.
    Matrix result = zero();
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            for (int k = 0; k < 4; ++k) {
                result.m[i][j] += by.m[i][k] * matrix.m[k][j];
            }
        }
    }
    matrix = result;
}

}  // namespace quorvel
