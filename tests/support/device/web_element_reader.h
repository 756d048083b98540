#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/device/wire.h"

namespace quorvel::testing::device {

// Cuts a byte stream of the device's web side into whole objects. With channel
// prefixes (a long-poll request body), an element that starts with '$' carries its
// channel number in its fourth byte and the object behind that four-byte prefix,
// and any other element is a bare object of channel 0. Without (what a device
// connection sends), every element is a bare object. A length below the object
// header or above kMaxObjectLength fails the stream for good.
class WebElementReader {
public:
    static constexpr size_t kMaxObjectLength = 16 * 1024 * 1024;
    static constexpr size_t kPrefixBytes = 4;
    static constexpr size_t kHeaderBytes = 8;
    static constexpr uint8_t kPrefixMark = 0x24;

    enum class State { Prefix, Header, Body, Failed };

    struct Element {
        int channel = 0;
        Bytes object;
    };

    explicit WebElementReader(bool channelPrefixes) : prefixed_(channelPrefixes) {}

    // Takes `size` bytes and appends every element they complete; false once the
    // stream has failed (see error()).
    bool feed(const uint8_t* data, size_t size, std::vector<Element>& elements);

    State state() const { return state_; }
    static const char* stateName(State state);
    const std::string& error() const { return error_; }
    // Bytes taken but not yet part of a whole element.
    size_t pending() const { return pending_.size() - at_; }

private:
    // The element being cut.
    struct Exchange {
        int channel = 0;
        uint32_t length = 0;
    };

    // Each says whether the driver can go on with what is pending.
    bool readPrefix();
    bool readHeader();
    bool readBody(std::vector<Element>& elements);
    size_t available() const { return pending_.size() - at_; }

    const bool prefixed_;
    State state_ = State::Prefix;
    Exchange current_;
    Bytes pending_;
    size_t at_ = 0;
    std::string error_;
};

}  // namespace quorvel::testing::device
