#pragma once

#include <cstdint>
#include <string>

#include "ryx/objects/ryx_records.h"

namespace quorvel::ryx {

// Switches an established stream to another stream name or RTSP URL; each goes
// out only when not empty. The device's response to it is not evaluated.
ControlMessage changeStreamRequest(uint32_t sequence, const std::string& streamName,
                                   const std::string& rtspUrl);

}  // namespace quorvel::ryx
