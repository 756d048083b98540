#pragma once

namespace quorvel {

// A 4 x 4 matrix in the Direct3D 9 convention: row-major, points are row vectors
// multiplied from the left (p' = p x M), the translation in row 3. Its layout is
// that of D3DMATRIX, so it goes to SetTransform unchanged.
struct Matrix {
    float m[4][4];
};

struct Point {
    float x;
    float y;
    float z;
};

// The unit matrix.
Matrix identity();
// Left-handed view matrix looking from `eye` to `at`.
Matrix makeLookAtLH(const Point& eye, const Point& at, const Point& up);
// Left-handed off-centre orthographic projection. With bottom > top (bottom 1, top 0
// for the unit square) y = 0 lands at the top of the viewport.
Matrix makeOrthoOffCenterLH(float left, float right, float bottom, float top, float nearZ,
                            float farZ);
// Left-handed perspective projection; `fovY` in radians.
Matrix makePerspectiveFovLH(float fovY, float aspect, float nearZ, float farZ);
// Rotations about the x and y axes; angles in radians.
Matrix makeRotationX(double angle);
Matrix makeRotationY(double angle);
// `p` transformed by `matrix` with the perspective divide; a w of exactly 0 counts as 1.
Point transformCoord(const Point& p, const Matrix& matrix);
// `matrix` becomes `by` x `matrix`.
void preMultiply(Matrix& matrix, const Matrix& by);

}  // namespace quorvel
