/*
 * Decides what the device answers to a control request. answer() takes the first of three sources
 * that has something: a reply queued for one request, the standing script for the code, or the
 * usual reply, which for StartBackchannel asks the sink about each camera. The mutex covers the
 * choice, so a reply queued once is used once even when several connections ask at the same time.
 */
#include "tests/support/device/control_script.h"

#include <algorithm>
#include <stdexcept>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace quorvel::testing::device {

namespace {

// One {"cameraId", "status"} per camera of the request's "content", the status as
// `sink` gives it for the camera's token; an empty array when the content names
// none.
std::string backchannelContent(const Control& request, const BackchannelSink& sink) {
    rapidjson::Document cameras;
    const auto content = request.parameters.find("content");
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartArray();
    if (content != request.parameters.end() &&
        !cameras.Parse(content->second.c_str()).HasParseError() && cameras.IsArray()) {
        for (const auto& camera : cameras.GetArray()) {
            // An entry without a string "cameraId" gets no entry in the answer, so the answer can
            // be shorter than the request.
            if (camera.IsObject() && camera.HasMember("cameraId") &&
                camera["cameraId"].IsString()) {
                writer.StartObject();
                writer.Key("cameraId");
                writer.String(camera["cameraId"].GetString());
                const bool hasToken =
                    camera.HasMember("authToken") && camera["authToken"].IsString();
                writer.Key("status");
                // A missing or non-string token is passed on as the empty string, which a camera
                // that requires another token refuses. The sink takes its own mutex here while
                // answer() holds this class's; the sink does not call back, so the two are taken
                // in this order only.
                writer.Int(sink.statusFor(camera["cameraId"].GetString(),
                                          hasToken ? camera["authToken"].GetString() : ""));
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
    // Replies queued by scriptNext() for the code stay queued.
    replies_.erase(code);
}

void ControlScript::scriptNext(uint16_t code, Reply reply) {
    std::lock_guard lock(mutex_);
    // The limit counts the replies of all codes together, not those of one code.
    if (nextReplies_.size() >= kMaxNextReplies) {
        throw std::length_error("more than " + std::to_string(kMaxNextReplies) +
                                " replies queued for single requests");
    }
    nextReplies_.emplace_back(code, std::move(reply));
}

void ControlScript::requireStreamToken(std::string token) {
    std::lock_guard lock(mutex_);
    requiredToken_ = std::move(token);
}

// The caller holds the mutex. The search runs from the front, so replies for one code leave in the
// order they were queued, and those for other codes keep their places: with replies for codes A,
// B, A queued, a request of B takes the second and leaves both of A's.
std::optional<ControlScript::Reply> ControlScript::takeNextReply(uint16_t code) {
    const auto queued = std::find_if(nextReplies_.begin(), nextReplies_.end(),
                                     [code](const auto& next) { return next.first == code; });
    if (queued == nextReplies_.end()) {
        return std::nullopt;
    }
    Reply reply = std::move(queued->second);
    nextReplies_.erase(queued);
    return reply;
}

// The caller holds the mutex, which guards the required token read here.
ControlScript::Reply ControlScript::usualReply(const Control& request) const {
    switch (request.code) {
        case kStartStream: {
            const auto token = request.parameters.find("authToken");
            Reply reply;
            if (!requiredToken_.empty() &&
                (token == request.parameters.end() || token->second != requiredToken_)) {
                reply.status = kNotAuthorized;
            }
            return reply;
        }
        case kChangeStream:
        case kKeepAlive:
            return Reply{};
        case kStartBackchannel:
            return Reply{kOk, {{"content", backchannelContent(request, backchannels_)}}};
        default: {
            Reply unknown;
            unknown.status = kUnknownCommand;
            return unknown;
        }
    }
}

std::optional<Control> ControlScript::answer(const Control& request) {
    if (request.kind != kRequest) {
        return std::nullopt;
    }
    Reply reply;
    {
        std::lock_guard lock(mutex_);
        const auto scripted = replies_.find(request.code);
        // Taking the queued reply changes only the queue, so the iterator into the scripts stays
        // valid for the other branch.
        if (auto next = takeNextReply(request.code)) {
            reply = std::move(*next);
        } else {
            reply = scripted != replies_.end() ? scripted->second : usualReply(request);
        }
    }
    // A silent reply from the queue has been used up by now, so the next request of the code is
    // answered again by its script or the usual reply.
    if (reply.silent) {
        return std::nullopt;
    }
    Control response;
    response.kind = kResponse;
    response.code = request.code;
    // The request's sequence number goes back unchanged, so that the asker can match the response
    // to its request.
    response.sequence = request.sequence;
    response.status = reply.status;
    response.parameters = std::move(reply.parameters);
    return response;
}

}  // namespace quorvel::testing::device
