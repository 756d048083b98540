/*
 * Tests raw chains and the shared handle over them against real pools with four-byte partitions.
 * Operations that cut a chain run through one table-driven check, which compares partition sizes
 * and bytes of both parts and then expects each partition back in the pool. Other tests cover
 * joining, growing, exhausted pools and chains mixed from two pools. The handle tests follow the
 * partitions through copies, detaching and resets, and end with holders dropped on several
 * threads. Raw chains must be released by hand, while handles do it when their last copy goes.
 */
#include "foundation/buffers/buffer_chain.h"

#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/buffer_chain_ptr.h"
#include "foundation/buffers/buffer_pool.h"

namespace quorvel {
namespace {

// Four-byte partitions keep the partition boundaries easy to see in the tables.
constexpr uint64_t kPartition = 4;

// The bytes in use per partition, in chain order. A partition left with no bytes shows as 0, which
// tells it apart from an empty chain, whose list is empty.
std::vector<uint32_t> sizes(const BufferChain& chain) {
    std::vector<uint32_t> result;
    for (BufferHeader* p = chain.first(); p != nullptr; p = p->next) {
        result.push_back(p->size);
    }
    return result;
}

// Reads through data(), which adds the partition's offset, so bytes trimmed from the front do not
// appear.
std::string bytes(const BufferChain& chain) {
    std::string result;
    for (BufferHeader* p = chain.first(); p != nullptr; p = p->next) {
        result.append(reinterpret_cast<const char*>(p->data()), p->size);
    }
    return result;
}

// One cut of kText at byte `at`, with what stays in the chain and what is cut off. The two texts
// need not add up to kText: bytes dropped inside a partition are in neither.
struct CutCase {
    uint64_t at;
    std::vector<uint32_t> keptSizes;
    std::string kept;
    std::vector<uint32_t> cutSizes;
    std::string cut;
};

// Gives each test its own pool, so allReturned() counts that test's partitions alone. Partitions
// waiting in a thread's cache count as free, so the check holds without a flush.
class BufferChainTest : public ::testing::Test {
protected:
    // A chain holding `text`, partition after partition.
    BufferChain chainOf(const std::string& text) {
        BufferChain chain = pool_.allocate(text.size());
        size_t at = 0;
        for (BufferHeader* p = chain.first(); p != nullptr; p = p->next) {
            text.copy(reinterpret_cast<char*>(p->data()), p->size, at);
            at += p->size;
        }
        return chain;
    }
    // Every partition is back in the pool.
    bool allReturned() const { return pool_.freePartitions() == pool_.totalPartitions(); }
    // Defined below kText, because its body uses that constant.
    template <typename Cut>
    void checkCuts(const std::vector<CutCase>& cases, Cut cutAt);

    BufferPool pool_{kPartition};
};

// Shares the pool and its count, which show when a handle has really given its partitions back.
class BufferChainPtrTest : public BufferChainTest {};

// "abcdefghij" lies in partitions of 4, 4 and 2 bytes.
const std::string kText = "abcdefghij";

// Runs `cutAt` (chain, position) -> the part cut off over kText for each case and
// checks both parts and that every partition comes back.
template <typename Cut>
void BufferChainTest::checkCuts(const std::vector<CutCase>& cases, Cut cutAt) {
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.at);
        BufferChain chain = chainOf(kText);
        BufferChain cut = cutAt(chain, c.at);
        EXPECT_EQ(sizes(chain), c.keptSizes);
        EXPECT_EQ(bytes(chain), c.kept);
        EXPECT_EQ(sizes(cut), c.cutSizes);
        EXPECT_EQ(bytes(cut), c.cut);
        // Either part may be empty here, as the chain is after all 10 bytes are trimmed.
        chain.release();
        cut.release();
        // Checked per case, so a lost partition is reported under the cut that lost it.
        EXPECT_TRUE(allReturned());
    }
}

// Cutting at 5 keeps "abcd" and "e" and moves the partition of "ij"; "fgh" shared a partition with
// "e" and is in neither part. Length 0 still keeps the first partition, with size 0.
TEST_F(BufferChainTest, ResizeCutsBehindTheNewLastPartition) {
    checkCuts(
        {
            {10, {4, 4, 2}, "abcdefghij", {}, ""},
            {8, {4, 4}, "abcdefgh", {2}, "ij"},
            {5, {4, 1}, "abcde", {2}, "ij"},
            {4, {4}, "abcd", {4, 2}, "efghij"},
            {1, {1}, "a", {4, 2}, "efghij"},
            {0, {0}, "", {4, 2}, "efghij"},
        },
        [](BufferChain& chain, uint64_t at) {
            BufferChain cut;
            chain.resize(at, cut);
            return cut;
        });
}

// Trimming 5 moves "abcd" into the cut and drops "e" by shrinking the next partition to 3 bytes,
// so "e" is in neither part. Unlike a resize to 0, trimming all 10 bytes leaves no partition at
// all.
TEST_F(BufferChainTest, TrimFrontMovesWholePartitionsIntoCut) {
    checkCuts(
        {
            {0, {4, 4, 2}, "abcdefghij", {}, ""},
            {3, {1, 4, 2}, "defghij", {}, ""},
            {4, {4, 2}, "efghij", {4}, "abcd"},
            {5, {3, 2}, "fghij", {4}, "abcd"},
            {8, {2}, "ij", {4, 4}, "abcdefgh"},
            {10, {}, "", {4, 4, 2}, "abcdefghij"},
        },
        [](BufferChain& chain, uint64_t at) {
            BufferChain cut;
            chain.trimFront(at, cut);
            return cut;
        });
}

TEST_F(BufferChainTest, TrimAtTheFirstBoundaryLeavesTheSecondPartitionUntouched) {
    BufferChain chain = chainOf(kText);
    BufferHeader* const second = chain.first()->next;
    BufferChain cut;
    chain.trimFront(4, cut);
    EXPECT_EQ(chain.first(), second);
    EXPECT_EQ(second->offset, 0u);
    EXPECT_EQ(cut.partitionCount(), 1u);
    chain.release();
    cut.release();
}

// Here the two parts do add up to kText. A cut at 6 keeps "ef" in the second partition and puts
// "gh" into a fresh one, with "ij" linked behind it. Offsets 10 and 11 both give an empty tail.
TEST_F(BufferChainTest, SplitCopiesOnlyThePartitionTheCutFallsIn) {
    checkCuts(
        {
            {0, {0}, "", {4, 4, 2}, "abcdefghij"},
            {1, {1}, "a", {3, 4, 2}, "bcdefghij"},
            {4, {4}, "abcd", {4, 2}, "efghij"},
            {6, {4, 2}, "abcdef", {2, 2}, "ghij"},
            {8, {4, 4}, "abcdefgh", {2}, "ij"},
            {10, {4, 4, 2}, "abcdefghij", {}, ""},
            {11, {4, 4, 2}, "abcdefghij", {}, ""},
        },
        [this](BufferChain& chain, uint64_t at) {
            // The partition of "ij", noted before the split so that the tail's last partition can
            // be compared by address.
            const BufferHeader* const last = chain.first()->next->next;
            BufferChain tail = splitBufferChain(chain, at, pool_);
            // Whole partitions behind the cut are relinked, never copied.
            const BufferHeader* p = tail.first();
            while (p != nullptr && p->next != nullptr) {
                p = p->next;
            }
            EXPECT_TRUE(p == nullptr || p == last);
            return tail;
        });
}

TEST_F(BufferChainTest, OutOfRangeCutsThrowAndLeaveTheChainAsItWas) {
    BufferChain chain = chainOf(kText);
    BufferChain cut;
    try {
        chain.resize(11, cut);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Can't increase BufferChain size");
    }
    try {
        chain.trimFront(11, cut);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Trim count too big");
    }
    EXPECT_THROW(consumeBufferChain(chain, 11), std::invalid_argument);
    EXPECT_EQ(bytes(chain), kText);
    EXPECT_TRUE(cut.empty());
    BufferChain empty;
    // An empty chain has no partition to keep, so even length 0 is refused.
    EXPECT_THROW(empty.resize(0, cut), std::invalid_argument);
    chain.release();
}

TEST_F(BufferChainTest, AppendJoinsWithoutMovingBytes) {
    BufferChain a;
    BufferChain b = chainOf("xyz");
    const BufferHeader* const first = b.first();
    // With nothing to link behind, the empty chain takes over the other's first partition.
    a.append(b);
    EXPECT_EQ(a.first(), first);
    EXPECT_TRUE(b.empty());
    BufferChain c = chainOf("12345");
    // The 3-byte partition stays partly filled in the middle; the sizes are now 3, 4 and 1.
    a.append(c);
    BufferChain none;
    a.append(none);
    EXPECT_EQ(bytes(a), "xyz12345");
    EXPECT_TRUE(c.empty());
    a.release();
    EXPECT_TRUE(allReturned());
}

TEST_F(BufferChainTest, TrimToAPositionSkipsToItsByte) {
    BufferChain chain = chainOf(kText);
    BufferHeader* const second = chain.first()->next;
    BufferChain cut;
    // Byte 1 of the second partition is "f": "abcd" goes into the cut whole and "e" is skipped.
    chain.trimFront(BufferChainPosition{second, second->data() + 1}, cut);
    EXPECT_EQ(bytes(chain), "fghij");
    EXPECT_EQ(bytes(cut), "abcd");
    cut.release();

    BufferChain other = chainOf("zz");
    // The position is a valid place, but in another chain, and must be rejected without touching
    // this one.
    EXPECT_THROW(chain.trimFront(BufferChainPosition{other.first(), other.first()->data()}, cut),
                 std::invalid_argument);
    EXPECT_EQ(bytes(chain), "fghij");

    // The position with neither partition nor byte is the chain's end, so everything moves into
    // the cut.
    chain.trimFront(BufferChainPosition{}, cut);
    EXPECT_TRUE(chain.empty());
    EXPECT_EQ(bytes(cut), "fghij");
    cut.release();
    other.release();
    EXPECT_TRUE(allReturned());
}

TEST_F(BufferChainTest, ResizeGrowsByWholePartitionsAndShrinksByReleasing) {
    BufferChain chain = chainOf("abcdef");
    ASSERT_TRUE(resizeBufferChain(chain, 9, pool_));
    // The 2 spare bytes behind "ef" are not filled; the 3 missing bytes get a partition of their
    // own.
    EXPECT_EQ(sizes(chain), (std::vector<uint32_t>{4, 2, 3}));
    ASSERT_TRUE(resizeBufferChain(chain, 3, pool_));
    EXPECT_EQ(bytes(chain), "abc");
    // Counts the partitions still out: the cut ones have gone back and only that of "abc" remains.
    EXPECT_EQ(pool_.totalPartitions() - pool_.freePartitions(), 1u);
    ASSERT_TRUE(resizeBufferChain(chain, 3, pool_));
    chain.release();
}

TEST_F(BufferChainTest, ExhaustedAllocatorIsReportedByResizeAndSplit) {
    // Two partitions from the start and a cap of two, so the pool cannot grow once both are out.
    BufferPool small(kPartition, 2, 2);
    BufferChain chain = small.allocate(6);
    ASSERT_EQ(chain.partitionCount(), 2u);
    EXPECT_FALSE(resizeBufferChain(chain, 9, small));
    EXPECT_EQ(chain.size(), 6u);
    // Splitting at 1 needs a fresh partition for "bcd", and none is left.
    EXPECT_THROW(splitBufferChain(chain, 1, small), std::bad_alloc);
    EXPECT_EQ(sizes(chain), (std::vector<uint32_t>{4, 2}));
    chain.release();
}

TEST_F(BufferChainTest, ReleaseReturnsEachPartitionToItsOwnPool) {
    BufferPool other(kPartition);
    BufferChain chain = chainOf("abcdefgh");
    BufferChain foreign = other.allocate(5);
    BufferChain back = chainOf("xy");
    // The chain now has three runs: two partitions of pool_, two of `other` for 5 bytes, then one
    // of pool_ again. One release must send each run to its own deleter.
    chain.append(foreign);
    chain.append(back);
    EXPECT_EQ(other.freePartitions(), other.totalPartitions() - 2);
    chain.release();
    EXPECT_TRUE(allReturned());
    EXPECT_EQ(other.freePartitions(), other.totalPartitions());

    BufferChain single = other.allocate(3);
    // A partition can also go back through the pool itself, without a chain.
    other.release(single.first());
    EXPECT_EQ(other.freePartitions(), other.totalPartitions());
}

TEST_F(BufferChainPtrTest, LastCopyReturnsThePartitionsAndClearsTheFlag) {
    BufferChain raw = chainOf(kText);
    BufferHeader* const first = raw.first();
    {
        BufferChainPtr a(raw);
        EXPECT_EQ(first->flag, 1u);
        BufferChainPtr b = a;
        a.reset();
        // `b` still shares the holder, so dropping `a` returns nothing.
        EXPECT_FALSE(allReturned());
        EXPECT_EQ(b.size(), 10u);
    }
    EXPECT_TRUE(allReturned());
    // The pool's blocks outlive the release, so the header can still be read. Allocation does not
    // reset the flag, so one left set would show up on the next chain.
    EXPECT_EQ(first->flag, 0u);
}

TEST_F(BufferChainPtrTest, ReleaseOfASharedChainKeepsTheOtherHoldersData) {
    BufferChainPtr a(chainOf(kText));
    BufferChainPtr b = a;
    EXPECT_THROW(a.release(), std::logic_error);
    EXPECT_EQ(bytes(*b.get()), kText);
    EXPECT_EQ(bytes(*a.get()), kText);

    // With `b` gone, `a` is the only holder, which release() requires.
    b.reset();
    BufferChain taken = a.release();
    EXPECT_EQ(bytes(taken), kText);
    EXPECT_EQ(taken.first()->flag, 0u);
    ASSERT_NE(a.get(), nullptr);
    EXPECT_TRUE(a.get()->empty());
    // The holder now has an empty chain, so dropping it returns nothing; the partitions belong to
    // `taken`.
    a.reset();
    EXPECT_FALSE(allReturned());
    taken.release();
    EXPECT_TRUE(allReturned());
    EXPECT_TRUE(BufferChainPtr().release().empty());
}

TEST_F(BufferChainPtrTest, ResetDropsTheOldChainAndFlagsTheNew) {
    BufferChainPtr a(chainOf("old"));
    BufferChainPtr keep = a;
    BufferChain fresh = chainOf("new");
    a.reset(fresh);
    // The flag lies in the partition, not in the chain value, so the raw copy shows it too.
    EXPECT_EQ(fresh.first()->flag, 1u);
    EXPECT_EQ(bytes(*keep.get()), "old");
    EXPECT_EQ(bytes(*a.get()), "new");
}

// Holders are recycled per thread: ones made on one thread and dropped on others,
// by threads that come and go, still each hold their own chain, and every chain
// comes home once the last copy anywhere is gone.
TEST_F(BufferChainPtrTest, HoldersMadeHereAndDroppedOnOtherThreadsStayDistinct) {
    constexpr int kRounds = 20;
    // More than the 64 blocks a thread caches, so making and dropping them also goes through the
    // shared list.
    constexpr int kHoldersPerRound = 300;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<BufferChainPtr> made;
        for (int i = 0; i < kHoldersPerRound; ++i) {
            // The numbers run from 0 to 5999 and never repeat across rounds, so a holder mixed up
            // with another shows the wrong text. Each fits one partition.
            made.emplace_back(chainOf(std::to_string(round * kHoldersPerRound + i)));
        }
        // Copies of the first 150, which must survive all the drops below.
        std::vector<BufferChainPtr> kept(made.begin(), made.begin() + kHoldersPerRound / 2);
        std::vector<std::thread> droppers;
        for (int t = 0; t < 3; ++t) {
            std::vector<BufferChainPtr> share;
            // Every third holder from t on, which gives each thread 100.
            for (size_t i = t; i < made.size(); i += 3) {
                share.push_back(made[i]);
            }
            droppers.emplace_back([share = std::move(share)]() mutable {
                // Making and dropping here too mixes this thread's cache with the
                // blocks that came from the main thread.
                for (BufferChainPtr& chain : share) {
                    BufferChainPtr copy = chain;
                    chain.reset();
                    copy.reset();
                }
            });
        }
        // Runs while the threads are dropping, so for the holders not in `kept` the last copy may
        // go on either side.
        made.clear();
        for (std::thread& t : droppers) {
            t.join();
        }
        for (size_t i = 0; i < kept.size(); ++i) {
            ASSERT_EQ(bytes(*kept[i].get()), std::to_string(round * kHoldersPerRound + i));
        }
        kept.clear();
        ASSERT_TRUE(allReturned()) << "round " << round;
    }
}

}  // namespace
}  // namespace quorvel
