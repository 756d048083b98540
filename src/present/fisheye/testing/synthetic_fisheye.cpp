/*
 * Builds a grey fisheye test picture whose brightness in a given direction is known by formula.
 * The constructor turns pixel positions into viewing directions and stores the scene's luma there;
 * lumaAt() gives the same value for comparison, and frame() wraps the stored bytes without
 * rebuilding them.
 */
#include "present/fisheye/testing/synthetic_fisheye.h"

#include <algorithm>
#include <cmath>

#include "decode/frames/frame_deleter.h"
#include "decode/frames/frame_format.h"

namespace quorvel::testing {

namespace {
constexpr double kPi = 3.14159265358979323846;
}  // namespace

double sceneLuma(double x, double y, double z) {
    // The amplitudes add up to 100, so values stay within 28 to 228 and fit a byte without
    // clipping.
    return 128.0 + 45.0 * std::sin(4.0 * x + 0.7) + 35.0 * std::cos(3.0 * y - 0.4) +
           20.0 * std::sin(5.0 * z + 2.0 * x);
}

double SyntheticFisheye::lumaAt(double alpha, double rho) {
    return sceneLuma(std::cos(alpha) * std::cos(rho), std::sin(alpha) * std::cos(rho),
                     std::sin(rho));
}

// Filling with 128 makes the chroma neutral; the loops overwrite just the first side * side bytes,
// the luma plane.
SyntheticFisheye::SyntheticFisheye(int side, double focalLength)
    : pixels_(static_cast<size_t>(side) * side * 3 / 2, 128) {
    params_.size = {side, side};
    params_.center = {side / 2, side / 2};
    params_.focalLength = focalLength;
    for (int row = 0; row < side; ++row) {
        for (int column = 0; column < side; ++column) {
            // Pixel centres; the image's y grows downward, the azimuth counter-clockwise.
            const double dx = column + 0.5 - params_.center.x;
            const double dy = params_.center.y - (row + 0.5);
            // The angle off the axis grows linearly with distance, so the image circle has radius
            // focalLength * pi / 2.
            const double theta = std::hypot(dx, dy) / focalLength;
            double luma = 0;
            if (theta <= kPi / 2) {
                luma = lumaAt(std::atan2(dy, dx), kPi / 2 - theta);
            }
            pixels_[static_cast<size_t>(row) * side + column] =
                static_cast<uint8_t>(std::clamp(std::lround(luma), 0L, 255L));
        }
    }
}

MediaFramePtr SyntheticFisheye::frame() {
    const auto side = static_cast<uint64_t>(params_.size.width);
    const uint64_t luma = side * side;
    // The three planes share one buffer: with side 4, Y starts at 0, U at 16 and V at 20.
    const MediaDataBuffer planes[3] = {
        MediaDataBuffer(pixels_.data(), pixels_.size(), side, 0, luma),
        MediaDataBuffer(pixels_.data(), pixels_.size(), side / 2, luma, luma / 4),
        MediaDataBuffer(pixels_.data(), pixels_.size(), side / 2, luma + luma / 4, luma / 4)};
    return MediaFramePtr(
        MediaFrame::Builder(mtype::Video, frameformat::I420, &GenericFrameDeleter::instance())
            .width(side)
            .height(side)
            .buffers(planes, 3)
            .buildNew());
}

}  // namespace quorvel::testing
