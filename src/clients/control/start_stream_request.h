#pragma once

#include <cstdint>
#include <string>

#include "foundation/base/media_types.h"
#include "foundation/base/time.h"
#include "ryx/objects/ryx_records.h"

namespace quorvel::ryx {

// The samples a device may send ahead of their acknowledgement.
inline constexpr uint32_t kMaxSamplesInFlight = 32;

// What every form of StartStream carries besides the parameters of its form.
struct StreamRequestTarget {
    std::string cameraId;
    std::string streamName;
    // The request cookie of this stream; the device echoes it in its section headers.
    uint32_t cookie = 0;
    // 0 leaves the dimension unlimited and out of the request.
    uint32_t maxWidth = 0;
    uint32_t maxHeight = 0;
    // Empty: the request goes out without a token.
    std::string authToken;
};

// A recording from `startTime` on, searching in `direction`. A strict start asks
// for an export, which the device serves from exactly that time.
ControlMessage recordedStartRequest(uint32_t sequence, const StreamRequestTarget& target,
                                    Time startTime, dir::Direction direction, bool strict);

// Only the I-frames of a recording, spaced by `interval` in whole seconds.
ControlMessage iFrameStartRequest(uint32_t sequence, const StreamRequestTarget& target,
                                  Time startTime, Duration interval, dir::Direction direction);

// The live stream; `rtspUrl` goes out also when empty.
ControlMessage liveStartRequest(uint32_t sequence, const StreamRequestTarget& target,
                                const std::string& rtspUrl);

}  // namespace quorvel::ryx
