#pragma once

#include <cstdint>

#include "clients/control/control_code.h"
#include "ryx/objects/ryx_records.h"

namespace quorvel::ryx {

// A message the system sends, before its parameters: requests and notifications
// carry status 0.
inline ControlMessage outgoingControlMessage(ControlCode code, ControlKind kind,
                                             uint32_t sequence) {
    ControlMessage message;
    message.code = static_cast<uint32_t>(code);
    message.kind = static_cast<uint32_t>(kind);
    message.sequence = sequence;
    return message;
}

}  // namespace quorvel::ryx
