#include "foundation/buffers/buffer_chain_ptr.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <stdexcept>

namespace quorvel {

namespace {

// Holder blocks (the chain and its shared count in one block, all of one size)
// are recycled, so a chain handed on per media sample costs no heap allocation
// once enough blocks exist. Each thread keeps a bounded cache of free blocks and
// trades half of it with one process-wide, locked list when it runs empty or
// full, so making and dropping a holder takes no lock in steady state. A block
// dropped on another thread than the one that made it simply joins that thread's
// cache. Blocks never go back to the heap: they are as many as were ever alive at
// once, plus what the caches hold.
template <size_t BlockBytes>
class HolderBlocks {
public:
    static constexpr size_t kCachedBlocks = 64;

    void* take() {
        Cache& cache = threadCache();
        if (cache.count == 0) {
            refill(cache);
        }
        return cache.blocks[--cache.count];
    }

    void give(void* block) {
        Cache& cache = threadCache();
        if (cache.count == kCachedBlocks) {
            spill(cache, kCachedBlocks / 2);
        }
        cache.blocks[cache.count++] = block;
    }

private:
    struct Free {
        Free* next;
    };
    struct Cache {
        HolderBlocks* owner = nullptr;
        std::array<void*, kCachedBlocks> blocks{};
        size_t count = 0;
        ~Cache() {
            if (owner != nullptr) {
                owner->spill(*this, count);
            }
        }
    };

    Cache& threadCache() {
        thread_local Cache cache;
        cache.owner = this;
        return cache;
    }

    void refill(Cache& cache) {
        {
            std::lock_guard lock(mutex_);
            while (cache.count < kCachedBlocks / 2 && shared_ != nullptr) {
                Free* const block = shared_;
                shared_ = block->next;
                cache.blocks[cache.count++] = block;
            }
        }
        if (cache.count == 0) {
            cache.blocks[cache.count++] = ::operator new(kBlockBytes);
        }
    }

    void spill(Cache& cache, size_t blocks) {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < blocks && cache.count > 0; ++i) {
            auto* const block = static_cast<Free*>(cache.blocks[--cache.count]);
            block->next = shared_;
            shared_ = block;
        }
    }

    static constexpr size_t kBlockBytes = std::max(BlockBytes, sizeof(Free));

    std::mutex mutex_;
    Free* shared_ = nullptr;
};

template <typename T>
class HolderAllocator {
public:
    using value_type = T;

    HolderAllocator() = default;
    template <typename U>
    explicit HolderAllocator(const HolderAllocator<U>&) {}

    T* allocate(size_t n) {
        if (n != 1) {
            return std::allocator<T>().allocate(n);
        }
        return static_cast<T*>(blocks().take());
    }
    void deallocate(T* block, size_t n) {
        if (n != 1) {
            std::allocator<T>().deallocate(block, n);
            return;
        }
        blocks().give(block);
    }
    template <typename U>
    bool operator==(const HolderAllocator<U>&) const {
        return true;
    }

private:
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    // Never destroyed: threads' caches give their blocks back to it as they end,
    // whenever that is.
    static HolderBlocks<sizeof(T)>& blocks() {
        static HolderBlocks<sizeof(T)>* const only = new HolderBlocks<sizeof(T)>;
        return *only;
    }
};

std::shared_ptr<BufferChainPtr::ScopedBufferChain> makeHolder(BufferChain chain) {
    return std::allocate_shared<BufferChainPtr::ScopedBufferChain>(
        HolderAllocator<BufferChainPtr::ScopedBufferChain>(), chain);
}

}  // namespace

BufferChainPtr::ScopedBufferChain::ScopedBufferChain(BufferChain held) : chain(held) {
    chain.setFlag();
}

BufferChainPtr::ScopedBufferChain::~ScopedBufferChain() {
    chain.clearFlag();
    chain.release();
}

BufferChainPtr::BufferChainPtr(BufferChain chain) : held_(makeHolder(chain)) {}

BufferChain BufferChainPtr::release() {
    if (!held_) {
        return BufferChain();
    }
    if (held_.use_count() != 1) {
        throw std::logic_error("Can't release a BufferChain shared by other holders");
    }
    // Pairs with the release ordering of the count when another holder let go.
    std::atomic_thread_fence(std::memory_order_acquire);
    BufferChain detached = held_->chain;
    detached.clearFlag();
    held_->chain.clear();
    return detached;
}

void BufferChainPtr::reset(BufferChain chain) {
    held_ = makeHolder(chain);
}

}  // namespace quorvel
