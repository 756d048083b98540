#include "foundation/reactor/handler_memory.h"

#include <algorithm>
#include <new>

namespace quorvel {
namespace {
constexpr std::align_val_t kBlockAlignment{alignof(std::max_align_t)};
}

HandlerMemory::HandlerMemory(size_t blockSize, size_t maxFreeBlocks)
    : blockSize_(std::max(blockSize, sizeof(FreeBlock))), maxFreeBlocks_(maxFreeBlocks) {}

HandlerMemory::~HandlerMemory() {
    while (freeList_ != nullptr) {
        FreeBlock* block = freeList_;
        freeList_ = block->next;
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
