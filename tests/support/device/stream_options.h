#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/device/device_clock.h"
#include "tests/support/device/recorded_timeline.h"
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

    // With a timeline, a recorded or key-picture StartStream plays it: a
    // LiveStatus "not live" after the descriptions, samples as fast as the window
    // lets them go, and NoMoreData at the end of the data. Without one such a
    // request plays the file once from its "startTime".
    std::optional<RecordedTimeline> timeline;
    // A live StartStream loops the file at its picture rate, each picture going
    // out when the clock reaches its time, after a LiveStatus "live", until the
    // stream is replaced or the connection ends. Otherwise the file goes out once.
    bool liveLoop = false;
    // The device's present: the live start time and the LiveStatus time. Empty for
    // the wall clock.
    std::shared_ptr<const DeviceClock> clock;

    // Something the stream does after a number of its samples have gone out.
    enum class Interruption {
        None,
        // Closes the connection.
        Drop,
        // Sends nothing more until DeviceConnection::resumeStream.
        Stall,
    };
    Interruption interruption = Interruption::None;
    size_t interruptAfter = 0;
};

struct StreamResult {
    size_t samplesSent = 0;
    bool complete = false;
    // Why the stream stopped early.
    std::string failure;
};

}  // namespace quorvel::testing::device
