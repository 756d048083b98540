#pragma once

#include <cstddef>

namespace quorvel {

// Regions an operation sends from or receives into; they own nothing. A list of
// them is used in order as one buffer.
struct ConstBuffer {
    const void* data;
    size_t size;
};
struct MutableBuffer {
    void* data;
    size_t size;
};

}  // namespace quorvel
