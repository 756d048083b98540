/*
 * Buffers received bytes in a fixed ring and copies them into the buffers of one pending user
 * read. Bytes enter either by copy through writeAndDeliver, or by filling the regions from
 * writeRegionsUpTo and then calling commitAndDeliver. Both paths, and beginUserRead itself, end in
 * deliver, which moves what it can to the user. The owner checks userReadDone and calls
 * resetUserRead before it begins the next read. Stored bytes start at readPosition_ and run for
 * count_, wrapping at capacity_.
 */
#include "http/receive_ring.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quorvel {

ReceiveRing::ReceiveRing(size_t capacity)
    : storage_(std::make_unique<uint8_t[]>(capacity)), capacity_(capacity) {}

void ReceiveRing::beginUserRead(const MutableBuffer* buffers, size_t count, bool completeFill) {
    if (userReadPending_) {
        throw std::logic_error("Read already in progress");
    }
    // Copies only the descriptors; the memory they point to must stay valid until resetUserRead.
    userBuffers_.assign(buffers, buffers + count);
    completeFill_ = completeFill;
    fillIndex_ = 0;
    fillOffset_ = 0;
    requested_ = 0;
    for (const MutableBuffer& buffer : userBuffers_) {
        requested_ += buffer.size;
    }
    delivered_ = 0;
    userReadPending_ = true;
    // Bytes left in the ring from earlier receives may satisfy the read at once.
    deliver();
}

bool ReceiveRing::userReadDone(size_t& delivered) const {
    delivered = delivered_;
    if (!userReadPending_) {
        return false;
    }
    // A complete fill needs every requested byte, while an ordinary read is done as soon as one
    // has arrived.
    return completeFill_ ? delivered_ == requested_ : delivered_ != 0;
}

void ReceiveRing::resetUserRead() {
    userReadPending_ = false;
    userBuffers_.clear();
    completeFill_ = false;
    fillIndex_ = 0;
    fillOffset_ = 0;
    requested_ = 0;
    delivered_ = 0;
}

size_t ReceiveRing::writeAndDeliver(const uint8_t* source, size_t length) {
    // Takes only what fits now. Space freed by the deliver below is not used in this call, so the
    // caller must keep the bytes beyond the returned count.
    const size_t taken = std::min(length, capacity_ - count_);
    size_t writePosition = (readPosition_ + count_) % capacity_;
    // With capacity 8, readPosition_ 6 and count_ 1, four bytes start at 7: one goes there and
    // three wrap to the front.
    const size_t first = std::min(taken, capacity_ - writePosition);
    std::memcpy(storage_.get() + writePosition, source, first);
    std::memcpy(storage_.get(), source + first, taken - first);
    count_ += taken;
    deliver();
    return taken;
}

void ReceiveRing::commitAndDeliver(size_t bytes) {
    count_ += std::min(bytes, capacity_ - count_);
    deliver();
}

size_t ReceiveRing::writeRegionsUpTo(MutableBuffer regions[2], uint64_t limit) const {
    const size_t freeSpace = capacity_ - count_;
    if (freeSpace == 0) {
        return 0;
    }
    const size_t writePosition = (readPosition_ + count_) % capacity_;
    const size_t first = std::min(freeSpace, capacity_ - writePosition);
    regions[0] = {storage_.get() + writePosition, first};
    size_t count = 1;
    if (first < freeSpace) {
        regions[1] = {storage_.get(), freeSpace - first};
        count = 2;
    }
    // A limit of 0 means no limit. Otherwise it covers both regions together: sizes 2 and 6 with
    // limit 5 become 2 and 3, and with limit 2 only the first region is returned.
    if (limit != 0) {
        if (regions[0].size >= limit) {
            regions[0].size = static_cast<size_t>(limit);
            count = 1;
        } else if (count == 2) {
            regions[1].size = std::min<uint64_t>(regions[1].size, limit - regions[0].size);
        }
    }
    return count;
}

void ReceiveRing::deliver() {
    if (!userReadPending_) {
        return;
    }
    while (count_ > 0 && fillIndex_ < userBuffers_.size()) {
        const MutableBuffer& target = userBuffers_[fillIndex_];
        const size_t room = target.size - fillOffset_;
        // Steps past full buffers and zero-sized ones alike.
        if (room == 0) {
            ++fillIndex_;
            fillOffset_ = 0;
            continue;
        }
        // Bounded by the room in the target, the bytes stored and the distance to the ring's end,
        // so each copy is contiguous on both sides; a wrapped run takes another pass.
        const size_t chunk = std::min({room, count_, capacity_ - readPosition_});
        std::memcpy(static_cast<uint8_t*>(target.data) + fillOffset_,
                    storage_.get() + readPosition_, chunk);
        fillOffset_ += chunk;
        delivered_ += chunk;
        readPosition_ = (readPosition_ + chunk) % capacity_;
        count_ -= chunk;
    }
}

}  // namespace quorvel
