#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "decode/frames/media_frame.h"
#include "present/fisheye/fisheye_control.h"

namespace quorvel::testing {

// The luma a synthetic scene shows in the world direction (x, y, z), the lens axis
// being +z: smooth, and different under every mirror and turn, so a view that looks
// the wrong way shows other values.
double sceneLuma(double x, double y, double z);

// The scene seen through an equidistant fisheye lens: a planar YUV 4:2:0 picture
// of `side` x `side` pixels, grey chroma, black outside the image circle.
class SyntheticFisheye {
public:
    SyntheticFisheye(int side, double focalLength);

    const fisheye::ImageParams& params() const { return params_; }
    // A frame over the picture; the picture must outlive it.
    MediaFramePtr frame();
    // The luma of the scene at elevation `rho` above the image plane and azimuth
    // `alpha` (counter-clockwise, the image's y growing downward).
    static double lumaAt(double alpha, double rho);

private:
    fisheye::ImageParams params_;
    std::vector<uint8_t> pixels_;
};

}  // namespace quorvel::testing
