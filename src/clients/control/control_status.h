#pragma once

#include <cstdint>
#include <string>

namespace quorvel::ryx {

// The outcome a response reports. Requests and notifications carry Ok. Of the
// failures only NotFound, NotAuthorized and MaxStreams change what a client does;
// every other value, listed or not, is a plain failure.
enum class ControlStatus : uint32_t {
    Ok = 0,
    UnknownError = 1,
    UnknownCommand = 2,
    NotFound = 3,
    BadRequest = 4,
    NotAuthorized = 5,
    InvalidState = 6,
    MaxStreams = 7,
};

// The name a log line prints for a status: "Ok" to "MaxStreams", and the decimal
// number for a value beyond them.
std::string controlStatusName(uint32_t status);

}  // namespace quorvel::ryx
