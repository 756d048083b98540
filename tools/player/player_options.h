#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/time.h"

namespace quorvel {

// Where recorded playback starts: an absolute time, or so many seconds before the
// moment the player starts.
struct PlayFrom {
    std::optional<Time> at;
    int64_t secondsBeforeNow = 0;

    Time resolve(const Time& now) const {
        return at ? *at : now - Duration::seconds(secondsBeforeNow);
    }
};

struct DeviceAddress {
    std::string host;
    int port = 0;
};

// The command line of the player.
struct PlayerOptions {
    static constexpr int kMaxCameras = 64;
    static constexpr int kMaxSeconds = 24 * 60 * 60;

    int cameras = 1;
    int seconds = 10;
    // Empty: live.
    std::optional<PlayFrom> from;
    // Empty: the built-in device simulator.
    std::optional<DeviceAddress> device;
    // Empty: no pictures saved.
    std::string savePngDirectory;
    bool help = false;
};

// Throws std::invalid_argument with a message naming the option and what it takes.
PlayerOptions parsePlayerOptions(const std::vector<std::string>& arguments);

// "--from" takes "YYYY-MM-DDTHH:MM:SS" (UTC, an optional trailing "Z") or a whole
// number of seconds before now. Throws std::invalid_argument.
PlayFrom parsePlayFrom(const std::string& text);

std::string playerUsage();

}  // namespace quorvel
