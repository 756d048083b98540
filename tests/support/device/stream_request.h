#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/device/device_objects.h"

namespace quorvel::testing::device {

// What a StartStream asks of a device, read as a device reads it: a number that
// is missing or not a number leaves the device's own choice in place.
struct StreamRequest {
    enum class Form { Live, Recorded, KeyPictures };

    // "iframe" "1" asks for key pictures, "startTime" "now" for live, anything
    // else for a recording.
    Form form = Form::Recorded;
    // The low 16 bits of "cookie", as a section header carries them.
    std::optional<uint16_t> cookie;
    std::optional<uint32_t> maxInFlight;
    // Empty for "now".
    std::optional<int64_t> startTime;
    // "searchDir" of a recording, "dir" of key pictures: "1" is backwards.
    bool backwards = false;
    // "interval" of key pictures, in whole seconds.
    std::chrono::seconds interval{0};
    // "authToken"; empty when the request carries none.
    std::string token;

    static StreamRequest read(const Control& request);
};

}  // namespace quorvel::testing::device
