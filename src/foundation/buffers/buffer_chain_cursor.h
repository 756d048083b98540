#pragma once

#include <algorithm>
#include <cstdint>

#include "foundation/base/buffer_regions.h"
#include "foundation/buffers/buffer_chain.h"

namespace quorvel {

// A place in a buffer chain's bytes in use, walked partition by partition. It
// owns nothing and the chain must not change under it. Empty partitions are
// passed over, so current() is empty only at the end.
class BufferChainCursor {
public:
    explicit BufferChainCursor(const BufferChain& chain, uint64_t offset = 0)
        : partition_(chain.first()) {
        skipEmpty();
        advance(offset);
    }

    bool atEnd() const { return partition_ == nullptr; }
    // Bytes passed since the start of the chain.
    uint64_t consumed() const { return consumed_; }
    // The rest of the current partition's bytes; empty at the end.
    MutableBuffer current() const {
        if (atEnd()) {
            return MutableBuffer{nullptr, 0};
        }
        return MutableBuffer{partition_->data() + within_, partition_->size - within_};
    }
    // Moves on by `bytes` across partitions; stops at the end.
    void advance(uint64_t bytes) {
        while (bytes > 0 && !atEnd()) {
            const uint32_t step =
                static_cast<uint32_t>(std::min<uint64_t>(bytes, partition_->size - within_));
            within_ += step;
            consumed_ += step;
            bytes -= step;
            skipEmpty();
        }
    }

private:
    void skipEmpty() {
        while (partition_ != nullptr && within_ == partition_->size) {
            partition_ = partition_->next;
            within_ = 0;
        }
    }

    BufferHeader* partition_;
    uint32_t within_ = 0;
    uint64_t consumed_ = 0;
};

}  // namespace quorvel
