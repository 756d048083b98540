#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/buffer.hpp>

#include "foundation/buffers/buffer_chain.h"

namespace quorvel {

// Receives the records of BufferPool::dump, one call per record.
class BufferWriter {
public:
    virtual ~BufferWriter() = default;
    virtual void write(std::span<const boost::asio::const_buffer> buffers) = 0;
};

// Fixed-size partitions carved from large zeroed blocks, handed out as chains and
// taken back one run at a time: allocate and release may come from any thread.
// The shared free list is under one mutex, taken at most once per chain; a thread
// also keeps a small cache of what it released for its own next allocations,
// which takes no lock (not for a capped pool or one with a perf counter). Cached
// partitions count as free. Blocks go back to the system only when the pool is
// destroyed and every partition has come home: the storage outlives the pool while
// chains or samples, or another thread's cache, still hold partitions.
class BufferPool : public BufferChainAllocator, public BufferDeleter {
public:
    // Throws std::invalid_argument "Partition size cannot be zero", "Partition size
    // too large" (beyond 32 bits) or "initialPartitions > maxPartitions" (when
    // maxPartitions is not 0), and std::bad_alloc when the initial partitions
    // cannot be had. maxPartitions 0 means no cap.
    explicit BufferPool(uint64_t partitionSize, uint64_t initialPartitions = 0,
                        uint64_t maxPartitions = 0);
    // Partitions still held elsewhere stay valid; they free the blocks on return.
    ~BufferPool() override;
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    BufferChain allocate(uint64_t bytes) override;
    uint64_t partitionSize() override;
    // Takes effect from the next growth.
    void setMaxGrowthBytes(uint64_t bytes) override;
    void release(BufferHeader* partition) override;
    BufferHeader* releaseRun(BufferHeader* first) override;

    // Keeps the partitions in use as the level of the counter at `path`.
    void attachPerfCounter(const std::string& path);
    // Writes the pool, its blocks and every partition's header and bytes under the
    // pool's lock: the writer must not call back into the pool.
    void dump(BufferWriter& writer);

    uint64_t totalPartitions() const;
    uint64_t freePartitions() const;

private:
    class Storage;
    Storage* storage_;
};

}  // namespace quorvel
