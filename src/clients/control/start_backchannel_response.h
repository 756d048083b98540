#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/log/logger.h"
#include "ryx/objects/ryx_records.h"

namespace quorvel::ryx {

// The device's answer for one camera of a StartBackchannel request: a control
// status, 0 when its back channel is open.
struct BackchannelCameraStatus {
    std::string cameraId;
    int32_t status = 0;

    bool operator==(const BackchannelCameraStatus&) const = default;
};

// The "content" of a successful StartBackchannel response (empty text when
// absent): a JSON array of objects with a string "cameraId" and a numeric
// "status", a fraction cut off toward zero; other members are ignored. Nothing when
// the content is anything else, after a WARNING line on `logger` with the content.
std::optional<std::vector<BackchannelCameraStatus>> readStartBackchannelResponse(
    const ControlMessage& message, const Logger& logger);

}  // namespace quorvel::ryx
