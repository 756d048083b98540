#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel::tools {

// What the device simulator program serves, from its command line.
struct SimulatorOptions {
    // Cameras a host may ask for; the simulator names them "camera-1" onwards.
    static constexpr int kMaxCameras = 64;

    enum class Mode { Live, Recorded, Both };

    // 0 listens on a free port.
    int port = 0;
    // An IPv4 address of this network namespace to listen on, on a free port, for
    // peers in another namespace; empty listens on 127.0.0.1.
    std::string host;
    int cameras = 1;
    // A directory holding reference.h264 (H.264 as an Annex B stream, any size
    // and rate) and reference.ulaw; empty makes them with the ffmpeg CLI in a
    // temporary directory, as an IP camera sends them.
    std::string mediaDirectory;
    Mode mode = Mode::Both;
    // Keeps running when stdin ends (for a shell that gives it no terminal).
    bool ignoreStdin = false;
    // Also serves the device's web side (WebSocket upgrades, long-poll sessions).
    bool web = false;
    // Prints what the cameras receive: PTZ movements and back-channel audio.
    bool report = false;
};

// The options, or nothing with `error` set for a command line it cannot use.
std::optional<SimulatorOptions> parseSimulatorOptions(const std::vector<std::string>& arguments,
                                                      std::string& error);

// The names of the cameras the options give, in order.
std::vector<std::string> simulatedCameraIds(const SimulatorOptions& options);

extern const char* const kSimulatorUsage;

}  // namespace quorvel::tools
