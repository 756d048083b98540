/*
 * Moves payload from a fixed-size ring into the buffers of at most one pending user read. Bytes
 * enter through writeAndDeliver or commitAndDeliver, and both end in deliver(), which resumes at
 * fillIndex_ and fillOffset_ where the previous call stopped. A read stays pending after it is
 * satisfied, so the owner polls userReadDone and then calls resetUserRead before the next
 * beginUserRead.
 */
#include "http/websocket/receive_ring.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace quorvel {

namespace {
// SocketBuffer moves at most an int's worth of bytes per call.
int clampToInt(size_t length) {
    return static_cast<int>(std::min<size_t>(length, INT_MAX));
}
}  // namespace

ReceiveRing::ReceiveRing(size_t capacity) : ring_(capacity) {}

void ReceiveRing::beginUserRead(const MutableBuffer* buffers, size_t count, bool completeFill) {
    if (userReadPending_) {
        throw std::logic_error("Read already in progress");
    }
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
    deliver();
}

bool ReceiveRing::userReadDone(size_t& delivered) const {
    delivered = delivered_;
    if (!userReadPending_) {
        return false;
    }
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
    // Only the space free before delivery counts: deliver() may empty the ring afterwards, but the
    // caller must offer the untaken rest again.
    const auto taken = static_cast<size_t>(ring_.write(source, clampToInt(length)));
    deliver();
    return taken;
}

void ReceiveRing::commitAndDeliver(size_t bytes) {
    ring_.advanceWrite(std::min<uint64_t>(bytes, ring_.freeSpace()));
    deliver();
}

size_t ReceiveRing::writeRegionsUpTo(MutableBuffer regions[2], uint64_t limit) {
    size_t count = static_cast<size_t>(ring_.writeRegions(regions));
    if (count != 0 && limit != 0) {
        if (regions[0].size >= limit) {
            regions[0].size = static_cast<size_t>(limit);
            // The limit ends inside or exactly at the end of the first region, so the second is
            // dropped rather than returned with size 0.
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
    while (!ring_.isEmpty() && fillIndex_ < userBuffers_.size()) {
        const MutableBuffer& target = userBuffers_[fillIndex_];
        const size_t room = target.size - fillOffset_;
        // Passes over buffers that are full as well as those of size zero. A buffer filled by the
        // ring's last byte is left behind on the next call.
        if (room == 0) {
            ++fillIndex_;
            fillOffset_ = 0;
            continue;
        }
        const auto chunk = static_cast<size_t>(
            ring_.read(static_cast<uint8_t*>(target.data) + fillOffset_, clampToInt(room)));
        fillOffset_ += chunk;
        delivered_ += chunk;
    }
}

}  // namespace quorvel
