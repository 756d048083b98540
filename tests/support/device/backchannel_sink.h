#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tests/support/device/device_objects.h"

namespace quorvel::testing::device {

// The device's side of the audio back channels, per camera: which token a camera
// takes, the status it answers a StartBackchannel with, and the audio it received
// while its back channel was open, in the order of arrival. A back channel opens
// on the connection whose StartBackchannel response gave the camera status Ok and
// stays open until another connection opens it. Safe to use from any thread.
class BackchannelSink {
public:
    // Audio kept per camera; what arrives beyond it is counted, not kept.
    static constexpr size_t kMaxAudioBytes = 16 << 20;

    // From now on `cameraId` answers NotAuthorized unless its "authToken" is `token`.
    void requireToken(const std::string& cameraId, const std::string& token);
    // `cameraId` answers `status` whatever its token.
    void answerWith(const std::string& cameraId, uint16_t status);

    // The per-camera status for one entry of a StartBackchannel request.
    uint16_t statusFor(const std::string& cameraId, const std::string& authToken) const;
    // After a StartBackchannel response went out on `connection`: opens every
    // camera its content gives status Ok.
    void opened(int connection, const Control& response);
    // A track description arrived on `connection`.
    void described(int connection);
    // A sample's payload arrived on `connection`; false when the connection's open
    // back channels had no track description yet.
    bool received(int connection, const Bytes& payload);

    // The audio `cameraId` kept so far.
    Bytes audio(const std::string& cameraId) const;
    // True once `cameraId` holds at least `bytes` bytes of audio within `timeout`.
    bool waitForAudio(const std::string& cameraId, size_t bytes,
                      std::chrono::milliseconds timeout) const;
    // Bytes a camera received beyond kMaxAudioBytes.
    size_t overflow(const std::string& cameraId) const;

private:
    struct Camera {
        std::optional<std::string> requiredToken;
        std::optional<uint16_t> status;
        // The connection its back channel is open on; -1 while closed.
        int connection = -1;
        Bytes audio;
        size_t overflow = 0;
    };

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, Camera> cameras_;
    // Connections that have sent a track description.
    std::map<int, bool> describedConnections_;
};

}  // namespace quorvel::testing::device
