#pragma once

#include <cstdint>
#include <optional>

#include "foundation/base/time.h"

namespace quorvel {

// What one stream shows at a moment, as the command-line player prints it. A figure
// that cannot be known at the moment (no clock yet, not live) is empty.
struct StreamFigures {
    uint64_t shown = 0;
    uint64_t late = 0;
    uint64_t dropped = 0;
    // Media held between the network and the screen: the newest picture received
    // less the picture on screen.
    std::optional<Duration> buffer;
    // From the device's stamp of the frame on screen to its showing.
    std::optional<Duration> latency;
    // Render time per wall time, from the stream's speed monitor.
    std::optional<double> speed;
};

}  // namespace quorvel
