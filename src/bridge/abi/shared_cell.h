#pragma once

#include <memory>
#include <typeinfo>

#include "bridge/abi/abi_guard.h"

// One shared pointer of any native type, with the type it was stored as, so that
// a cell handed back for another type is refused instead of misread.
struct tarvo_shared {
    std::shared_ptr<void> object;
    const std::type_info* type = nullptr;
};

namespace quorvel::abi {

template <typename T>
void store(tarvo_shared* cell, std::shared_ptr<T> object) {
    required(cell, "cell");
    cell->type = object ? &typeid(T) : nullptr;
    cell->object = std::move(object);
}

// The object, or empty when the cell is empty; ArgumentError for a null cell or one
// holding another type.
template <typename T>
std::shared_ptr<T> peek(const tarvo_shared* cell) {
    required(cell, "cell");
    if (!cell->object) {
        return nullptr;
    }
    if (*cell->type != typeid(T)) {
        throw ArgumentError("Native object of another type");
    }
    return std::static_pointer_cast<T>(cell->object);
}

// As peek, and ArgumentError "Native object released" for an empty cell.
template <typename T>
std::shared_ptr<T> take(const tarvo_shared* cell) {
    auto object = peek<T>(cell);
    if (!object) {
        throw ArgumentError("Native object released");
    }
    return object;
}

}  // namespace quorvel::abi
