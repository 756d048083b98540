#pragma once

#include <cstdint>

namespace quorvel {

// Where components draw random numbers: credentials, nonces, masks, session ids.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual uint32_t next32() = 0;
    // The first next32() forms the high half, the second the low half.
    virtual uint64_t next64() = 0;
    virtual void fill(uint8_t* buffer, uint64_t count) = 0;
};

}  // namespace quorvel
