#include "foundation/buffers/buffer_chain_ptr.h"

#include <atomic>
#include <stdexcept>

namespace quorvel {

BufferChainPtr::ScopedBufferChain::ScopedBufferChain(BufferChain held) : chain(held) {
    chain.setFlag();
}

BufferChainPtr::ScopedBufferChain::~ScopedBufferChain() {
    chain.clearFlag();
    chain.release();
}

BufferChainPtr::BufferChainPtr(BufferChain chain)
    : held_(std::make_shared<ScopedBufferChain>(chain)) {}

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
    held_ = std::make_shared<ScopedBufferChain>(chain);
}

}  // namespace quorvel
