#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tests/support/device/device_objects.h"

namespace quorvel::testing::device {

// What a device answers to each control request. A test scripts the answer per
// code; a code without a script gets the device's usual answer: success for
// StartStream, ChangeStream and KeepAlive, success with one "Ok" entry per camera
// for StartBackchannel, UnknownCommand for any other request. Responses and
// notifications are never answered. Safe to use from any thread.
class ControlScript {
public:
    struct Reply {
        uint16_t status = kOk;
        std::map<std::string, std::string> parameters;
        // Send nothing at all, as a device that drops the request.
        bool silent = false;
    };

    void script(uint16_t code, Reply reply);
    void clear(uint16_t code);

    // The response to `request`, or nothing when none goes out.
    std::optional<Control> answer(const Control& request) const;

private:
    static Reply usualReply(const Control& request);

    mutable std::mutex mutex_;
    std::map<uint16_t, Reply> replies_;
};

}  // namespace quorvel::testing::device
