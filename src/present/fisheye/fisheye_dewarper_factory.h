#pragma once

#include <memory>

#include "present/fisheye/frame_transformer.h"

namespace quorvel {

class FisheyeDewarperFactory {
public:
    // A new software dewarper with its initial values: plain mode, ceiling mount,
    // pan 0, tilt 30, field of view 45.
    static std::shared_ptr<FisheyeDewarper> create();
};

}  // namespace quorvel
