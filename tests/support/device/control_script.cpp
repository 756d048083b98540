#include "tests/support/device/control_script.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace quorvel::testing::device {

namespace {

// One {"cameraId", "status": 0} per camera of the request's "content"; an empty
// array when the content names none.
std::string backchannelContent(const Control& request) {
    rapidjson::Document cameras;
    const auto content = request.parameters.find("content");
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartArray();
    if (content != request.parameters.end() &&
        !cameras.Parse(content->second.c_str()).HasParseError() && cameras.IsArray()) {
        for (const auto& camera : cameras.GetArray()) {
            if (camera.IsObject() && camera.HasMember("cameraId") &&
                camera["cameraId"].IsString()) {
                writer.StartObject();
                writer.Key("cameraId");
                writer.String(camera["cameraId"].GetString());
                writer.Key("status");
                writer.Int(kOk);
                writer.EndObject();
            }
        }
    }
    writer.EndArray();
    return text.GetString();
}

}  // namespace

void ControlScript::script(uint16_t code, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[code] = std::move(reply);
}

void ControlScript::clear(uint16_t code) {
    std::lock_guard lock(mutex_);
    replies_.erase(code);
}

ControlScript::Reply ControlScript::usualReply(const Control& request) {
    switch (request.code) {
        case kStartStream:
        case kChangeStream:
        case kKeepAlive:
            return Reply{};
        case kStartBackchannel:
            return Reply{kOk, {{"content", backchannelContent(request)}}};
        default: {
            Reply unknown;
            unknown.status = kUnknownCommand;
            return unknown;
        }
    }
}

std::optional<Control> ControlScript::answer(const Control& request) const {
    if (request.kind != kRequest) {
        return std::nullopt;
    }
    Reply reply;
    {
        std::lock_guard lock(mutex_);
        const auto scripted = replies_.find(request.code);
        reply = scripted != replies_.end() ? scripted->second : usualReply(request);
    }
    if (reply.silent) {
        return std::nullopt;
    }
    Control response;
    response.kind = kResponse;
    response.code = request.code;
    response.sequence = request.sequence;
    response.status = reply.status;
    response.parameters = std::move(reply.parameters);
    return response;
}

}  // namespace quorvel::testing::device
