#pragma once

#include <cstdint>
#include <memory>

#include "foundation/buffers/buffer_chain.h"

namespace quorvel {

// The owning, shareable handle through which chains travel between components.
// Copies share one chain; the count is atomic, so copies may be dropped on any
// thread, and the last one returns the partitions to their deleters. The chain
// itself is not synchronised: one thread works on its bytes at a time. Holders are
// recycled through per-thread caches in front of a shared free list, so making one
// neither locks nor allocates in steady state.
class BufferChainPtr {
public:
    // Holds one chain, flagged while held; releases it when the last copy goes.
    class ScopedBufferChain {
    public:
        explicit ScopedBufferChain(BufferChain chain);
        ~ScopedBufferChain();
        ScopedBufferChain(const ScopedBufferChain&) = delete;
        ScopedBufferChain& operator=(const ScopedBufferChain&) = delete;

        BufferChain chain;
    };

    BufferChainPtr() = default;
    // Takes the partitions of `chain`; the caller no longer uses its value.
    explicit BufferChainPtr(BufferChain chain);

    // The held chain, null for an empty handle; the chain itself may be empty.
    BufferChain* get() const { return held_ ? &held_->chain : nullptr; }
    // Bytes in the held chain, 0 for an empty handle.
    uint64_t size() const { return held_ ? held_->chain.size() : 0; }
    // Detaches the chain and hands its partitions to the caller; the handle keeps
    // an empty chain. An empty handle yields the empty chain. Throws
    // std::logic_error when other handles still share the chain: their data stays.
    BufferChain release();
    // Refers to a new shared holder of `chain`; the old one goes as a copy does.
    void reset(BufferChain chain);
    void reset() { held_.reset(); }
    explicit operator bool() const { return held_ != nullptr; }

private:
    std::shared_ptr<ScopedBufferChain> held_;
};

// An empty handle is the null element of a link that carries chains.
inline bool isNullElement(const BufferChainPtr& chain) {
    return !chain;
}

}  // namespace quorvel
