#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "foundation/base/buffer_regions.h"

namespace quorvel {

// A place in a list of regions (ConstBuffer or MutableBuffer) used in order as one
// buffer. It owns nothing: the regions must outlive it. Empty regions are passed
// over, so current() is empty only at the end.
template <typename Buffer>
class RegionCursor {
    using Byte = std::conditional_t<std::is_same_v<Buffer, ConstBuffer>, const uint8_t, uint8_t>;

public:
    RegionCursor(const Buffer* regions, size_t count, uint64_t offset = 0)
        : regions_(regions), count_(regions == nullptr ? 0 : count) {
        for (size_t i = 0; i < count_; ++i) {
            remaining_ += regions_[i].size;
        }
        skipEmpty();
        advance(offset);
    }

    bool atEnd() const { return remaining_ == 0; }
    // Bytes from here to the end of the list.
    uint64_t remaining() const { return remaining_; }
    // Bytes passed since the start of the list.
    uint64_t consumed() const { return consumed_; }
    // The rest of the current region; empty at the end.
    Buffer current() const {
        if (atEnd()) {
            return Buffer{nullptr, 0};
        }
        const Buffer& region = regions_[index_];
        return Buffer{static_cast<Byte*>(region.data) + within_, region.size - within_};
    }
    // Moves on by `bytes` across regions; stops at the end.
    void advance(uint64_t bytes) {
        while (bytes > 0 && !atEnd()) {
            const uint64_t step = std::min<uint64_t>(bytes, regions_[index_].size - within_);
            within_ += step;
            consumed_ += step;
            remaining_ -= step;
            bytes -= step;
            skipEmpty();
        }
    }

private:
    // Leaves the cursor inside a region with bytes left, or past the last one.
    void skipEmpty() {
        while (index_ < count_ && within_ == regions_[index_].size) {
            ++index_;
            within_ = 0;
        }
    }

    const Buffer* regions_;
    size_t count_;
    size_t index_ = 0;
    size_t within_ = 0;
    uint64_t consumed_ = 0;
    uint64_t remaining_ = 0;
};

}  // namespace quorvel
