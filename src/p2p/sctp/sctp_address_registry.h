#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvel {

class SctpUdpOutput;

// Maps usrsctp's AF_CONN address values to the outputs that carry their packets.
// A handle holds the slot index in bits 0 to 15 and the slot's generation in bits
// 16 to 31, so a packet for a link that is gone never reaches a newer link that took
// the same slot. Handle 0 names nothing (a taken slot never has generation 0).
//
// No lock of its own: add and remove run on the reactor thread or under the reactor
// lock, and lookups run inside usrsctp calls made there. The library must be
// initialised (an SctpUdpService alive) while addresses are added or removed.
class SctpAddressRegistry {
public:
    static constexpr size_t kSlotCount = 1024;
    static constexpr uint32_t kMaxGeneration = 0xFFFF;
    // What a packet for an unknown address is refused with (ENODEV).
    static constexpr int kUnknownAddressError = 19;

    // The process's table, the one usrsctp's packet output consults.
    static SctpAddressRegistry& instance();

    SctpAddressRegistry() = default;
    SctpAddressRegistry(const SctpAddressRegistry&) = delete;
    SctpAddressRegistry& operator=(const SctpAddressRegistry&) = delete;

    // Takes the first free slot from where the last search ended and registers its
    // handle with usrsctp; 0 when every slot is taken (nothing is registered then).
    // `output` is not owned and must stay valid until remove.
    uint32_t add(SctpUdpOutput* output);
    // Deregisters the handle from usrsctp and frees its slot when the handle still
    // names it; a stale or unknown handle frees nothing.
    void remove(uint32_t handle);
    // The output a handle names, or null when its slot is out of range, free or
    // taken under another generation.
    SctpUdpOutput* find(uint32_t handle) const;
    // Hands one packet to the output the address names; kUnknownAddressError when
    // it names none. The packet is neither copied nor queued.
    int output(uintptr_t address, const void* buffer, size_t length, uint8_t tos,
               uint8_t setDf) const;

private:
    struct Slot {
        SctpUdpOutput* output = nullptr;
        uint32_t generation = 0;
    };

    std::array<Slot, kSlotCount> slots_{};
    size_t next_ = 0;
};

}  // namespace quorvel
