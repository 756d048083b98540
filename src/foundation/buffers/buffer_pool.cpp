#include "foundation/buffers/buffer_pool.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>

#include "foundation/diag/perf_counter_tree.h"
#include "foundation/log/logger.h"

namespace quorvel {

namespace {

const Logger logger("bufferpool");
constexpr uint64_t kMinGrowthStep = 32;
constexpr uint64_t kDefaultMaxGrowthBytes = 8 * 1024 * 1024;
// What one thread keeps of one pool's released partitions for its own next
// allocations, without the pool's lock.
constexpr uint64_t kThreadCacheBytes = 256 * 1024;
constexpr uint64_t kMinThreadCachePartitions = 16;

// One allocation: this header, then `count` partitions laid end to end.
struct Block {
    Block* next;
    uint64_t count;
};
static_assert(sizeof(Block) % alignof(BufferHeader) == 0);

uintptr_t address(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// Big-endian record fields in a scratch area, as the dump format wants them.
class RecordBuilder {
public:
    RecordBuilder(const char* tag, uint32_t length) {
        std::memcpy(bytes_, tag, 4);
        used_ = 4;
        put(length, 4);
    }
    void put(uint64_t value, int width) {
        if (used_ + width > sizeof bytes_) {
            return;
        }
        for (int i = width - 1; i >= 0; --i) {
            bytes_[used_++] = static_cast<uint8_t>(value >> (8 * i));
        }
    }
    boost::asio::const_buffer buffer() const { return {bytes_, used_}; }

private:
    uint8_t bytes_[1024];
    size_t used_ = 0;
};

}  // namespace

// Everything the partitions need after the pool is gone. Deleted by whichever
// comes last: the pool's destructor or the release of the last partition out.
//
// Each thread keeps a small cache of the partitions it released to one pool (the
// last it released to), and takes its allocations from there when the cache holds
// enough, so a thread that allocates and releases in turn, as a receive loop
// does, takes no lock. Cached partitions count as free but not as home: the
// storage stays while any cache holds some, and a cache goes back to the shared
// list when its thread ends, moves to another pool, or allocates more than it
// holds, and when the pool is dumped or destroyed on its thread. A capped pool, one
// with a perf counter, and one being destroyed use the shared list only, so a cap
// never refuses what another thread's cache holds and the counter stays exact.
class BufferPool::Storage : public BufferDeleter {
    struct ThreadCache {
        Storage* owner = nullptr;
        BufferHeader* partitions = nullptr;
        uint64_t count = 0;
        ~ThreadCache() {
            if (owner != nullptr) {
                owner->takeBack(*this);
            }
        }
    };
    static thread_local ThreadCache cache_;

public:
    Storage(uint64_t partitionSize, uint64_t initialPartitions, uint64_t maxPartitions)
        : partitionSize_(partitionSize),
          stride_((sizeof(BufferHeader) + partitionSize + alignof(BufferHeader) - 1) /
                  alignof(BufferHeader) * alignof(BufferHeader)),
          maxPartitions_(maxPartitions),
          growthStep_(std::max(initialPartitions, kMinGrowthStep)),
          maxGrowthStep_(kDefaultMaxGrowthBytes / partitionSize),
          shift_(std::has_single_bit(partitionSize) ? std::countr_zero(partitionSize) : -1),
          cacheCap_(std::max(kMinThreadCachePartitions, kThreadCacheBytes / partitionSize)) {}

    ~Storage() override {
        for (Block* block = blocks_; block != nullptr;) {
            Block* const next = block->next;
            std::free(block);
            block = next;
        }
    }

    uint64_t partitionSize() const { return partitionSize_; }

    bool growInitially(uint64_t partitions) { return partitions == 0 || grow(partitions); }

    BufferChain allocate(uint64_t bytes) {
        const uint64_t count = partitionsFor(bytes);
        ThreadCache& cache = cache_;
        if (count != 0 && cache.owner == this && cache.count >= count) {
            BufferHeader* const first = carve(cache.partitions, bytes, count);
            cache.count -= count;
            if (cache.count == 0) {
                cache.owner = nullptr;
            }
            cached_.fetch_sub(count, std::memory_order_relaxed);
            if (logger.isEnabled(log::Debug)) {
                // The total in the line is the shared count's.
                std::lock_guard lock(mutex_);
                logAllocation(first, count);
            }
            return BufferChain(first);
        }
        std::lock_guard lock(mutex_);
        if (cache.owner == this) {
            flushLocked(cache);
        }
        if (count == 0 || (freeCount_ < count && !grow(count - freeCount_))) {
            return BufferChain();
        }
        BufferHeader* const first = carve(freeList_, bytes, count);
        freeCount_ -= count;
        logAllocation(first, count);
        counter_.setLevel(static_cast<int32_t>(inUse()));
        return BufferChain(first);
    }

    void release(BufferHeader* partition) override {
        if (partition != nullptr) {
            partition->next = nullptr;
            releaseRun(partition);
        }
    }

    // Pushes each partition on the free list in chain order, so the last one
    // released is the first reused.
    BufferHeader* releaseRun(BufferHeader* first) override {
        if (BufferHeader* const rest = releaseToCache(first); rest != first) {
            return rest;
        }
        BufferHeader* p = first;
        bool lastOut = false;
        {
            std::lock_guard lock(mutex_);
            logEach(first, "  Releasing block 0x%x");
            uint64_t count = 0;
            while (p != nullptr && p->deleter == this) {
                BufferHeader* const next = p->next;
                p->deleter = nullptr;
                p->next = freeList_;
                freeList_ = p;
                p = next;
                ++count;
            }
            freeCount_ += count;
            counter_.setLevel(static_cast<int32_t>(inUse()));
            lastOut = allHomeOnceAbandoned();
        }
        if (lastOut) {
            delete this;
        }
        return p;
    }

    // The pool is going: free now if nothing is out, else on the last return.
    void abandon() {
        bool empty = false;
        {
            std::lock_guard lock(mutex_);
            abandoned_.store(true, std::memory_order_relaxed);
            if (cache_.owner == this) {
                flushLocked(cache_);
            }
            empty = allHomeOnceAbandoned();
        }
        if (empty) {
            delete this;
        }
    }

    void setMaxGrowthBytes(uint64_t bytes) {
        std::lock_guard lock(mutex_);
        maxGrowthStep_ = bytes / partitionSize_;
    }

    void attachPerfCounter(const std::string& path) {
        std::lock_guard lock(mutex_);
        counted_.store(true, std::memory_order_relaxed);
        if (cache_.owner == this) {
            flushLocked(cache_);
        }
        counter_.attach(path, false);
    }

    uint64_t totalPartitions() {
        std::lock_guard lock(mutex_);
        return totalPartitions_;
    }

    uint64_t freePartitions() {
        std::lock_guard lock(mutex_);
        return freeCount_ + cached_.load(std::memory_order_relaxed);
    }

    void dump(BufferWriter& writer) {
        std::lock_guard lock(mutex_);
        if (cache_.owner == this) {
            flushLocked(cache_);
        }
        RecordBuilder pool("bdmp", 32);
        pool.put(sizeof(BufferHeader), 4);
        pool.put(partitionSize_, 4);
        pool.put(totalPartitions_, 4);
        pool.put(freeCount_, 4);
        pool.put(address(freeList_), 8);
        writeRecord(writer, pool);
        for (Block* block = blocks_; block != nullptr; block = block->next) {
            RecordBuilder record("bblk", 20);
            record.put(address(partitionAt(block, 0)), 8);
            record.put(block->count, 4);
            writeRecord(writer, record);
            for (uint64_t i = 0; i < block->count; ++i) {
                dumpPartition(writer, partitionAt(block, i));
            }
        }
    }

private:
    // Partitions neither on the shared list nor in a thread's cache.
    uint64_t inUse() const {
        return totalPartitions_ - freeCount_ - cached_.load(std::memory_order_relaxed);
    }
    // Deletion waits for the cached partitions too: their caches still point here.
    bool allHomeOnceAbandoned() const {
        return abandoned_.load(std::memory_order_relaxed) && freeCount_ == totalPartitions_;
    }

    // Takes `count` partitions from the front of `list` as a chain of `bytes`.
    BufferHeader* carve(BufferHeader*& list, uint64_t bytes, uint64_t count) {
        BufferHeader* const first = list;
        BufferHeader* last = first;
        for (uint64_t i = 1;; ++i, last = last->next) {
            last->deleter = this;
            last->offset = 0;
            last->size = static_cast<uint32_t>(partitionSize_);
            if (i == count) {
                break;
            }
        }
        last->size = static_cast<uint32_t>(bytes - (count - 1) * partitionSize_);
        list = last->next;
        last->next = nullptr;
        return first;
    }

    // Under the lock, for the total in use.
    void logAllocation(BufferHeader* first, uint64_t count) const {
        logEach(first, "  Allocating block 0x%x");
        logf(logger, log::Debug, "allocate: New chain starts at 0x%x, count %u, total %u",
             address(first), count, inUse());
    }

    // Pushes the run's partitions that are ours on this thread's cache, in chain
    // order like the shared list, when they all fit; returns what follows them,
    // or `first` when the run goes to the shared list.
    BufferHeader* releaseToCache(BufferHeader* first) {
        if (maxPartitions_ != 0 || counted_.load(std::memory_order_relaxed) ||
            abandoned_.load(std::memory_order_relaxed)) {
            return first;
        }
        ThreadCache& cache = cache_;
        if (cache.owner != this && cache.owner != nullptr) {
            cache.owner->takeBack(cache);
        }
        uint64_t count = 0;
        BufferHeader* p = first;
        for (; p != nullptr && p->deleter == this; p = p->next) {
            if (cache.count + ++count > cacheCap_) {
                return first;
            }
        }
        logEach(first, "  Releasing block 0x%x");
        cache.owner = this;
        for (BufferHeader* q = first; q != p;) {
            BufferHeader* const next = q->next;
            q->deleter = nullptr;
            q->next = cache.partitions;
            cache.partitions = q;
            q = next;
        }
        cache.count += count;
        cached_.fetch_add(count, std::memory_order_relaxed);
        return p;
    }

    // Puts a thread's cache of our partitions back on the shared list, most
    // recently released first, and frees the storage if that brought the last home.
    void takeBack(ThreadCache& cache) {
        bool lastOut = false;
        {
            std::lock_guard lock(mutex_);
            flushLocked(cache);
            lastOut = allHomeOnceAbandoned();
        }
        if (lastOut) {
            delete this;
        }
    }

    void flushLocked(ThreadCache& cache) {
        if (cache.count == 0) {
            cache.owner = nullptr;
            return;
        }
        BufferHeader* last = cache.partitions;
        while (last->next != nullptr) {
            last = last->next;
        }
        last->next = freeList_;
        freeList_ = cache.partitions;
        freeCount_ += cache.count;
        cached_.fetch_sub(cache.count, std::memory_order_relaxed);
        cache.partitions = nullptr;
        cache.count = 0;
        cache.owner = nullptr;
    }

    // The per-partition trace, walked separately so the hot loops stay tight.
    // ceil(bytes / partitionSize) without overflow; a shift for the usual powers of two.
    uint64_t partitionsFor(uint64_t bytes) const {
        if (shift_ >= 0) {
            return (bytes >> shift_) + ((bytes & (partitionSize_ - 1)) != 0 ? 1 : 0);
        }
        return bytes / partitionSize_ + (bytes % partitionSize_ != 0 ? 1 : 0);
    }

    // `first` and the partitions behind it that are ours.
    void logEach(BufferHeader* first, const char* format) const {
        if (!logger.isEnabled(log::Spam)) {
            return;
        }
        for (BufferHeader* p = first; p != nullptr && p->deleter == this; p = p->next) {
            logf(logger, log::Spam, format, address(p));
        }
    }

    BufferHeader* partitionAt(Block* block, uint64_t index) const {
        return reinterpret_cast<BufferHeader*>(reinterpret_cast<uint8_t*>(block + 1) +
                                               index * stride_);
    }

    static void writeRecord(BufferWriter& writer, const RecordBuilder& record) {
        const boost::asio::const_buffer buffer = record.buffer();
        writer.write({&buffer, 1});
    }

    static void dumpPartition(BufferWriter& writer, BufferHeader* p) {
        RecordBuilder record("bprt", 36 + p->size);
        record.put(36, 4);
        record.put(address(p->next), 8);
        record.put(p->flag, 2);
        record.put(p->deleter != nullptr ? 1 : 0, 2);
        record.put(p->offset, 2);
        record.put(p->size, 2);
        record.put(0, 8);
        writeRecord(writer, record);
        const boost::asio::const_buffer bytes(p->data(), p->size);
        writer.write({&bytes, 1});
    }

    // Adds at least `needed` partitions under the caller's lock; false when the
    // cap or the system refuses them.
    bool grow(uint64_t needed) {
        if (needed == 0 || (maxPartitions_ != 0 && needed > maxPartitions_ - totalPartitions_)) {
            return false;
        }
        uint64_t n = std::max(needed, growthStep_);
        if (maxPartitions_ != 0) {
            n = std::min(n, maxPartitions_ - totalPartitions_);
        }
        logf(logger, log::Info, "Allocating %u more buffers", n);
        if (n > (std::numeric_limits<size_t>::max() - sizeof(Block)) / stride_) {
            return false;
        }
        auto* block = static_cast<Block*>(std::calloc(1, sizeof(Block) + n * stride_));
        if (block == nullptr) {
            return false;
        }
        block->next = blocks_;
        block->count = n;
        blocks_ = block;
        for (uint64_t i = 0; i < n; ++i) {
            BufferHeader* p = new (partitionAt(block, i)) BufferHeader{};
            p->next = i + 1 < n ? partitionAt(block, i + 1) : freeList_;
            p->size = static_cast<uint32_t>(partitionSize_);
        }
        freeList_ = partitionAt(block, 0);
        totalPartitions_ += n;
        freeCount_ += n;
        growthStep_ = std::min(maxGrowthStep_, 2 * growthStep_);
        return true;
    }

    const uint64_t partitionSize_;
    const uint64_t stride_;
    uint64_t totalPartitions_ = 0;
    const uint64_t maxPartitions_;
    uint64_t growthStep_;
    uint64_t maxGrowthStep_;
    Block* blocks_ = nullptr;
    BufferHeader* freeList_ = nullptr;
    uint64_t freeCount_ = 0;
    // Partitions in threads' caches; changed by their threads without the lock.
    std::atomic<uint64_t> cached_{0};
    std::atomic<bool> abandoned_{false};
    std::atomic<bool> counted_{false};
    std::mutex mutex_;
    perf::CounterRef<perf::LevelCounterWithStats> counter_;
    const int shift_;
    const uint64_t cacheCap_;
};

thread_local BufferPool::Storage::ThreadCache BufferPool::Storage::cache_;

namespace {

uint64_t checkedPartitionSize(uint64_t partitionSize, uint64_t initialPartitions,
                              uint64_t maxPartitions) {
    if (partitionSize == 0) {
        throw std::invalid_argument("Partition size cannot be zero");
    }
    if (maxPartitions != 0 && initialPartitions > maxPartitions) {
        throw std::invalid_argument("initialPartitions > maxPartitions");
    }
    if (partitionSize > std::numeric_limits<uint32_t>::max()) {
        throw std::invalid_argument("Partition size too large");
    }
    return partitionSize;
}

}  // namespace

BufferPool::BufferPool(uint64_t partitionSize, uint64_t initialPartitions, uint64_t maxPartitions)
    : storage_(new Storage(checkedPartitionSize(partitionSize, initialPartitions, maxPartitions),
                           initialPartitions, maxPartitions)) {
    if (!storage_->growInitially(initialPartitions)) {
        delete storage_;
        throw std::bad_alloc();
    }
}

BufferPool::~BufferPool() {
    storage_->abandon();
}

BufferChain BufferPool::allocate(uint64_t bytes) {
    logf(logger, log::Debug, "allocate(%u)", bytes);
    return storage_->allocate(bytes);
}

uint64_t BufferPool::partitionSize() {
    return storage_->partitionSize();
}

void BufferPool::setMaxGrowthBytes(uint64_t bytes) {
    storage_->setMaxGrowthBytes(bytes);
}

void BufferPool::release(BufferHeader* partition) {
    storage_->release(partition);
}

BufferHeader* BufferPool::releaseRun(BufferHeader* first) {
    return storage_->releaseRun(first);
}

void BufferPool::attachPerfCounter(const std::string& path) {
    storage_->attachPerfCounter(path);
}

void BufferPool::dump(BufferWriter& writer) {
    storage_->dump(writer);
}

uint64_t BufferPool::totalPartitions() const {
    return storage_->totalPartitions();
}

uint64_t BufferPool::freePartitions() const {
    return storage_->freePartitions();
}

}  // namespace quorvel
