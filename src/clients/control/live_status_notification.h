#pragma once

#include <optional>
#include <string_view>

#include "foundation/base/time.h"
#include "foundation/log/logger.h"
#include "ryx/objects/ryx_records.h"

namespace quorvel::ryx {

// What a LiveStatus notification reports.
struct LiveStatusReport {
    bool isLive = false;
    Time liveTime;

    bool operator==(const LiveStatusReport&) const = default;
};

// "isLive" (a signed 32-bit integer, live when not 0) and "liveTime" (signed
// microseconds since 1970); each reads as 0 when absent. Nothing when either is not
// a number, after a NOTICE line on `logger` that names it. Reactor thread.
std::optional<LiveStatusReport> readLiveStatus(const ControlMessage& message, const Logger& logger,
                                               std::string_view logTag);

}  // namespace quorvel::ryx
