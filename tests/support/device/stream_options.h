#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/support/device/simulated_media.h"

namespace quorvel::testing::device {

struct StreamOptions {
    // The cookie of the request the stream serves, carried by its section header.
    uint16_t cookie = 1;
    std::string sectionText;
    MediaLayout layout;
    // Samples that may be sent and not yet acknowledged; 0 sends without waiting.
    uint32_t maxInFlight = 32;
    // How long the stream waits for an acknowledgement that opens the window.
    std::chrono::milliseconds ackDeadline{5000};
    // After the last sample, a NoMoreData notification with the cookie, as a
    // recording that has run out.
    bool endWithNoMoreData = false;
};

struct StreamResult {
    size_t samplesSent = 0;
    bool complete = false;
    // Why the stream stopped early.
    std::string failure;
};

}  // namespace quorvel::testing::device
