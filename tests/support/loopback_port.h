#pragma once

#include <chrono>
#include <cstdint>

namespace quorvel::testing {

// A TCP port on 127.0.0.1 that was free a moment ago (bound, read, released).
uint16_t findFreeLoopbackPort();
// True once something accepts connections on 127.0.0.1:`port`, polled until `timeout`.
bool waitForLoopbackListener(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace quorvel::testing
