#include "bench/allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

thread_local bool tCountOnThisThread = false;
std::atomic<bool> gCountOnEveryThread{false};
std::atomic<uint64_t> gAllocations{0};

void* countedAllocation(std::size_t size) {
    if (tCountOnThisThread || gCountOnEveryThread.load(std::memory_order_relaxed)) {
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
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
