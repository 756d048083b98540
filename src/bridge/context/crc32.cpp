/*
 * Computes a CRC-32 one byte at a time with a table built at compile time.
 */
#include "bridge/context/crc32.h"

#include <array>

namespace quorvel {
namespace {

constexpr uint32_t kReflectedPolynomial = 0xEDB88320u;

// Entry i is the effect of eight single-bit steps on the byte i. For 128, seven plain shifts leave
// 1 and the eighth step gives the polynomial itself.
constexpr std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < table.size(); ++i) {
        uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 1u) != 0 ? (value >> 1) ^ kReflectedPolynomial : value >> 1;
        }
        table[i] = value;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = makeTable();

}  // namespace

void Crc32::update(const uint8_t* begin, const uint8_t* end) {
    for (const uint8_t* byte = begin; byte != end; ++byte) {
        // The low byte of the register, mixed with the input, picks the entry, so the mask keeps
        // the index within 0 to 255.
        register_ = (register_ >> 8) ^ kTable[(register_ ^ *byte) & 0xFFu];
    }
}

}  // namespace quorvel
