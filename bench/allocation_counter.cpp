/*
 * Every operator new form here goes through one helper, which adds to a shared total when either
 * the calling thread's flag or the process-wide flag is set, then takes the block from the C heap.
 * The delete forms all end in free, which accepts blocks from malloc and aligned_alloc alike.
 * Flags and total are independent: switching counting off keeps the total, and switching it on
 * does not clear it, so a measurement has to reset it first.
 */
#include "bench/allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

thread_local bool tCountOnThisThread = false;
std::atomic<bool> gCountOnEveryThread{false};
std::atomic<uint64_t> gAllocations{0};

void* countedAllocation(std::size_t size, std::size_t alignment = 0) {
    if (tCountOnThisThread || gCountOnEveryThread.load(std::memory_order_relaxed)) {
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    // malloc(0) may return null, which would be taken for failure below, while operator new must
    // return a non-null pointer.
    const std::size_t bytes = size == 0 ? 1 : size;
    // aligned_alloc is given a whole multiple of the alignment: 100 bytes at 64 become (100 + 63)
    // / 64 * 64 = 128.
    void* p = alignment == 0
                  ? std::malloc(bytes)
                  : std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment);
    if (p != nullptr) {
        return p;
    }
    throw std::bad_alloc();
}

}  // namespace

namespace quorvel::bench {

void countAllocationsOnThisThread(bool on) {
    tCountOnThisThread = on;
}

void countAllocationsOnEveryThread(bool on) {
    gCountOnEveryThread.store(on, std::memory_order_relaxed);
}

uint64_t allocationCount() {
    return gAllocations.load(std::memory_order_relaxed);
}

void resetAllocationCount() {
    gAllocations.store(0, std::memory_order_relaxed);
}

}  // namespace quorvel::bench

void* operator new(std::size_t size) {
    return countedAllocation(size);
}
void* operator new[](std::size_t size) {
    return countedAllocation(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
// The aligned forms too: recycled block memory (asio handlers, pooled tasks)
// takes its blocks with them, so a block it cannot reuse is counted like any other.
void* operator new(std::size_t size, std::align_val_t alignment) {
    return countedAllocation(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return countedAllocation(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
