/*
 * Implements chains of buffer partitions as singly linked lists of headers, and the operations
 * that lengthen, shorten and split them. Cutting works by relinking headers and adjusting their
 * offset and size, so bytes are copied only when a split falls inside a partition. Removed
 * partitions are handed to a second chain, and whoever holds that chain must release it. Release
 * goes through each partition's own deleter, since one chain may mix partitions from several.
 */
#include "foundation/buffers/buffer_chain.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace quorvel {

static_assert(sizeof(BufferHeader) == 32, "partition headers are 32 bytes");

BufferHeader* BufferDeleter::releaseRun(BufferHeader* first) {
    BufferHeader* p = first;
    while (p != nullptr && p->deleter == this) {
        // The link is read first, because the header may be gone after release.
        BufferHeader* const next = p->next;
        release(p);
        p = next;
    }
    return p;
}

uint64_t BufferChain::size() const {
    uint64_t total = 0;
    for (const BufferHeader* p = first_; p != nullptr; p = p->next) {
        total += p->size;
    }
    return total;
}

uint64_t BufferChain::partitionCount() const {
    uint64_t count = 0;
    for (const BufferHeader* p = first_; p != nullptr; p = p->next) {
        ++count;
    }
    return count;
}

BufferHeader* BufferChain::last() const {
    BufferHeader* p = first_;
    while (p != nullptr && p->next != nullptr) {
        p = p->next;
    }
    return p;
}

void BufferChain::append(BufferChain& other) {
    if (first_ == nullptr) {
        first_ = other.first_;
    } else {
        // The walk to the end makes each append linear in the number of partitions.
        last()->next = other.first_;
    }
    other.first_ = nullptr;
}

void BufferChain::resize(uint64_t length, BufferChain& cut) {
    uint64_t total = 0;
    for (BufferHeader* p = first_; p != nullptr; p = p->next) {
        total += p->size;
        if (total >= length) {
            // The earlier partitions fell short of the length, so the excess is at most this
            // partition's size and fits 32 bits. With sizes 10 and 20 and length 15, the total is
            // 30 and the second shrinks to 5. Length 0 keeps the first partition with size 0.
            p->size -= static_cast<uint32_t>(total - length);
            cut.first_ = p->next;
            p->next = nullptr;
            return;
        }
    }
    throw std::invalid_argument("Can't increase BufferChain size");
}

// Moves the partitions before `newFirst` into `cut` and starts the chain there.
void BufferChain::takeFront(BufferHeader* newFirst, BufferChain& cut) {
    if (newFirst == first_) {
        cut.first_ = nullptr;
        return;
    }
    BufferHeader* p = first_;
    while (p->next != newFirst) {
        p = p->next;
    }
    p->next = nullptr;
    cut.first_ = first_;
    first_ = newFirst;
}

void BufferChain::trimFront(uint64_t count, BufferChain& cut) {
    uint64_t before = 0;
    BufferHeader* p = first_;
    // A partition that ends exactly at the count is removed too. With sizes 10 and 20, count 15
    // drops the first and skips 5 bytes of the second; count 30 empties the chain.
    while (p != nullptr && before + p->size <= count) {
        before += p->size;
        p = p->next;
    }
    if (p == nullptr && before < count) {
        throw std::invalid_argument("Trim count too big");
    }
    takeFront(p, cut);
    if (p != nullptr) {
        const auto skip = static_cast<uint32_t>(count - before);
        p->offset += skip;
        p->size -= skip;
    }
}

void BufferChain::trimFront(const BufferChainPosition& position, BufferChain& cut) {
    BufferHeader* const target = position.partition;
    if (target == nullptr) {
        cut.first_ = first_;
        first_ = nullptr;
        return;
    }
    BufferHeader* p = first_;
    while (p != nullptr && p != target) {
        p = p->next;
    }
    const uint8_t* const begin = p == nullptr ? nullptr : p->data();
    // The byte just past the end is accepted and leaves this partition in place with size 0. The
    // check precedes any relinking, so a throw leaves both chains unchanged.
    if (p == nullptr || position.byte < begin || position.byte > begin + p->size) {
        throw std::invalid_argument("Trim count too big");
    }
    takeFront(p, cut);
    const auto skip = static_cast<uint32_t>(position.byte - begin);
    p->offset += skip;
    p->size -= skip;
}

void BufferChain::release() {
    for (BufferHeader* p = first_; p != nullptr;) {
        // Each call frees a run of neighbours with the same deleter and returns where the next run
        // starts.
        p = p->deleter->releaseRun(p);
    }
}

// The flag lives in the first partition's header, so it leaves with that partition when the front
// is cut off. An empty chain ignores the call.
void BufferChain::setFlag() {
    if (first_ != nullptr) {
        first_->flag = 1;
    }
}

void BufferChain::clearFlag() {
    if (first_ != nullptr) {
        first_->flag = 0;
    }
}

namespace {

// Fills `chain`, which holds exactly `length` bytes, from `source`.
void copyInto(BufferChain& chain, const uint8_t* source, uint64_t length) {
    for (BufferHeader* p = chain.first(); p != nullptr && length > 0; p = p->next) {
        std::memcpy(p->data(), source, p->size);
        source += p->size;
        length -= p->size;
    }
}

}  // namespace

bool resizeBufferChain(BufferChain& chain, uint64_t length, BufferChainAllocator& allocator) {
    const uint64_t current = chain.size();
    if (length < current) {
        BufferChain cut;
        chain.resize(length, cut);
        cut.release();
    } else if (length > current) {
        BufferChain grown = allocator.allocate(length - current);
        // A failed allocation returns before the chain is touched.
        if (grown.empty()) {
            return false;
        }
        chain.append(grown);
    }
    return true;
}

BufferChain splitBufferChain(BufferChain& chain, uint64_t offset, BufferChainAllocator& allocator) {
    uint64_t remaining = offset;
    BufferHeader* p = chain.first();
    // The strict comparison stops at a partition that ends exactly at the offset, so the split
    // there needs no copy. An offset past the end returns an empty chain and changes nothing.
    while (p != nullptr && p->size < remaining) {
        remaining -= p->size;
        p = p->next;
    }
    if (p == nullptr) {
        return BufferChain();
    }
    if (remaining == p->size) {
        BufferChain tail(p->next);
        p->next = nullptr;
        return tail;
    }
    // Allocation comes before any change, so a failure leaves the chain whole. With sizes 10 and
    // 20 and offset 15, 15 bytes are copied into the new tail; this must happen before resize
    // shrinks the partition to 5.
    BufferChain tail = allocator.allocate(p->size - remaining);
    if (tail.empty()) {
        throw std::bad_alloc();
    }
    copyInto(tail, p->data() + remaining, p->size - remaining);
    BufferChain cut;
    chain.resize(offset, cut);
    // The partitions after the split one follow the copied bytes, which keeps the order.
    tail.append(cut);
    return tail;
}

// Throws like trimFront when the count exceeds the chain's size, before anything is released.
void consumeBufferChain(BufferChain& chain, uint64_t count) {
    BufferChain cut;
    chain.trimFront(count, cut);
    cut.release();
}

}  // namespace quorvel
