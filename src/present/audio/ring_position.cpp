/*
 * Keeps a ring cursor's place and its running total in step.
 */
#include "present/audio/ring_position.h"

namespace quorvel {

void RingPosition::clear() {
    reset(0);
}

void RingPosition::reset(uint64_t ringSize) {
    size = ringSize;
    position = 0;
    total = 0;
}

void RingPosition::setPosition(uint64_t p) {
    // From 90 to 10 in a ring of 100 passes 100 - 90 + 10 = 20 bytes; an unchanged position adds
    // 0.
    total += p >= position ? p - position : size - position + p;
    position = p;
}

void RingPosition::advance(uint64_t bytes) {
    total += bytes;
    if (size == 0) {
        return;
    }
    position = (position + bytes) % size;
}

}  // namespace quorvel
