/*
 * Exercises the buffer pool through its public calls and checks the partition counts, the order of
 * reuse, and what callers get back when a request cannot be met. The counts rest on a first growth
 * of 32 partitions, so many expected values are 32 or worked out from it. Chains are handed back
 * either by an explicit release or through an owning pointer, and the free count matches the total
 * only once that has happened. The threaded cases use plain threads or a small helper that runs
 * steps in a fixed order, so that a cached partition is in a known place when the pool is checked.
 * The last tests read the dump records byte by byte and follow a perf counter.
 */
#include "foundation/buffers/buffer_pool.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/buffer_chain_ptr.h"
#include "foundation/diag/perf_counter_tree.h"
#include "foundation/log/logger.h"
#include "tests/support/log_capture.h"

namespace quorvel {
namespace {

using testing::LogCapture;

TEST(BufferPool, GrowsBy32ThenByTheGrowthCap) {
    LogCapture capture("bufferpool");
    log::setLogLevel("bufferpool", log::Info);
    BufferPool pool(1024);
    // At 1024 bytes a partition this caps an ordinary growth at 65536 / 1024 = 64 partitions,
    // which is the step from 32 to 96 below.
    pool.setMaxGrowthBytes(65536);
    EXPECT_EQ(pool.totalPartitions(), 0u);

    BufferChain one = pool.allocate(1);
    EXPECT_EQ(pool.totalPartitions(), 32u);
    EXPECT_EQ(one.partitionCount(), 1u);
    EXPECT_EQ(one.size(), 1u);

    // Takes exactly the 31 partitions left of the first 32, so the next single byte has to grow
    // the pool.
    BufferChain rest = pool.allocate(31 * 1024);
    EXPECT_EQ(pool.totalPartitions(), 32u);
    BufferChain more = pool.allocate(1);
    EXPECT_EQ(pool.totalPartitions(), 96u);
    // 63 of the 96 partitions are free and 200 are needed, so the pool grows by the 137 missing
    // ones, more than the 64 of the growth cap.
    BufferChain large = pool.allocate(200 * 1024);
    EXPECT_EQ(pool.totalPartitions(), 96u + 200u - 63u) << "one large request grows once";
    log::setLogLevel("bufferpool", 0);
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{"Allocating 32 more buffers", "Allocating 64 more buffers",
                                        "Allocating 137 more buffers"}));
    for (BufferChain* chain : {&one, &rest, &more, &large}) {
        chain->release();
    }
    EXPECT_EQ(pool.freePartitions(), pool.totalPartitions());
}

TEST(BufferPool, ChainsHoldExactlyTheBytesAskedFor) {
    BufferPool pool(1024);
    // A request for nothing gives an empty chain and does not trigger the first growth.
    EXPECT_TRUE(pool.allocate(0).empty());
    EXPECT_EQ(pool.totalPartitions(), 0u);
    BufferChain chain = pool.allocate(2500);
    std::vector<uint32_t> sizes;
    for (BufferHeader* p = chain.first(); p != nullptr; p = p->next) {
        sizes.push_back(p->size);
        EXPECT_EQ(p->offset, 0u);
        EXPECT_EQ(p->deleter, chain.first()->deleter);
    }
    // 2500 = 1024 + 1024 + 452: only the last partition is partly filled, and its size is the
    // bytes asked for, not its capacity.
    EXPECT_EQ(sizes, (std::vector<uint32_t>{1024, 1024, 452}));
    chain.release();
}

// An initial count above 32 is taken as it is, and the cap leaves room for five more.
TEST(BufferPool, CapGrowsOnlyByWhatIsLeft) {
    BufferPool pool(1024, 35, 40);
    EXPECT_EQ(pool.totalPartitions(), 35u);
    BufferChain all = pool.allocate(35 * 1024);
    ASSERT_EQ(all.partitionCount(), 35u);
    // Six partitions would need 41 in all. The request fails as a whole: there is no short chain
    // and no partial growth to 40.
    EXPECT_TRUE(pool.allocate(6 * 1024).empty());
    EXPECT_EQ(pool.totalPartitions(), 35u);
    BufferChain five = pool.allocate(5 * 1024);
    EXPECT_EQ(five.partitionCount(), 5u);
    EXPECT_EQ(pool.totalPartitions(), 40u);
    EXPECT_TRUE(pool.allocate(1).empty());
    all.release();
    five.release();
}

TEST(BufferPool, ReleasedPartitionIsReusedFirst) {
    BufferPool pool(1024);
    BufferChain a = pool.allocate(3000);
    // 3000 bytes span three partitions. The run goes back front to back, so its third partition
    // ends up on top and is the next one handed out.
    BufferHeader* const last = a.first()->next->next;
    a.release();
    BufferChain b = pool.allocate(10);
    EXPECT_EQ(b.first(), last);
    b.release();
}

TEST(BufferPool, ConstructionChecksItsArguments) {
    try {
        BufferPool pool(0);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Partition size cannot be zero");
    }
    try {
        BufferPool pool(1024, 10, 5);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "initialPartitions > maxPartitions");
    }
    // 2^32 is the smallest size that no longer fits in 32 bits.
    EXPECT_THROW(BufferPool(uint64_t{1} << 32), std::invalid_argument);
    // A cap of 0 means unlimited, so 10 initial partitions are not rejected as exceeding it; they
    // are rounded up to the usual 32.
    BufferPool pool(1024, 10, 0);
    EXPECT_EQ(pool.totalPartitions(), 32u);
}

TEST(BufferPool, HugeRequestsFailWithoutChangingThePool) {
    BufferPool pool(1024);
    // Rounding this up to whole partitions by adding 1023 would wrap round to a tiny count, so an
    // unchecked sum would look like success. Half the value does not wrap, but asks for about 2^53
    // partitions.
    EXPECT_TRUE(pool.allocate(UINT64_MAX).empty());
    EXPECT_TRUE(pool.allocate(UINT64_MAX / 2).empty());
    EXPECT_EQ(pool.totalPartitions(), 0u);
    BufferChain chain = pool.allocate(1);
    EXPECT_EQ(chain.size(), 1u);
    chain.release();
}

TEST(BufferPool, ChainsOutliveThePoolAndReturnOnOtherThreads) {
    std::vector<BufferChainPtr> held;
    {
        auto pool = std::make_shared<BufferPool>(1024);
        for (int i = 0; i < 8; ++i) {
            held.emplace_back(pool->allocate(8192));
        }
    }
    std::vector<std::thread> threads;
    for (BufferChainPtr& chain : held) {
        // Each thread becomes the only owner of its chain, and the pool object is already gone by
        // then. The write touches storage that only the held partitions keep alive.
        threads.emplace_back([chain = std::move(chain)]() mutable {
            chain.get()->first()->data()[0] = 1;
            chain.reset();
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
}

TEST(BufferPool, ConcurrentAllocateAndReleaseKeepTheCountsExact) {
    BufferPool pool(1024);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&pool, t] {
            for (int i = 0; i < 500; ++i) {
                // Sizes fall between 1 and 9000 bytes, so chains of one to nine partitions are
                // mixed across the threads.
                BufferChain chain = pool.allocate(1 + (i * 977 + t) % 9000);
                // A failed assertion here returns from the lambda only, ending this thread's loop
                // while the others carry on.
                ASSERT_FALSE(chain.empty());
                chain.release();
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // Exact only after the joins, when no chain is still out.
    EXPECT_EQ(pool.freePartitions(), pool.totalPartitions());
}

// A thread that runs one step at a time when told, and ends when the last is done.
class Stepper {
public:
    explicit Stepper(std::vector<std::function<void()>> steps)
        : thread_([this, steps = std::move(steps)] {
              for (size_t i = 0; i < steps.size(); ++i) {
                  // Step 0 starts at once; step i waits for go_[i - 1]. The time limit lets the
                  // thread end when a test returns early without releasing it, so the join in the
                  // destructor cannot hang on this wait.
                  if (i > 0 && go_[i - 1].get_future().wait_for(std::chrono::seconds(10)) !=
                                   std::future_status::ready) {
                      return;
                  }
                  steps[i]();
                  done_[i].set_value();
              }
          }) {}
    ~Stepper() { thread_.join(); }
    // Waits for step `i` (from 0) to be done, then lets the next one run.
    bool waitFor(size_t i) {
        return done_[i].get_future().wait_for(std::chrono::seconds(10)) ==
               std::future_status::ready;
    }
    // Lets step i + 1 start. Call it once for each i, as a promise can be set only once; waitFor
    // has the same limit, because a future can be fetched only once.
    void release(size_t i) { go_[i].set_value(); }

private:
    // The array size limits a Stepper to four steps.
    std::promise<void> done_[4];
    std::promise<void> go_[4];
    // Declared last so that both promise arrays exist before the thread starts to use them.
    std::thread thread_;
};

// Partitions a thread releases wait in that thread's cache for its own next
// allocations; they count as free, go home when the thread ends or moves on to
// another pool, keep the pool's storage alive past the pool, and a capped pool
// never counts on them.
TEST(BufferPool, PartitionsReleasedOnAnotherThreadStayFreeAndComeHome) {
    {
        SCOPED_TRACE("released on a thread that then ends");
        BufferPool pool(1024);
        BufferChain chain = pool.allocate(5000);
        const uint64_t total = pool.totalPartitions();
        std::thread([&chain] { chain.release(); }).join();
        EXPECT_EQ(pool.freePartitions(), total);
        // Asks for every partition at once, which succeeds without growth only if the five
        // released on the ended thread can be reached from here.
        BufferChain again = pool.allocate(total * 1024);
        EXPECT_EQ(pool.totalPartitions(), total) << "all of them are back on the shared list";
        again.release();
    }
    {
        SCOPED_TRACE("released and reused on one thread, which then allocates past its cache");
        BufferPool pool(1024);
        BufferChain chain = pool.allocate(3000);
        BufferHeader* const last = chain.first()->next->next;
        chain.release();
        EXPECT_EQ(pool.freePartitions(), pool.totalPartitions());
        BufferChain one = pool.allocate(1);
        EXPECT_EQ(one.first(), last);
        // 31 partitions are needed: two are still in this thread's cache and 29 are on the shared
        // list, so neither source is enough alone.
        BufferChain all = pool.allocate((pool.totalPartitions() - 1) * 1024);
        EXPECT_FALSE(all.empty());
        EXPECT_EQ(pool.totalPartitions(), 32u) << "the cache went back before the pool grew";
        one.release();
        all.release();
        EXPECT_EQ(pool.freePartitions(), pool.totalPartitions());
    }
    {
        SCOPED_TRACE("the pool goes while another thread's cache holds its partitions");
        auto pool = std::make_unique<BufferPool>(1024);
        // Declared before the Stepper, so it is destroyed after the thread has been joined.
        BufferPool other(512);
        BufferChain chain = pool->allocate(4096);
        std::memset(chain.first()->data(), 7, 1024);
        Stepper thread({[&chain] { chain.release(); },
                        [&other] {
                            // Moving to another pool sends the first pool's partitions
                            // home, which frees its storage.
                            BufferChain mine = other.allocate(100);
                            mine.release();
                        }});
        ASSERT_TRUE(thread.waitFor(0));
        // Must fall between the two steps: the thread already caches the partitions but has not
        // yet moved to the other pool.
        pool.reset();
        thread.release(0);
        ASSERT_TRUE(thread.waitFor(1));
    }
    {
        SCOPED_TRACE("a capped pool gets back what another thread released");
        BufferPool pool(1024, 0, 4);
        BufferChain chain = pool.allocate(4096);
        // The empty second step keeps the thread alive during the next allocation, so the
        // partitions cannot have come back merely because the thread ended.
        Stepper thread({[&chain] { chain.release(); }, [] {}});
        ASSERT_TRUE(thread.waitFor(0));
        BufferChain again = pool.allocate(4096);
        EXPECT_FALSE(again.empty()) << "the released partitions are not held by that thread";
        again.release();
        thread.release(0);
        ASSERT_TRUE(thread.waitFor(1));
    }
}

class RecordingWriter : public BufferWriter {
public:
    void write(std::span<const boost::asio::const_buffer> buffers) override {
        std::string record;
        for (const auto& b : buffers) {
            record.append(static_cast<const char*>(b.data()), b.size());
        }
        records.push_back(record);
    }
    std::vector<std::string> records;
};

// Reads `width` bytes, at most 8, with the most significant first: 00 00 00 20 in hex gives 32.
// The cast keeps bytes above 0x7f from being sign-extended. The caller makes sure that at + width
// lies within the string.
uint64_t bigEndian(const std::string& s, size_t at, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        value = (value << 8) | static_cast<uint8_t>(s[at + i]);
    }
    return value;
}

TEST(BufferPool, DumpWritesPoolBlockAndPartitionRecords) {
    BufferPool pool(16, 2);
    BufferChain chain = pool.allocate(3);
    std::memcpy(chain.first()->data(), "xyz", 3);
    BufferChainPtr held(chain);
    RecordingWriter writer;
    pool.dump(writer);
    // pool, block, then header and bytes for each of the 32 partitions
    ASSERT_EQ(writer.records.size(), 2u + 2 * 32);
    const std::string& head = writer.records[0];
    EXPECT_EQ(head.substr(0, 4), "bdmp");
    EXPECT_EQ(bigEndian(head, 4, 4), 32u);
    EXPECT_EQ(bigEndian(head, 8, 4), 32u);
    EXPECT_EQ(bigEndian(head, 12, 4), 16u);
    EXPECT_EQ(bigEndian(head, 16, 4), 32u);
    // One of the 32 partitions is in use, which leaves 31 free.
    EXPECT_EQ(bigEndian(head, 20, 4), 31u);
    EXPECT_EQ(writer.records[1].substr(0, 4), "bblk");
    // The first partition handed out sits at the very start of the block, header first.
    EXPECT_EQ(bigEndian(writer.records[1], 8, 8), reinterpret_cast<uintptr_t>(chain.first()));
    EXPECT_EQ(bigEndian(writer.records[1], 16, 4), 32u);
    const std::string& part = writer.records[2];
    ASSERT_EQ(part.size(), 36u);
    EXPECT_EQ(part.substr(0, 4), "bprt");
    // The 36 bytes of this record plus the 3 data bytes that follow as a record of their own.
    EXPECT_EQ(bigEndian(part, 4, 4), 39u);
    EXPECT_EQ(bigEndian(part, 20, 2), 1u) << "flag";
    EXPECT_EQ(bigEndian(part, 22, 2), 1u) << "in use";
    EXPECT_EQ(bigEndian(part, 26, 2), 3u) << "size";
    // Only the bytes in use are written, not the whole 16-byte partition. Header and data records
    // alternate, so index 4 is the second partition's header.
    EXPECT_EQ(writer.records[3], "xyz");
    EXPECT_EQ(bigEndian(writer.records[4], 22, 2), 0u) << "free";
}

TEST(BufferPool, PerfCounterFollowsThePartitionsInUse) {
    BufferPool pool(1024);
    pool.attachPerfCounter("bufferpooltest|inuse");
    const auto counter = perf::getLevelCounterWithStats("bufferpooltest|inuse");
    BufferChain chain = pool.allocate(3000);
    // The level counts partitions, not bytes or chains: 3000 bytes take three.
    EXPECT_EQ(counter->snapshot().level, 3);
    chain.release();
    EXPECT_EQ(counter->snapshot().level, 0);
    EXPECT_EQ(counter->snapshot().max, 3);
    perf::removeCounter(*counter);
}

}  // namespace
}  // namespace quorvel
