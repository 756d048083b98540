/*
 * Turns the two parameters of a LiveStatus message into one report through the shared numeric
 * reader, which also does the logging.
 */
#include "clients/control/live_status_notification.h"

#include "clients/control/control_parameter_keys.h"
#include "clients/control/numeric_parameter.h"

namespace quorvel::ryx {

std::optional<LiveStatusReport> readLiveStatus(const ControlMessage& message, const Logger& logger,
                                               std::string_view logTag) {
    const std::optional<int32_t> isLive =
        readNumericParameter<int32_t>(message, param::kIsLive, logger, logTag);
    const std::optional<int64_t> liveTime =
        readNumericParameter<int64_t>(message, param::kLiveTime, logger, logTag);
    // Checked only after both reads, so a message with two malformed values has both of them
    // logged.
    if (!isLive || !liveTime) {
        return std::nullopt;
    }
    return LiveStatusReport{*isLive != 0, Time(static_cast<uint64_t>(*liveTime))};
}

}  // namespace quorvel::ryx
