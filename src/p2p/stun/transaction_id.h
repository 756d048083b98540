#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvel::stun {

// The 12 bytes that tie a STUN response to its request. All zero by default; new
// ones come from the STUN agent, which draws them from the secure random source.
class TransactionId {
public:
    static constexpr size_t kSize = 12;

    TransactionId() = default;
    // Throws std::logic_error "Transaction ID is wrong size" unless `size` is 12.
    TransactionId(const uint8_t* bytes, size_t size);

    const uint8_t* data() const { return bytes_.data(); }
    static constexpr size_t size() { return kSize; }

    bool operator==(const TransactionId&) const = default;

private:
    std::array<uint8_t, kSize> bytes_{};
};

}  // namespace quorvel::stun
