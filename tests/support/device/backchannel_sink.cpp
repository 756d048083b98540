/*
 * Keeps, per camera, what the device answers to a StartBackchannel and the audio that then
 * arrives. statusFor() supplies the status while the response is built, opened() ties the accepted
 * cameras to the connection once it is sent, and received() adds each payload to the cameras tied
 * to that connection. One mutex guards both maps, and waitForAudio() sleeps on the condition
 * variable that received() notifies.
 */
#include "tests/support/device/backchannel_sink.h"

#include <algorithm>

#include <rapidjson/document.h>

namespace quorvel::testing::device {

void BackchannelSink::requireToken(const std::string& cameraId, const std::string& token) {
    std::lock_guard lock(mutex_);
    cameras_[cameraId].requiredToken = token;
}

void BackchannelSink::answerWith(const std::string& cameraId, uint16_t status) {
    std::lock_guard lock(mutex_);
    cameras_[cameraId].status = status;
}

uint16_t BackchannelSink::statusFor(const std::string& cameraId,
                                    const std::string& authToken) const {
    std::lock_guard lock(mutex_);
    const auto camera = cameras_.find(cameraId);
    if (camera == cameras_.end()) {
        return kOk;
    }
    // A status set by answerWith() is looked at first, so even a wrong token gets kOk when that is
    // the status set.
    if (camera->second.status) {
        return *camera->second.status;
    }
    if (camera->second.requiredToken && *camera->second.requiredToken != authToken) {
        return kNotAuthorized;
    }
    return kOk;
}

void BackchannelSink::opened(int connection, const Control& response) {
    const auto content = response.parameters.find("content");
    if (response.status != kOk || content == response.parameters.end()) {
        return;
    }
    rapidjson::Document entries;
    if (entries.Parse(content->second.c_str()).HasParseError() || !entries.IsArray()) {
        return;
    }
    std::lock_guard lock(mutex_);
    // Opening clears the mark, so a track description sent before this response does not count for
    // the audio that follows it.
    describedConnections_[connection] = false;
    for (const auto& entry : entries.GetArray()) {
        if (entry.IsObject() && entry.HasMember("cameraId") && entry["cameraId"].IsString() &&
            entry.HasMember("status") && entry["status"].IsInt() &&
            entry["status"].GetInt() == kOk) {
            // Overwriting the connection moves the back channel here from wherever it was open.
            // Audio kept earlier stays, and new payloads are appended to it.
            cameras_[entry["cameraId"].GetString()].connection = connection;
        }
    }
}

void BackchannelSink::described(int connection) {
    std::lock_guard lock(mutex_);
    describedConnections_[connection] = true;
}

bool BackchannelSink::received(int connection, const Bytes& payload) {
    bool any = false;
    bool described = false;
    {
        std::lock_guard lock(mutex_);
        described = describedConnections_[connection];
        for (auto& [id, camera] : cameras_) {
            if (camera.connection != connection) {
                continue;
            }
            any = true;
            // Cannot wrap below zero, as no insert exceeds the room left. With 16777000 bytes held
            // of 16777216, a payload of 320 bytes has 216 kept and 104 added to the overflow.
            const size_t room = kMaxAudioBytes - camera.audio.size();
            const size_t kept = std::min(room, payload.size());
            camera.audio.insert(camera.audio.end(), payload.begin(), payload.begin() + kept);
            camera.overflow += payload.size() - kept;
        }
    }
    changed_.notify_all();
    // A connection without an open back channel gives true: the missing description matters only
    // where a camera took the audio.
    return !any || described;
}

Bytes BackchannelSink::audio(const std::string& cameraId) const {
    std::lock_guard lock(mutex_);
    const auto camera = cameras_.find(cameraId);
    return camera == cameras_.end() ? Bytes() : camera->second.audio;
}

bool BackchannelSink::waitForAudio(const std::string& cameraId, size_t bytes,
                                   std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        // Looked up anew at each wake-up, since the camera may get its entry only while this
        // waits. A camera without an entry fails the test even for zero bytes.
        const auto camera = cameras_.find(cameraId);
        return camera != cameras_.end() && camera->second.audio.size() >= bytes;
    });
}

size_t BackchannelSink::overflow(const std::string& cameraId) const {
    std::lock_guard lock(mutex_);
    const auto camera = cameras_.find(cameraId);
    return camera == cameras_.end() ? 0 : camera->second.overflow;
}

}  // namespace quorvel::testing::device
