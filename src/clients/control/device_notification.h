#pragma once

#include <optional>

#include "clients/control/control_code.h"
#include "ryx/objects/ryx_records.h"

namespace quorvel::ryx {

// The code of a notification the device sends (LiveStatus, NoMoreData, Timeout);
// nothing for any other message. Notifications match by code alone: their sequence
// is not looked at.
std::optional<ControlCode> deviceNotificationCode(const ControlMessage& message);

}  // namespace quorvel::ryx
