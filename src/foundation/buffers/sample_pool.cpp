#include "foundation/buffers/sample_pool.h"

#include <atomic>
#include <mutex>
#include <new>

#include <boost/pool/pool.hpp>

namespace quorvel {

namespace {
constexpr size_t kFirstBlockSamples = 32;
}  // namespace

// The element store and its count; deleted by whichever comes last, the pool's
// destructor or the return of the last sample out. Samples come back from any
// thread without a lock: a returned element is pushed on a lock-free list, which
// the next take that finds its own stash empty takes whole under the store's
// lock (only takes pop, so a pop never races another pop).
class SamplePool::Store {
public:
    Store() : elements_(sizeof(MediaSample), kFirstBlockSamples, 0) {}

    void* take() {
        void* element = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (stash_ == nullptr) {
                stash_ = returned_.exchange(nullptr, std::memory_order_acquire);
            }
            if (stash_ != nullptr) {
                element = stash_;
                stash_ = stash_->next;
            } else {
                element = elements_.malloc();
            }
        }
        if (element == nullptr) {
            throw std::bad_alloc();
        }
        references_.fetch_add(1, std::memory_order_relaxed);
        return element;
    }

    void giveBack(void* element) {
        auto* const node = static_cast<Free*>(element);
        Free* head = returned_.load(std::memory_order_relaxed);
        do {
            node->next = head;
        } while (!returned_.compare_exchange_weak(head, node, std::memory_order_release,
                                                  std::memory_order_relaxed));
        drop();
    }

    // Drops the payload (it goes back to the buffer pool), then returns the element.
    void release(MediaSample* sample) {
        sample->~MediaSample();
        giveBack(sample);
    }

    void abandon() { drop(); }

    // Only while the pool holds its reference.
    uint64_t inUse() { return references_.load(std::memory_order_acquire) - 1; }

private:
    struct Free {
        Free* next;
    };
    static_assert(sizeof(MediaSample) >= sizeof(Free));

    void drop() {
        if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }

    std::mutex mutex_;
    boost::pool<> elements_;
    // Taken by takes only, under the mutex.
    Free* stash_ = nullptr;
    std::atomic<Free*> returned_{nullptr};
    // Samples out, plus one while the pool lives.
    std::atomic<uint64_t> references_{1};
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
