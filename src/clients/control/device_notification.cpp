/*
 * Filters by kind first, then looks the code up among the three notification codes, so a response
 * with code 101 is turned away before its code is read.
 */
#include "clients/control/device_notification.h"

namespace quorvel::ryx {

std::optional<ControlCode> deviceNotificationCode(const ControlMessage& message) {
    if (message.kind != static_cast<uint32_t>(ControlKind::Notification)) {
        return std::nullopt;
    }
    for (const ControlCode code :
         {ControlCode::LiveStatus, ControlCode::NoMoreData, ControlCode::Timeout}) {
        if (message.code == static_cast<uint32_t>(code)) {
            return code;
        }
    }
    return std::nullopt;
}

}  // namespace quorvel::ryx
