#pragma once

#include <cstdint>

#include "ryx/objects/ryx_records.h"

namespace quorvel::ryx {

// Keep-alives stand outside the command count: they carry this sequence and leave
// the sender's counter as it is, so they never disturb response matching.
inline constexpr uint32_t kKeepAliveSequence = 0;

// A KeepAlive request: no parameters; its response is not evaluated.
ControlMessage keepAliveRequest();

}  // namespace quorvel::ryx
