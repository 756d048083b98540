#pragma once

#include <atomic>
#include <cstdint>

#include "bridge/abi/tarvo_abi.h"
#include "foundation/base/delegate.h"

// The entry point of one managed delegate, called through native Delegates. The
// entry is cleared before the managed delegate goes, so a Delegate copy still held
// by native code then calls nothing. The adapter itself must outlive every such
// copy; its managed owner deletes it only after its natives have dropped them.
struct tarvo_delegate_adapter {
    std::atomic<tarvo_callback> entry{nullptr};
};

namespace quorvel::abi {

using VoidEntry = void (*)();
using UnsignedEntry = void (*)(uint32_t);
// bool crosses as a 32-bit 0 or 1.
using BoolEntry = void (*)(int32_t);

inline void callVoid(void* adapter) {
    if (auto entry = static_cast<tarvo_delegate_adapter*>(adapter)->entry.load()) {
        reinterpret_cast<VoidEntry>(entry)();
    }
}

inline void callUnsigned(void* adapter, unsigned int value) {
    if (auto entry = static_cast<tarvo_delegate_adapter*>(adapter)->entry.load()) {
        reinterpret_cast<UnsignedEntry>(entry)(value);
    }
}

inline void callBool(void* adapter, bool value) {
    if (auto entry = static_cast<tarvo_delegate_adapter*>(adapter)->entry.load()) {
        reinterpret_cast<BoolEntry>(entry)(value ? 1 : 0);
    }
}

// The native Delegates that call the adapter's entry point.
inline Delegate<void()> voidDelegate(const tarvo_delegate_adapter* adapter) {
    return Delegate<void()>(&callVoid, const_cast<tarvo_delegate_adapter*>(adapter));
}

inline Delegate<void(unsigned int)> unsignedDelegate(const tarvo_delegate_adapter* adapter) {
    return Delegate<void(unsigned int)>(&callUnsigned,
                                        const_cast<tarvo_delegate_adapter*>(adapter));
}

inline Delegate<void(bool)> boolDelegate(const tarvo_delegate_adapter* adapter) {
    return Delegate<void(bool)>(&callBool, const_cast<tarvo_delegate_adapter*>(adapter));
}

}  // namespace quorvel::abi
