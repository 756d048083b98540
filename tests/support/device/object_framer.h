#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/device/wire.h"

namespace quorvel::testing::device {

// Cuts the byte stream a device receives into whole objects. A length below the
// header or above kMaxObjectLength fails the stream for good: a device cannot find
// the next object after it.
class ObjectFramer {
public:
    // Large enough for the samples an engine sends back (audio), small enough that
    // a forged length cannot make the device buffer without end.
    static constexpr size_t kMaxObjectLength = 256 * 1024;

    enum class State { Header, Body, Failed };

    // Takes `size` bytes and appends every object they complete to `objects`;
    // false once the stream has failed (see error()).
    bool feed(const uint8_t* data, size_t size, std::vector<Bytes>& objects);

    State state() const { return state_; }
    static const char* stateName(State state);
    // Why the stream failed; empty while it has not.
    const std::string& error() const { return error_; }
    // Bytes of an object begun but not finished.
    size_t pending() const { return current_.object.size(); }

private:
    // The object being received.
    struct Exchange {
        Bytes object;
        uint32_t length = 0;
    };

    // Each takes what it needs from the front of [data, data + size) and says how
    // much it took.
    size_t readHeader(const uint8_t* data, size_t size, std::vector<Bytes>& objects);
    size_t readBody(const uint8_t* data, size_t size, std::vector<Bytes>& objects);
    void complete(std::vector<Bytes>& objects);
    void fail(const std::string& why);

    State state_ = State::Header;
    Exchange current_;
    std::string error_;
};

}  // namespace quorvel::testing::device
