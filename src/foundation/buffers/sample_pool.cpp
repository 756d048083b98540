#include "foundation/buffers/sample_pool.h"

#include <mutex>
#include <new>

#include <boost/pool/pool.hpp>

namespace quorvel {

namespace {
constexpr size_t kFirstBlockSamples = 32;
}  // namespace

// The element store and its count; deleted by whichever comes last, the pool's
// destructor or the return of the last sample out.
class SamplePool::Store {
public:
    Store() : elements_(sizeof(MediaSample), kFirstBlockSamples, 0) {}

    void* take() {
        std::lock_guard lock(mutex_);
        void* element = elements_.malloc();
        if (element == nullptr) {
            throw std::bad_alloc();
        }
        ++inUse_;
        return element;
    }

    void giveBack(void* element) {
        bool lastOut = false;
        {
            std::lock_guard lock(mutex_);
            elements_.free(element);
            --inUse_;
            lastOut = abandoned_ && inUse_ == 0;
        }
        if (lastOut) {
            delete this;
        }
    }

    // Drops the payload outside the lock (it takes the buffer pool's), then
    // returns the element.
    void release(MediaSample* sample) {
        sample->~MediaSample();
        giveBack(sample);
    }

    void abandon() {
        bool empty = false;
        {
            std::lock_guard lock(mutex_);
            abandoned_ = true;
            empty = inUse_ == 0;
        }
        if (empty) {
            delete this;
        }
    }

    uint64_t inUse() {
        std::lock_guard lock(mutex_);
        return inUse_;
    }

private:
    std::mutex mutex_;
    boost::pool<> elements_;
    uint64_t inUse_ = 0;
    bool abandoned_ = false;
};

SamplePool::SamplePool(std::shared_ptr<BufferChainAllocator> allocator)
    : store_(new Store), allocator_(std::move(allocator)) {}

SamplePool::~SamplePool() {
    store_->abandon();
}

MediaSamplePtr SamplePool::make(uint32_t trackId, BufferChain chain) {
    void* element = store_->take();
    MediaSample* sample = nullptr;
    try {
        sample = new (element) MediaSample;
        if (!chain.empty()) {
            sample->data.reset(chain);
        }
    } catch (...) {
        if (sample != nullptr) {
            sample->~MediaSample();
        }
        store_->giveBack(element);
        throw;
    }
    sample->releaseHandler = Delegate<void(MediaSample*)>::fromMember<&Store::release>(store_);
    sample->info.trackId = trackId;
    return MediaSamplePtr(sample);
}

MediaSamplePtr SamplePool::makeSample(uint32_t trackId, BufferChain chain) {
    return make(trackId, chain);
}

MediaSamplePtr SamplePool::allocateSample(uint32_t trackId, uint64_t bytes) {
    BufferChain chain = allocator_->allocate(bytes);
    if (chain.empty()) {
        throw std::bad_alloc();
    }
    try {
        return make(trackId, chain);
    } catch (...) {
        chain.release();
        throw;
    }
}

MediaSamplePtr SamplePool::cloneSample(MediaSamplePtr sample) {
    MediaSamplePtr copy = make(sample->info.trackId, BufferChain());
    copy->info = sample->info;
    copy->data = sample->data;
    return copy;
}

void SamplePool::release(MediaSample* sample) {
    store_->release(sample);
}

uint64_t SamplePool::inUse() const {
    return store_->inUse();
}

namespace media {

std::shared_ptr<EmptyMetadata> EmptyMetadata::instance() {
    static const std::shared_ptr<EmptyMetadata> only = std::make_shared<EmptyMetadata>();
    return only;
}

}  // namespace media
}  // namespace quorvel
