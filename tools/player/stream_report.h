#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/player/stream_figures.h"

namespace quorvel {

// The player's output: once a second a line per stream with what changed since the
// last, and at the end a line per stream and a summary that says whether every
// stream showed frames.
class StreamReport {
public:
    // "camera-1  shown 75 (+25)  late 0  dropped 0  buffer 160 ms  latency 210 ms
    // speed 1.00", with "-" for a figure that is not known.
    static std::string line(uint32_t camera, const StreamFigures& now, const StreamFigures& before);

    // One line per stream, each after `prefix`, the first of `figures` being camera
    // 1; remembers them as the base of the next lines' increments.
    std::string lines(const std::vector<StreamFigures>& figures, const std::string& prefix = "");

    static bool everyStreamShowed(const std::vector<StreamFigures>& figures);
    // "summary: 2 cameras, 3 s: 150 shown, 0 late, 0 dropped; every camera showed
    // frames", or which cameras showed none.
    static std::string summary(const std::vector<StreamFigures>& figures, int seconds);

private:
    std::vector<StreamFigures> before_;
};

}  // namespace quorvel
