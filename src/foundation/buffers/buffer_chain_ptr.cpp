#include "foundation/buffers/buffer_chain_ptr.h"

#include <atomic>
#include <stdexcept>

#include <boost/pool/pool_alloc.hpp>

namespace quorvel {

namespace {

// Every holder (the chain and its shared count in one block) comes from one
// process-wide, locked free list of equal blocks: a chain handed on per media
// sample then costs no heap allocation once the list has grown to the number of
// holders alive at once.
using HolderAllocator = boost::fast_pool_allocator<BufferChainPtr::ScopedBufferChain>;

std::shared_ptr<BufferChainPtr::ScopedBufferChain> makeHolder(BufferChain chain) {
    return std::allocate_shared<BufferChainPtr::ScopedBufferChain>(HolderAllocator(), chain);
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
