#pragma once

#include "decode/frames/media_frame.h"

namespace quorvel {

// Makes a new frame from a decoded one (the fisheye dewarper does). Called on a
// decoder pool thread, one frame at a time per decoder; may throw.
class FrameTransformer {
public:
    virtual ~FrameTransformer() = default;
    virtual MediaFramePtr transform(MediaFramePtr frame) = 0;
};

}  // namespace quorvel
