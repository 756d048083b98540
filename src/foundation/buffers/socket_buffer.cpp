/*
 * Stores the bytes in one array, described by a read position, a write position and a count. Equal
 * positions can mean empty or full, so writeRegions and readRegions test the count before they
 * compare positions. Those two only describe space or data; advanceWrite and advanceRead move the
 * positions, and write and read finish through them after copying. grow uses readRegions to lay
 * the buffered bytes out from offset 0.
 */
#include "foundation/buffers/socket_buffer.h"

#include <algorithm>
#include <cstring>

#include "foundation/log/logger.h"

namespace quorvel {
namespace {
const Logger logger("socketbuffer");
}

SocketBuffer::SocketBuffer(uint64_t capacity)
    : storage_(new uint8_t[capacity]()), capacity_(capacity) {}

int SocketBuffer::writeRegions(MutableBuffer regions[2]) {
    if (count_ == capacity_) {
        return 0;
    }
    // The first free run ends at readPos_ if that lies ahead, otherwise at the end of storage.
    // With capacity 64 and both positions at 10, it is 54 bytes, and the second run is the 10
    // bytes from offset 0.
    const uint64_t first = writePos_ < readPos_ ? readPos_ - writePos_ : capacity_ - writePos_;
    regions[0] = MutableBuffer{storage_.get() + writePos_, static_cast<size_t>(first)};
    // With readPos_ at 0 nothing is free at the front, so the zero test avoids handing out an
    // empty region.
    if (writePos_ >= readPos_ && readPos_ != 0) {
        regions[1] = MutableBuffer{storage_.get(), static_cast<size_t>(readPos_)};
        return 2;
    }
    return 1;
}

int SocketBuffer::writeRegionsUpTo(MutableBuffer regions[2], uint64_t limit) {
    int count = writeRegions(regions);
    if (count == 0 || limit == 0) {
        return count;
    }
    // When the first region alone covers the limit, the second is dropped rather than cut to zero
    // bytes.
    if (regions[0].size >= limit) {
        regions[0].size = static_cast<size_t>(limit);
        return 1;
    }
    if (count == 2) {
        regions[1].size =
            static_cast<size_t>(std::min<uint64_t>(regions[1].size, limit - regions[0].size));
    }
    return count;
}

int SocketBuffer::readRegions(ConstBuffer regions[2]) const {
    if (count_ == 0) {
        return 0;
    }
    const uint64_t first = readPos_ < writePos_ ? writePos_ - readPos_ : capacity_ - readPos_;
    regions[0] = ConstBuffer{storage_.get() + readPos_, static_cast<size_t>(first)};
    if (readPos_ >= writePos_ && writePos_ != 0) {
        regions[1] = ConstBuffer{storage_.get(), static_cast<size_t>(writePos_)};
        return 2;
    }
    return 1;
}

void SocketBuffer::advanceWrite(uint64_t bytes) {
    writePos_ += bytes;
    // One subtraction is enough because callers advance by no more than the free space: in a ring
    // of 64, position 50 plus 20 gives 70, then 6.
    if (writePos_ >= capacity_) {
        writePos_ -= capacity_;
    }
    count_ += bytes;
    if (logger.isEnabled(log::Debug)) {
        logger.write(log::Debug,
                     log::formatText("[%p] advanceWrite(%u): rd = %u, wr = %u, count = %u",
                                     static_cast<const void*>(storage_.get()), bytes, readPos_,
                                     writePos_, count_));
    }
}

void SocketBuffer::advanceRead(uint64_t bytes) {
    readPos_ += bytes;
    if (readPos_ >= capacity_) {
        readPos_ -= capacity_;
    }
    count_ -= bytes;
    if (logger.isEnabled(log::Debug)) {
        logger.write(log::Debug,
                     log::formatText("[%p] advanceRead(%u): rd = %u, wr = %u, count = %u",
                                     static_cast<const void*>(storage_.get()), bytes, readPos_,
                                     writePos_, count_));
    }
}

int SocketBuffer::write(const void* source, int length) {
    if (source == nullptr || length <= 0) {
        return 0;
    }
    // The cast relies on the length test above; a negative length would become a huge unsigned
    // value. The result is at most length, so it fits the int returned.
    const uint64_t m = std::min(capacity_ - count_, static_cast<uint64_t>(length));
    if (m == 0) {
        return 0;
    }
    const uint64_t first = std::min(capacity_ - writePos_, m);
    const auto* bytes = static_cast<const uint8_t*>(source);
    std::memcpy(storage_.get() + writePos_, bytes, first);
    // Copies the part that wraps to the front, zero bytes when the first copy took everything.
    std::memcpy(storage_.get(), bytes + first, m - first);
    advanceWrite(m);
    return static_cast<int>(m);
}

int SocketBuffer::read(void* destination, int length) {
    if (destination == nullptr || length <= 0) {
        return 0;
    }
    const uint64_t m = std::min(count_, static_cast<uint64_t>(length));
    if (m == 0) {
        return 0;
    }
    const uint64_t first = std::min(capacity_ - readPos_, m);
    auto* bytes = static_cast<uint8_t*>(destination);
    std::memcpy(bytes, storage_.get() + readPos_, first);
    std::memcpy(bytes + first, storage_.get(), m - first);
    advanceRead(m);
    return static_cast<int>(m);
}

void SocketBuffer::grow(uint64_t capacity) {
    if (capacity <= capacity_) {
        return;
    }
    // Allocated before any member changes, so a failed allocation leaves the ring as it was. The
    // old storage must live until the loop has copied out of it.
    std::unique_ptr<uint8_t[]> storage(new uint8_t[capacity]);
    ConstBuffer regions[2];
    uint64_t moved = 0;
    for (int i = 0, count = readRegions(regions); i < count; ++i) {
        std::memcpy(storage.get() + moved, regions[i].data, regions[i].size);
        moved += regions[i].size;
    }
    storage_ = std::move(storage);
    capacity_ = capacity;
    readPos_ = 0;
    // Below the new capacity even if the ring was full, since that is larger than the old one.
    // count_ stays as it is because no byte is added or consumed.
    writePos_ = moved;
}

}  // namespace quorvel
