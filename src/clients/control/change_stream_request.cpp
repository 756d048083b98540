/*
 * Builds a ChangeStream request under the caller's sequence number and tests the two targets
 * independently: with both given both keys are set, with both empty the message is returned
 * without either.
 */
#include "clients/control/change_stream_request.h"

#include "clients/control/control_parameter_keys.h"
#include "clients/control/outgoing_control_message.h"

namespace quorvel::ryx {

ControlMessage changeStreamRequest(uint32_t sequence, const std::string& streamName,
                                   const std::string& rtspUrl) {
    ControlMessage message =
        outgoingControlMessage(ControlCode::ChangeStream, ControlKind::Request, sequence);
    if (!streamName.empty()) {
        message.parameters[param::kStreamName] = streamName;
    }
    if (!rtspUrl.empty()) {
        message.parameters[param::kUrl] = rtspUrl;
    }
    return message;
}

}  // namespace quorvel::ryx
