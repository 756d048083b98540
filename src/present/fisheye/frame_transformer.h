#pragma once

#include "decode/frames/media_frame.h"
#include "present/fisheye/fisheye_control.h"
#include "present/geometry/basic_rectangle.h"

namespace quorvel {

// Turns one frame into another (a dewarped view of it).
class FrameTransformer {
public:
    virtual ~FrameTransformer() = default;
    // Takes `frame` over; answers the new frame, or `frame` itself when there is
    // nothing to do.
    virtual MediaFramePtr transform(MediaFramePtr frame) = 0;
    virtual BasicRectSize<int> getOutputSize() = 0;
};

// A fisheye control that dewarps frames on the CPU, for still images.
class FisheyeDewarper : public FrameTransformer, public FisheyeControl {};

}  // namespace quorvel
