#pragma once

#include <cstddef>
#include <mutex>

namespace quorvel {

// Memory for the operation blocks of posted work, kept on a free list so that a
// steady flow of posts reuses the same few blocks instead of going to the heap.
// Any thread may allocate and any thread may free (work posted on one thread is
// freed on the one that runs it). Requests larger than a block go to the heap.
// It must outlive every io_context whose handlers allocate from it. Other small
// objects made and released at a steady rate (frames) use it with a block size
// of their own.
class HandlerMemory {
public:
    // Large enough for a posted std::function with its liveness stub and asio's
    // bookkeeping around it.
    static constexpr size_t kBlockSize = 192;
    // Blocks kept for reuse; a burst beyond this gives its extra blocks back.
    static constexpr size_t kMaxFreeBlocks = 256;

    HandlerMemory() = default;
    // Blocks of `blockSize` bytes (at least a pointer's), at most `maxFreeBlocks`
    // of them kept.
    HandlerMemory(size_t blockSize, size_t maxFreeBlocks);
    HandlerMemory(const HandlerMemory&) = delete;
    HandlerMemory& operator=(const HandlerMemory&) = delete;
    ~HandlerMemory();

    void* allocate(size_t size);
    void deallocate(void* pointer, size_t size) noexcept;
    // Blocks on the free list now. Any thread.
    size_t freeBlocks() const;

private:
    struct FreeBlock {
        FreeBlock* next;
    };

    const size_t blockSize_ = kBlockSize;
    const size_t maxFreeBlocks_ = kMaxFreeBlocks;
    mutable std::mutex mutex_;
    FreeBlock* freeList_ = nullptr;
    size_t freeCount_ = 0;
};

// The allocator asio uses for a handler that names it as its allocator_type:
// every block of that handler's operation comes from one HandlerMemory.
template <typename T>
class HandlerAllocator {
public:
    using value_type = T;

    explicit HandlerAllocator(HandlerMemory& memory) noexcept : memory_(&memory) {}
    template <typename U>
    HandlerAllocator(const HandlerAllocator<U>& other) noexcept : memory_(other.memory()) {}

    T* allocate(size_t count) { return static_cast<T*>(memory_->allocate(sizeof(T) * count)); }
    void deallocate(T* pointer, size_t count) noexcept {
        memory_->deallocate(pointer, sizeof(T) * count);
    }
    HandlerMemory* memory() const noexcept { return memory_; }

    template <typename U>
    bool operator==(const HandlerAllocator<U>& other) const noexcept {
        return memory_ == other.memory();
    }

private:
    HandlerMemory* memory_;
};

}  // namespace quorvel
