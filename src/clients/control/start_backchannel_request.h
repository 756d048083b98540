#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ryx/objects/ryx_records.h"

namespace quorvel::ryx {

// One camera a back channel is asked for, with its stream token (empty when the
// token could not be had).
struct BackchannelCamera {
    std::string cameraId;
    std::string authToken;
};

// A StartBackchannel request: "cookie" and "content", a compact JSON array with one
// {"cameraId","authToken"} object per camera in the given order.
ControlMessage startBackchannelRequest(uint32_t sequence, uint32_t cookie,
                                       const std::vector<BackchannelCamera>& cameras);

}  // namespace quorvel::ryx
