#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/log/logger.h"
#include "ryx/objects/ryx_records.h"

namespace quorvel::ryx {

// What a NoMoreData notification reports: the cookie of the stream that ended and
// its error, 0 for a regular end.
struct NoMoreDataReport {
    uint32_t cookie = 0;
    int32_t error = 0;

    bool operator==(const NoMoreDataReport&) const = default;
};

// "cookie" (unsigned 32-bit) and "error" (signed 32-bit); each reads as 0 when
// absent. Nothing when either is not a number, after a NOTICE line on `logger` that
// names it. Reactor thread.
std::optional<NoMoreDataReport> readNoMoreData(const ControlMessage& message, const Logger& logger,
                                               std::string_view logTag);

}  // namespace quorvel::ryx
