/*
 * Turns a status number into log text by indexing a table, whose order must therefore follow the
 * values of ControlStatus.
 */
#include "clients/control/control_status.h"

#include <array>

namespace quorvel::ryx {

std::string controlStatusName(uint32_t status) {
    static constexpr std::array<const char*, 8> kNames = {
        "Ok",         "UnknownError",  "UnknownCommand", "NotFound",
        "BadRequest", "NotAuthorized", "InvalidState",   "MaxStreams",
    };
    return status < kNames.size() ? kNames[status] : std::to_string(status);
}

}  // namespace quorvel::ryx
