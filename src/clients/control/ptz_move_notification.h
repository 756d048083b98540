#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ryx/objects/ryx_records.h"

namespace quorvel::ryx {

// The axes of one movement; an axis without a value stays out of the message.
struct PtzAxes {
    std::optional<double> pan;
    std::optional<double> tilt;
    std::optional<double> zoom;
};

// A PtzMove notification: nothing answers it.
ControlMessage ptzMoveNotification(uint32_t sequence, const std::string& cameraId,
                                   const std::string& bearerToken, const PtzAxes& axes);

}  // namespace quorvel::ryx
