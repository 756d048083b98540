#pragma once

#include "decode/frames/media_frame.h"
#include "foundation/base/time.h"

namespace quorvel::testing {

// A video frame without planes whose sample was taken at `time`, as the render
// states see a decoded frame.
MediaFramePtr frameAt(const Time& time);

}  // namespace quorvel::testing
