#include "foundation/reactor/handler_memory.h"

#include <algorithm>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TARVO_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define TARVO_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define TARVO_POISON(address, size) ((void)(address), (void)(size))
#define TARVO_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace quorvel {
namespace {
constexpr std::align_val_t kBlockAlignment{alignof(std::max_align_t)};
}

// Under AddressSanitizer a block on the free list is poisoned past its link, so an
// object used after it was released (a frame, a handler) is still reported, as it
// would be had its memory gone back to the heap.

HandlerMemory::HandlerMemory(size_t blockSize, size_t maxFreeBlocks)
    : blockSize_(std::max(blockSize, sizeof(FreeBlock))), maxFreeBlocks_(maxFreeBlocks) {}

HandlerMemory::~HandlerMemory() {
    while (freeList_ != nullptr) {
        FreeBlock* block = freeList_;
        freeList_ = block->next;
        TARVO_UNPOISON(block, blockSize_);
        ::operator delete(block, kBlockAlignment);
    }
}

void* HandlerMemory::allocate(size_t size) {
    if (size > blockSize_) {
        return ::operator new(size, kBlockAlignment);
    }
    {
        std::lock_guard lock(mutex_);
        if (freeList_ != nullptr) {
            FreeBlock* block = freeList_;
            freeList_ = block->next;
            --freeCount_;
            TARVO_UNPOISON(block, blockSize_);
            return block;
        }
    }
    return ::operator new(blockSize_, kBlockAlignment);
}

void HandlerMemory::deallocate(void* pointer, size_t size) noexcept {
    if (size > blockSize_) {
        ::operator delete(pointer, kBlockAlignment);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (freeCount_ < maxFreeBlocks_) {
            freeList_ = new (pointer) FreeBlock{freeList_};
            ++freeCount_;
            TARVO_POISON(static_cast<char*>(pointer) + sizeof(FreeBlock),
                         blockSize_ - sizeof(FreeBlock));
            return;
        }
    }
    ::operator delete(pointer, kBlockAlignment);
}

size_t HandlerMemory::freeBlocks() const {
    std::lock_guard lock(mutex_);
    return freeCount_;
}

}  // namespace quorvel
