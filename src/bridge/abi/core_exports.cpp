// The version, messages, shared cells and delegate adapters of the C ABI.
#include <cstdlib>

#include "bridge/abi/abi_guard.h"
#include "bridge/abi/native_delegate_adapter.h"
#include "bridge/abi/shared_cell.h"

using namespace quorvel::abi;

namespace {

// A host reads this pair through tarvo_version to learn which ABI it has loaded.
constexpr int32_t kAbiMajor = 1;
constexpr int32_t kAbiMinor = 0;

}  // namespace

extern "C" {

tarvo_status tarvo_version(int32_t* major, int32_t* minor, char** message) {
    return guarded("tarvo_version", message, [&] {
        *required(major, "major") = kAbiMajor;
        *required(minor, "minor") = kAbiMinor;
    });
}

// Uses free and not delete, so a message handed to the host has to come from the malloc family.
// Null is accepted.
void tarvo_message_free(char* message) {
    std::free(message);
}

tarvo_status tarvo_shared_new(tarvo_shared** cell, char** message) {
    return guarded("tarvo_shared_new", message,
                   [&] { *required(cell, "cell") = new tarvo_shared; });
}

void tarvo_shared_free(tarvo_shared* cell) {
    delete cell;
}

// Empties the cell but keeps it usable; tarvo_shared_free removes the cell itself.
tarvo_status tarvo_shared_reset(tarvo_shared* cell, char** message) {
    return guarded("tarvo_shared_reset", message, [&] {
        auto& target = *required(cell, "cell");
        // Moved out first: the object's destructor may look at the cell again.
        auto object = std::move(target.object);
        // Cleared before the object is released, so a destructor that looks at the cell finds it
        // wholly empty, not a type without an object.
        target.type = nullptr;
        object.reset();
    });
}

// Makes both cells share one object and copies the type along with it.
tarvo_status tarvo_shared_assign(tarvo_shared* target, const tarvo_shared* source, char** message) {
    return guarded("tarvo_shared_assign", message, [&] {
        auto copy = *required(source, "source");
        auto& into = *required(target, "target");
        // The target's old content ends up in `copy` and is released only after the target holds
        // the new one. Assigning a cell to itself is therefore harmless.
        std::swap(into, copy);
    });
}

tarvo_status tarvo_shared_is_null(const tarvo_shared* cell, int32_t* isNull, char** message) {
    return guarded("tarvo_shared_is_null", message,
                   [&] { *required(isNull, "isNull") = required(cell, "cell")->object ? 0 : 1; });
}

// The pointer is borrowed and adds no reference, so it is good only while some owner keeps the
// object. An empty cell gives null.
tarvo_status tarvo_shared_get(const tarvo_shared* cell, void** object, char** message) {
    return guarded("tarvo_shared_get", message,
                   [&] { *required(object, "object") = required(cell, "cell")->object.get(); });
}

tarvo_status tarvo_delegate_adapter_new(tarvo_callback entry, tarvo_delegate_adapter** adapter,
                                        char** message) {
    return guarded("tarvo_delegate_adapter_new", message, [&] {
        auto* made = new tarvo_delegate_adapter;
        made->entry = entry;
        *required(adapter, "adapter") = made;
    });
}

// Clears the callback but leaves the adapter allocated, so pointers to it stay valid until
// tarvo_delegate_adapter_delete.
void tarvo_delegate_adapter_reset(tarvo_delegate_adapter* adapter) {
    if (adapter != nullptr) {
        adapter->entry = nullptr;
    }
}

void tarvo_delegate_adapter_delete(tarvo_delegate_adapter* adapter) {
    delete adapter;
}

}  // extern "C"
