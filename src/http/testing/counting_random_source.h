#pragma once

#include <cstdint>

#include "foundation/base/random_source.h"

namespace quorvel::testing {

// Hands out 1, 2, 3, ... so that keys and masks drawn from it are known to the test.
class CountingRandomSource : public RandomSource {
public:
    uint32_t next32() override { return next_++; }
    uint64_t next64() override { return next_++; }
    void fill(uint8_t* buffer, uint64_t count) override {
        for (uint64_t i = 0; i < count; ++i) {
            buffer[i] = static_cast<uint8_t>(next_++);
        }
    }

private:
    uint32_t next_ = 1;
};

}  // namespace quorvel::testing
