#pragma once

#include <cstdint>

namespace quorvel::ryx {

// What a control message asks for or reports. The wire carries the low 16 bits.
// Codes 1 to 6 and 200 go from the system to the device, 100 to 103 come back; no
// other code is sent, and a received message with any other code is ignored.
enum class ControlCode : uint32_t {
    StartStream = 1,
    ChangeStream = 4,
    KeepAlive = 5,
    StartBackchannel = 6,
    LiveStatus = 100,
    NoMoreData = 101,
    Timeout = 103,
    PtzMove = 200,
};

// A request is answered by a response of the same code and sequence; a
// notification is never answered.
enum class ControlKind : uint32_t {
    Request = 0,
    Response = 1,
    Notification = 2,
};

}  // namespace quorvel::ryx
