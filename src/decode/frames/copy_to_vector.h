#pragma once

#include <cstdint>

#include "foundation/buffers/buffer_chain.h"

namespace quorvel {

// A write position in the bytes in use of a run of partitions, from a partition
// up to (not including) an end partition; null for the end of the chain. Empty
// (no partition, null pointers) once it has passed the last partition. Owns
// nothing; the partitions must not change under it.
struct VectoredIterator {
    BufferHeader* partition = nullptr;
    BufferHeader* end = nullptr;
    uint8_t* current = nullptr;
    uint8_t* last = nullptr;

    // The first byte of `chain`.
    static VectoredIterator begin(const BufferChain& chain);
    // Moves to the first byte of the next partition, or becomes empty at the end.
    void nextPartition();
};

// Writes the bytes [first, last) at `out`, across partitions, and returns the
// position after them. Throws std::out_of_range "copyToVector write out of range"
// when the partitions run out; the bytes written before stay.
VectoredIterator copyToVector(const uint8_t* first, const uint8_t* last, VectoredIterator out);

}  // namespace quorvel
