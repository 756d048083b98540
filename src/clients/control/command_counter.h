#pragma once

#include <cstdint>

namespace quorvel::ryx {

// A sending client's count of its numbered control messages: 0 at construction,
// the first message carries 1. Never reset; it wraps after 2^32 messages.
class CommandCounter {
public:
    uint32_t next() { return ++count_; }
    uint32_t current() const { return count_; }

private:
    uint32_t count_ = 0;
};

}  // namespace quorvel::ryx
