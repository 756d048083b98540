/*
 * Reads the cookie and the error of a NoMoreData message through the shared numeric reader and
 * returns them together or not at all.
 */
#include "clients/control/no_more_data_notification.h"

#include "clients/control/control_parameter_keys.h"
#include "clients/control/numeric_parameter.h"

namespace quorvel::ryx {

std::optional<NoMoreDataReport> readNoMoreData(const ControlMessage& message, const Logger& logger,
                                               std::string_view logTag) {
    const std::optional<uint32_t> cookie =
        readNumericParameter<uint32_t>(message, param::kCookie, logger, logTag);
    const std::optional<int32_t> error =
        readNumericParameter<int32_t>(message, param::kError, logger, logTag);
    // An absent error has already become 0 here, so an empty optional can only mean unreadable
    // text.
    if (!cookie || !error) {
        return std::nullopt;
    }
    return NoMoreDataReport{*cookie, *error};
}

}  // namespace quorvel::ryx
