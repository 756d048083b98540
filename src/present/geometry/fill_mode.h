#pragma once

#include <cstdint>

namespace quorvel::fillmode {

// How a frame fills its pane. Every value other than KeepAspectRatio stretches.
enum FillMode : int32_t {
    KeepAspectRatio = 0,
    Stretch = 1,
};

}  // namespace quorvel::fillmode
