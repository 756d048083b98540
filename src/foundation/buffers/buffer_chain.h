#pragma once

#include <cstdint>

namespace quorvel {

class BufferDeleter;

// One partition: this header, then the allocator's partitionSize bytes of data.
// The bytes in use are [data(), data() + size); offset + size never exceeds the
// partition size, which only the allocator knows.
struct BufferHeader {
    BufferHeader* next;
    // Who takes the partition back; null while it lies free in its allocator.
    BufferDeleter* deleter;
    // 1 on the first partition of a chain held by a BufferChainPtr. Informational.
    uint32_t flag;
    uint32_t offset;
    uint32_t size;

    uint8_t* dataArea() { return reinterpret_cast<uint8_t*>(this + 1); }
    uint8_t* data() { return dataArea() + offset; }
};

// Takes partitions back. Chains may be dropped on any thread, so implementations
// accept calls from any thread.
class BufferDeleter {
public:
    virtual ~BufferDeleter() = default;
    // One partition; `next` is not read.
    virtual void release(BufferHeader* partition) = 0;
    // Takes back `first` and the partitions behind it that have this deleter too;
    // returns the first partition it did not take (null at the chain's end). Lets
    // a deleter that locks take its lock once per chain.
    virtual BufferHeader* releaseRun(BufferHeader* first);
};

// A place in a chain: a partition and a byte inside its bytes in use. The end of
// a chain is the position with neither.
struct BufferChainPosition {
    BufferHeader* partition = nullptr;
    const uint8_t* byte = nullptr;
};

// A raw chain of partitions: one pointer that owns nothing by itself. Operations
// that move partitions out of a chain leave it empty. One thread works on a chain
// at a time; nothing here locks or allocates.
class BufferChain {
public:
    constexpr BufferChain() = default;
    constexpr explicit BufferChain(BufferHeader* first) : first_(first) {}

    BufferHeader* first() const { return first_; }
    bool empty() const { return first_ == nullptr; }
    uint64_t size() const;
    uint64_t partitionCount() const;

    // Links `other` behind the last partition; `other` becomes empty. No bytes move.
    void append(BufferChain& other);
    // Shortens the chain to exactly `length` bytes; the partitions behind the new
    // last one go into `cut` (empty on entry). Throws std::invalid_argument "Can't
    // increase BufferChain size" for an empty chain or one shorter than `length`.
    void resize(uint64_t length, BufferChain& cut);
    // Drops the first `count` bytes; partitions consumed whole go into `cut`
    // (empty on entry). Throws std::invalid_argument "Trim count too big" when the
    // chain is shorter than `count`. On a throw the chain is unchanged.
    void trimFront(uint64_t count, BufferChain& cut);
    // The same with the new start given as a position in this chain.
    void trimFront(const BufferChainPosition& position, BufferChain& cut);
    // Hands every partition to its deleter, one call per run of partitions that
    // share a deleter (one call for a chain from one pool). The pointer is left as it was: callers
    // drop or clear it.
    void release();
    void setFlag();
    void clearFlag();
    void clear() { first_ = nullptr; }

    bool operator==(const BufferChain&) const = default;

private:
    BufferHeader* last() const;
    void takeFront(BufferHeader* newFirst, BufferChain& cut);

    BufferHeader* first_ = nullptr;
};

// Hands out chains. Exhaustion is an empty chain, never an exception.
class BufferChainAllocator {
public:
    virtual ~BufferChainAllocator() = default;
    // A chain of exactly `bytes` bytes, each partition at offset 0 with its
    // deleter set; the content is whatever the partitions held before. Empty for
    // 0 bytes and when the partitions cannot be had. Any thread.
    virtual BufferChain allocate(uint64_t bytes) = 0;
    virtual uint64_t partitionSize() = 0;
    // Bounds the bytes one growth step adds. Call once, before sharing.
    virtual void setMaxGrowthBytes(uint64_t bytes) = 0;
};

// Makes `chain` exactly `length` bytes long. Shrinking returns the cut partitions
// to their deleters; growing appends whole new partitions. Returns false, with the
// chain as it was, when the allocator cannot supply them.
[[nodiscard]] bool resizeBufferChain(BufferChain& chain, uint64_t length,
                                     BufferChainAllocator& allocator);
// Cuts `chain` after its first `offset` bytes and returns the rest; only the tail
// of the partition in which the cut falls is copied, into a fresh partition. An
// offset beyond the chain returns the empty chain. Throws std::bad_alloc (the
// chain unchanged) when that partition cannot be had.
BufferChain splitBufferChain(BufferChain& chain, uint64_t offset, BufferChainAllocator& allocator);
// Drops the first `count` bytes and returns the partitions consumed whole to their
// deleters. Throws "Trim count too big" like BufferChain::trimFront.
void consumeBufferChain(BufferChain& chain, uint64_t count);

}  // namespace quorvel
