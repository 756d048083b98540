/*
 * Fills a chain one partition at a time, each step copying the smaller of the room left and the
 * bytes left. After a write the position never rests at the end of a full partition: it moves on
 * at once, and past the last one it turns empty. Only a further write of at least one byte then
 * throws.
 */
#include "decode/frames/copy_to_vector.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quorvel {
namespace {

void enter(VectoredIterator& it, BufferHeader* partition) {
    if (partition == nullptr || partition == it.end) {
        it = VectoredIterator{};
        return;
    }
    it.partition = partition;
    it.current = partition->data();
    it.last = it.current + partition->size;
}

}  // namespace

VectoredIterator VectoredIterator::begin(const BufferChain& chain) {
    VectoredIterator it;
    enter(it, chain.first());
    return it;
}

void VectoredIterator::nextPartition() {
    enter(*this, partition->next);
}

VectoredIterator copyToVector(const uint8_t* first, const uint8_t* last, VectoredIterator out) {
    if (first == last) {
        return out;
    }
    for (;;) {
        if (out.partition == nullptr) {
            throw std::out_of_range("copyToVector write out of range");
        }
        const auto room = static_cast<uint64_t>(out.last - out.current);
        const uint64_t n = std::min(room, static_cast<uint64_t>(last - first));
        std::memcpy(out.current, first, n);
        first += n;
        if (first == last) {
            // An exact fit moves on: 8 bytes into a fresh 8-byte partition return the start of the
            // next one.
            if (n == room) {
                out.nextPartition();
            } else {
                out.current += n;
            }
            return out;
        }
        out.nextPartition();
    }
}

}  // namespace quorvel
