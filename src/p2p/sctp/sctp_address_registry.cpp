/*
 * Gives SCTP outputs the handles that usrsctp uses as their addresses and leads packets back by
 * them. add packs a slot and its generation into a handle and registers it, output finds the
 * target through find, and remove deregisters the handle and frees the slot.
 */
#include "p2p/sctp/sctp_address_registry.h"

#include <usrsctp.h>

#include "p2p/sctp/sctp_udp_output.h"

namespace quorvel {

namespace {

constexpr uint32_t kSlotMask = 0xFFFF;
constexpr int kGenerationShift = 16;

void* toAddress(uint32_t handle) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
}

size_t following(size_t index) {
    return (index + 1) % SctpAddressRegistry::kSlotCount;
}

}  // namespace

SctpAddressRegistry& SctpAddressRegistry::instance() {
    static SctpAddressRegistry registry;
    return registry;
}

uint32_t SctpAddressRegistry::add(SctpUdpOutput* output) {
    const size_t start = next_;
    size_t index = start;
    while (slots_[index].output != nullptr) {
        index = following(index);
        next_ = index;
        // Back at the start after a full circle, so no slot is free.
        if (index == start) {
            return 0;
        }
    }
    next_ = following(index);
    Slot& slot = slots_[index];
    slot.output = output;
    // Generations run from 1 to 0xFFFF and wrap to 1, skipping 0. Slot 5 in generation 2 gives
    // handle 0x20005.
    slot.generation = slot.generation >= kMaxGeneration ? 1 : slot.generation + 1;
    const uint32_t handle = static_cast<uint32_t>(index) | slot.generation << kGenerationShift;
    usrsctp_register_address(toAddress(handle));
    return handle;
}

void SctpAddressRegistry::remove(uint32_t handle) {
    usrsctp_deregister_address(toAddress(handle));
    // A stale handle must not free the slot for a newer output, so the generation is checked
    // through find first.
    if (find(handle) != nullptr) {
        slots_[handle & kSlotMask].output = nullptr;
    }
}

SctpUdpOutput* SctpAddressRegistry::find(uint32_t handle) const {
    const size_t index = handle & kSlotMask;
    if (index >= kSlotCount) {
        return nullptr;
    }
    const Slot& slot = slots_[index];
    if (slot.output == nullptr || slot.generation != ((handle >> kGenerationShift) & kSlotMask)) {
        return nullptr;
    }
    return slot.output;
}

int SctpAddressRegistry::output(uintptr_t address, const void* buffer, size_t length, uint8_t tos,
                                uint8_t setDf) const {
    // An address wider than a handle was never given out.
    if (address > UINT32_MAX) {
        return kUnknownAddressError;
    }
    SctpUdpOutput* target = find(static_cast<uint32_t>(address));
    if (target == nullptr) {
        return kUnknownAddressError;
    }
    return target->output(buffer, length, tos, setDf);
}

}  // namespace quorvel
