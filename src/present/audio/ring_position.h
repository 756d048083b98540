#pragma once

#include <cstdint>

namespace quorvel {

// A cursor over a ring buffer of `size` bytes: where it is in the ring, and how
// many bytes it has passed since the last reset (never wrapping).
struct RingPosition {
    uint64_t size = 0;
    uint64_t position = 0;
    uint64_t total = 0;

    void clear();
    void reset(uint64_t ringSize);
    // Takes a cursor reading `p` of the ring; at most one wrap is assumed since the
    // previous reading.
    void setPosition(uint64_t p);
    // Moves on by `bytes`, wrapping in the ring; on a ring of size 0 only the total
    // grows.
    void advance(uint64_t bytes);
};

}  // namespace quorvel
