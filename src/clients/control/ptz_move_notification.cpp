/*
 * Builds the PtzMove notification on the shared message head. Camera id and bearer token are
 * written in every case, even when empty, while an axis is sent only when it is set.
 */
#include "clients/control/ptz_move_notification.h"

#include "clients/control/control_parameter_keys.h"
#include "clients/control/control_value_text.h"
#include "clients/control/outgoing_control_message.h"

namespace quorvel::ryx {
namespace {

// Tests whether a value is present, not whether it is non-zero: an axis set to 0.0 is still sent,
// and an unset one leaves no key.
void addAxis(ControlMessage& message, const char* key, const std::optional<double>& value) {
    if (value) {
        message.parameters[key] = axisText(*value);
    }
}

}  // namespace

ControlMessage ptzMoveNotification(uint32_t sequence, const std::string& cameraId,
                                   const std::string& bearerToken, const PtzAxes& axes) {
    ControlMessage message =
        outgoingControlMessage(ControlCode::PtzMove, ControlKind::Notification, sequence);
    message.parameters[param::kCameraId] = cameraId;
    message.parameters[param::kBearerToken] = bearerToken;
    addAxis(message, param::kPan, axes.pan);
    addAxis(message, param::kTilt, axes.tilt);
    addAxis(message, param::kZoom, axes.zoom);
    return message;
}

}  // namespace quorvel::ryx
