/*
 * Builds the three forms of StartStream. Each public function converts its start time to text,
 * lets startRequest fill in the parameters that all forms share, and then adds its own keys to the
 * returned message.
 */
#include "clients/control/start_stream_request.h"

#include "clients/control/control_parameter_keys.h"
#include "clients/control/control_value_text.h"
#include "clients/control/outgoing_control_message.h"

namespace quorvel::ryx {
namespace {

// Takes the start time as text because the live form sends a fixed word where the others send a
// time.
ControlMessage startRequest(uint32_t sequence, const StreamRequestTarget& target,
                            std::string startTime) {
    ControlMessage message =
        outgoingControlMessage(ControlCode::StartStream, ControlKind::Request, sequence);
    auto& parameters = message.parameters;
    parameters[param::kCameraId] = target.cameraId;
    parameters[param::kStreamName] = target.streamName;
    parameters[param::kStartTime] = std::move(startTime);
    parameters[param::kMaxInFlight] = std::to_string(kMaxSamplesInFlight);
    parameters[param::kCookie] = std::to_string(target.cookie);
    // The two limits are independent: a target with only a width of 640 sends maxWidth and no
    // maxHeight.
    if (target.maxWidth != 0) {
        parameters[param::kMaxWidth] = std::to_string(target.maxWidth);
    }
    if (target.maxHeight != 0) {
        parameters[param::kMaxHeight] = std::to_string(target.maxHeight);
    }
    if (!target.authToken.empty()) {
        parameters[param::kAuthToken] = target.authToken;
    }
    return message;
}

}  // namespace

ControlMessage recordedStartRequest(uint32_t sequence, const StreamRequestTarget& target,
                                    Time startTime, dir::Direction direction, bool strict) {
    ControlMessage message = startRequest(sequence, target, timeText(startTime));
    // The direction goes under kSearchDir here but under kDir in the I-frame form; the text is
    // made the same way.
    message.parameters[param::kSearchDir] = directionText(direction);
    // A start that is not strict leaves the key out instead of sending a false value.
    if (strict) {
        message.parameters[param::kIsExport] = kFlagText;
    }
    return message;
}

ControlMessage iFrameStartRequest(uint32_t sequence, const StreamRequestTarget& target,
                                  Time startTime, Duration interval, dir::Direction direction) {
    ControlMessage message = startRequest(sequence, target, timeText(startTime));
    message.parameters[param::kIFrame] = kFlagText;
    // The fraction is cut, not rounded: 1500 milliseconds go out as "1".
    message.parameters[param::kInterval] = wholeSecondsText(interval);
    message.parameters[param::kDir] = directionText(direction);
    return message;
}

ControlMessage liveStartRequest(uint32_t sequence, const StreamRequestTarget& target,
                                const std::string& rtspUrl) {
    ControlMessage message = startRequest(sequence, target, kLiveStartTimeText);
    message.parameters[param::kUrl] = rtspUrl;
    return message;
}

}  // namespace quorvel::ryx
