#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/buffers/socket_buffer.h"
#include "foundation/net/async_socket.h"

namespace quorvel {

// The WebSocket reader's payload ring and the state of the one user read that may
// be pending. Payload enters either by copy (writeAndDeliver) or straight from a
// socket receive into the free regions (writeRegionsUpTo, then commitAndDeliver);
// every entry hands as much as it can to the pending user read at once. The ring
// never grows: what does not fit waits, which is how a slow reader stops the socket.
// One owner, reactor thread only, no lock.
class ReceiveRing {
public:
    explicit ReceiveRing(size_t capacity);
    ReceiveRing(const ReceiveRing&) = delete;
    ReceiveRing& operator=(const ReceiveRing&) = delete;

    // Starts a user read into the caller's buffers (the list is copied; the bytes
    // must stay valid until the read is done or reset) and copies whatever the ring
    // holds. Throws std::logic_error "Read already in progress" while one is pending.
    void beginUserRead(const MutableBuffer* buffers, size_t count, bool completeFill);
    bool userReadPending() const { return userReadPending_; }
    // True when a read is pending and is satisfied: some bytes in, or with
    // completeFill every buffer full. `delivered` gets the bytes copied so far.
    bool userReadDone(size_t& delivered) const;
    // Forgets the pending read; the ring is untouched.
    void resetUserRead();

    // Copies as much of `source` as fits, then delivers. Returns the bytes taken.
    size_t writeAndDeliver(const uint8_t* source, size_t length);
    // Counts `bytes` received into the write regions, then delivers.
    void commitAndDeliver(size_t bytes);
    // The free space as 0, 1 or 2 regions in ring order, cut to `limit` bytes in
    // total (0: uncut). Returns the region count.
    size_t writeRegionsUpTo(MutableBuffer regions[2], uint64_t limit);

    bool empty() const { return ring_.isEmpty(); }
    size_t size() const { return static_cast<size_t>(ring_.size()); }
    size_t capacity() const { return static_cast<size_t>(ring_.capacity()); }

private:
    void deliver();

    SocketBuffer ring_;

    bool userReadPending_ = false;
    std::vector<MutableBuffer> userBuffers_;
    bool completeFill_ = false;
    size_t fillIndex_ = 0;
    size_t fillOffset_ = 0;
    size_t requested_ = 0;
    size_t delivered_ = 0;
};

}  // namespace quorvel
