#pragma once

#include "foundation/base/random_source.h"

namespace quorvel {

class TimeProvider;

// The context's random source. Its bytes come from the system's cryptographically
// secure generator (OpenSSL's RAND_bytes): they serve as nonces, masks, keys and
// session ids, which must not be predictable from the clock. Any thread.
class PseudoRandomSource : public RandomSource {
public:
    // The provider is not used for seeding: the generator seeds itself.
    explicit PseudoRandomSource(TimeProvider& timeProvider);
    PseudoRandomSource();

    uint32_t next32() override;
    uint64_t next64() override;
    // Throws std::runtime_error when the generator cannot deliver.
    void fill(uint8_t* buffer, uint64_t count) override;
};

}  // namespace quorvel
