/*
 * Builds the StartBackchannel request: the shared helper makes the message with its code, kind and
 * sequence, and the camera list is then written as JSON text into one parameter beside the cookie.
 */
#include "clients/control/start_backchannel_request.h"

#include "clients/control/control_parameter_keys.h"
#include "clients/control/outgoing_control_message.h"
#include "foundation/diag/rapid_json.h"

namespace quorvel::ryx {
namespace {

// Writer adds no whitespace and does the escaping; an empty list gives "[]".
std::string requestContent(const std::vector<BackchannelCamera>& cameras) {
    json::StringBuffer buffer;
    json::Writer<json::StringBuffer> writer(buffer);
    writer.StartArray();
    for (const BackchannelCamera& camera : cameras) {
        writer.StartObject();
        writer.Key("cameraId");
        // Passing the length keeps the whole string, even if it holds a zero byte.
        writer.String(camera.cameraId.data(),
                      static_cast<rapidjson::SizeType>(camera.cameraId.size()));
        writer.Key("authToken");
        writer.String(camera.authToken.data(),
                      static_cast<rapidjson::SizeType>(camera.authToken.size()));
        writer.EndObject();
    }
    writer.EndArray();
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

ControlMessage startBackchannelRequest(uint32_t sequence, uint32_t cookie,
                                       const std::vector<BackchannelCamera>& cameras) {
    ControlMessage message =
        outgoingControlMessage(ControlCode::StartBackchannel, ControlKind::Request, sequence);
    // Decimal text of the full 32 bits, so 4294967295 goes out unshortened.
    message.parameters[param::kCookie] = std::to_string(cookie);
    message.parameters[param::kContent] = requestContent(cameras);
    return message;
}

}  // namespace quorvel::ryx
