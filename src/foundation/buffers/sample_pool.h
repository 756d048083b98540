#pragma once

#include <cstdint>
#include <memory>

#include "foundation/buffers/buffer_chain.h"
#include "foundation/buffers/media_sample.h"

namespace quorvel {

// Fixed-size sample objects from one boost.pool store: made under its mutex,
// given back without a lock. Samples are made on the reactor thread and may be
// dropped on any thread; the store stays alive after the pool is destroyed until
// the last sample has come back.
class SamplePool {
public:
    explicit SamplePool(std::shared_ptr<BufferChainAllocator> allocator);
    ~SamplePool();
    SamplePool(const SamplePool&) = delete;
    SamplePool& operator=(const SamplePool&) = delete;

    // A sample with `chain` as payload (an empty chain leaves the payload handle
    // empty) and a count of 1. Throws std::bad_alloc when no element can be had;
    // the caller then still owns `chain`.
    MediaSamplePtr makeSample(uint32_t trackId, BufferChain chain);
    // A sample with a fresh payload of `bytes` bytes; std::bad_alloc when the
    // allocator has none (also for 0 bytes) or no element can be had.
    MediaSamplePtr allocateSample(uint32_t trackId, uint64_t bytes);
    // A new sample with the same info, sharing the payload; drops `sample`.
    MediaSamplePtr cloneSample(MediaSamplePtr sample);
    // The samples' release handler: drops the payload and takes the element back.
    void release(MediaSample* sample);

    uint64_t inUse() const;
    const std::shared_ptr<BufferChainAllocator>& allocator() const { return allocator_; }

private:
    class Store;
    MediaSamplePtr make(uint32_t trackId, BufferChain chain);

    Store* store_;
    std::shared_ptr<BufferChainAllocator> allocator_;
};

namespace media {

// The shared "no metadata" value: one instance per process.
struct EmptyMetadata {
    static std::shared_ptr<EmptyMetadata> instance();
};

}  // namespace media
}  // namespace quorvel
