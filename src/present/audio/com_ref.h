#pragma once

#include <memory>

namespace quorvel {

// Holds one reference of a DirectSound object and releases it when it goes.
struct ComRelease {
    template <typename T>
    void operator()(T* object) const {
        object->Release();
    }
};

template <typename T>
using ComRef = std::unique_ptr<T, ComRelease>;

}  // namespace quorvel
