/*
 * Builds the KeepAlive request through the shared message helper, always under the fixed sequence
 * 0.
 */
#include "clients/control/keep_alive_request.h"

#include "clients/control/outgoing_control_message.h"

namespace quorvel::ryx {

ControlMessage keepAliveRequest() {
    return outgoingControlMessage(ControlCode::KeepAlive, ControlKind::Request, kKeepAliveSequence);
}

}  // namespace quorvel::ryx
