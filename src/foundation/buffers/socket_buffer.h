#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/base/buffer_regions.h"

namespace quorvel {

// A fixed-capacity byte ring between an asynchronous socket and a byte-stream
// engine. It hands out its free space and its data as at most two regions, so a
// socket can receive into it and send out of it directly, and copies bytes in and
// out for the engine. One owner, reactor thread only, no lock.
//
// Zero-copy use: take regions, hand them to one socket operation, and advance by
// what the completion reports. While such an operation is outstanding on one side,
// nothing else may advance that side. advanceWrite never by more than the free
// space, advanceRead never by more than the buffered count: the ring clamps only
// read and write.
class SocketBuffer {
public:
    explicit SocketBuffer(uint64_t capacity);
    SocketBuffer(const SocketBuffer&) = delete;
    SocketBuffer& operator=(const SocketBuffer&) = delete;

    // Fills `regions` with the free space in ring order; returns how many (0 to 2).
    int writeRegions(MutableBuffer regions[2]);
    // The same, cut to `limit` bytes in total (0: uncut), so that a socket receive
    // into them takes no more than a frame has left; returns how many (0 to 2).
    int writeRegionsUpTo(MutableBuffer regions[2], uint64_t limit);
    // Fills `regions` with the buffered bytes, oldest first; returns how many (0 to 2).
    int readRegions(ConstBuffer regions[2]) const;
    void advanceWrite(uint64_t bytes);
    void advanceRead(uint64_t bytes);

    // Copies in as much as fits; returns the count stored.
    int write(const void* source, int length);
    // Copies out and consumes as much as is buffered and asked for; returns the count.
    int read(void* destination, int length);
    // Moves the buffered bytes, in order, into new storage of `capacity` bytes; a
    // capacity not above the current one changes nothing. Regions handed out
    // before are invalid after, so neither side may have an operation outstanding.
    void grow(uint64_t capacity);

    bool isEmpty() const { return count_ == 0; }
    bool isFull() const { return count_ == capacity_; }
    uint64_t size() const { return count_; }
    uint64_t capacity() const { return capacity_; }
    uint64_t freeSpace() const { return capacity_ - count_; }

private:
    std::unique_ptr<uint8_t[]> storage_;
    uint64_t capacity_;
    uint64_t readPos_ = 0;
    uint64_t writePos_ = 0;
    uint64_t count_ = 0;
};

}  // namespace quorvel
