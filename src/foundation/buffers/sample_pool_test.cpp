/*
 * Follows samples from a SamplePool through sharing, cloning, payload hand-over and release, on
 * one thread and on several. Two counts are watched together: the samples still out and the buffer
 * partitions still in use. Both must come back to zero, because dropping the last reference
 * destroys the payload handle first and then returns the element to the store. The threaded tests
 * join their threads before they read the counts.
 */
#include "foundation/buffers/sample_pool.h"

#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/buffer_pool.h"

namespace quorvel {
namespace {

class SamplePoolTest : public ::testing::Test {
protected:
    uint64_t partitionsInUse() const {
        return buffers_->totalPartitions() - buffers_->freePartitions();
    }

    std::shared_ptr<BufferPool> buffers_ = std::make_shared<BufferPool>(1024);
    std::shared_ptr<SamplePool> samples_ = std::make_shared<SamplePool>(buffers_);
};

TEST_F(SamplePoolTest, NewSampleHasOneReferenceAndDefaultInfo) {
    BufferChain chain = buffers_->allocate(100);
    // Kept to show later that the sample holds this very chain.
    BufferHeader* const first = chain.first();
    MediaSamplePtr sample = samples_->makeSample(7, chain);
    EXPECT_EQ(sample->refCount.load(), 1u);
    EXPECT_EQ(samples_->inUse(), 1u);
    const SampleInfo& info = sample->info;
    EXPECT_EQ(info.trackId, 7u);
    EXPECT_EQ(info.time, Time());
    EXPECT_EQ(info.secondTime, 0u);
    EXPECT_EQ(info.sampleNumber, 0u);
    EXPECT_FALSE(info.clean);
    EXPECT_FALSE(info.auxFlag);
    EXPECT_TRUE(info.frameEnd);
    EXPECT_FALSE(info.localFlag);
    EXPECT_FALSE(info.catchUp);
    EXPECT_EQ(info.sessionId, 0u);
    EXPECT_EQ(sample->data.get()->first(), first) << "the payload is handed over, not copied";
}

TEST_F(SamplePoolTest, LastReferenceReturnsTheSampleAndItsPartitions) {
    MediaSamplePtr sample = samples_->allocateSample(1, 3000);
    // 3000 bytes need three partitions of 1024.
    EXPECT_EQ(partitionsInUse(), 3u);
    MediaSamplePtr copy = sample;
    EXPECT_EQ(sample->refCount.load(), 2u);
    sample.reset();
    EXPECT_EQ(samples_->inUse(), 1u);
    copy.reset();
    EXPECT_EQ(samples_->inUse(), 0u);
    EXPECT_EQ(partitionsInUse(), 0u);
}

TEST_F(SamplePoolTest, AllocateSampleWithoutPayloadThrowsAndTakesNothing) {
    // The allocator gives an empty chain for 0 bytes, and allocateSample throws on it before it
    // takes an element, which is why inUse() stays 0.
    EXPECT_THROW(samples_->allocateSample(1, 0), std::bad_alloc);
    auto capped = std::make_shared<BufferPool>(1024, 1, 1);
    SamplePool pool(capped);
    // 2048 bytes need two partitions, more than the capped pool can supply.
    EXPECT_THROW(pool.allocateSample(1, 2048), std::bad_alloc);
    EXPECT_EQ(samples_->inUse(), 0u);
    EXPECT_EQ(pool.inUse(), 0u);
}

TEST_F(SamplePoolTest, CloneSharesThePayloadUntilBothAreReleased) {
    MediaSamplePtr sample = samples_->allocateSample(3, 10);
    sample->info.sampleNumber = 42;
    // The pool receives its own copy of the handle and drops that, so the original sample lives on
    // beside the clone.
    MediaSamplePtr clone = samples_->cloneSample(sample);
    EXPECT_EQ(clone->info.sampleNumber, 42u);
    EXPECT_EQ(clone->data.get(), sample->data.get());
    // Taking the payload out of one would empty the other: refused.
    EXPECT_THROW(sample->releaseData(), std::logic_error);
    // The refused release must leave the shared payload as it was.
    EXPECT_EQ(clone->data.size(), 10u);
    sample.reset();
    EXPECT_EQ(partitionsInUse(), 1u);
    clone.reset();
    EXPECT_EQ(partitionsInUse(), 0u);
    EXPECT_EQ(samples_->inUse(), 0u);
}

TEST_F(SamplePoolTest, ReleasedDataStaysWithTheCaller) {
    MediaSamplePtr sample = samples_->allocateSample(1, 2000);
    BufferChain payload = sample->releaseData();
    sample.reset();
    // A bare BufferChain does not return its partitions by itself: the two for 2000 bytes stay in
    // use until setData gives them to a sample that is then dropped.
    EXPECT_EQ(partitionsInUse(), 2u);
    MediaSamplePtr other = samples_->makeSample(2, BufferChain());
    other->setData(payload);
    EXPECT_EQ(other->data.size(), 2000u);
    other.reset();
    EXPECT_EQ(partitionsInUse(), 0u);
}

TEST_F(SamplePoolTest, SamplesOutliveBothPoolsAndReturnOnOtherThreads) {
    std::vector<MediaSamplePtr> held;
    for (uint32_t i = 0; i < 100; ++i) {
        held.push_back(samples_->allocateSample(i, 8192));
    }
    // The store counts the 100 samples plus one for the pool. Destroying the pool takes that one
    // away, and the last sample to return deletes the store.
    samples_.reset();
    buffers_.reset();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // These are copies, so a sample has two references until either its thread or held.clear()
        // lets go; the last release can fall on any of the five threads.
        std::vector<MediaSamplePtr> mine(held.begin() + t * 25, held.begin() + (t + 1) * 25);
        threads.emplace_back([mine = std::move(mine)]() mutable {
            for (MediaSamplePtr& sample : mine) {
                // Writes to the payload after both pools were dropped, so its memory must still be
                // there.
                sample->data.get()->first()->data()[0] = 1;
                sample.reset();
            }
        });
    }
    held.clear();
    for (std::thread& t : threads) {
        t.join();
    }
}

// Samples dropped on other threads come back while the maker goes on making: no
// element is handed out twice (a second making would reset the first one's info),
// and the count ends exact.
TEST_F(SamplePoolTest, SamplesReturnedElsewhereWhileMakingAreNeverHandedOutTwice) {
    // Each round drops 200 samples on another thread while 50 are made and kept here, which leaves
    // 1000 kept samples to check.
    constexpr uint32_t kRounds = 20;
    constexpr uint32_t kPerRound = 200;
    std::vector<MediaSamplePtr> kept;
    for (uint32_t round = 0; round < kRounds; ++round) {
        std::vector<MediaSamplePtr> dropped;
        for (uint32_t i = 0; i < kPerRound; ++i) {
            dropped.push_back(samples_->allocateSample(1, 100));
        }
        // The clear pushes elements onto the store's returned list while the loop below is taking,
        // so takes can reuse elements that have only just come back.
        std::thread dropper([dropped = std::move(dropped)]() mutable { dropped.clear(); });
        for (uint32_t i = 0; i < kPerRound / 4; ++i) {
            MediaSamplePtr sample = samples_->allocateSample(2, 100);
            sample->info.sampleNumber = round * kPerRound + i;
            kept.push_back(std::move(sample));
        }
        dropper.join();
    }
    for (size_t i = 0; i < kept.size(); ++i) {
        // Works the number out from the position. For i = 120 the round is 120 / 50 = 2 and the
        // place in it 20, so the number must be 2 * 200 + 20 = 420.
        const uint32_t round = static_cast<uint32_t>(i / (kPerRound / 4));
        ASSERT_EQ(kept[i]->info.sampleNumber, round * kPerRound + i % (kPerRound / 4));
        // The dropped samples carry track 1, so a kept one that shows it shared its element with
        // one of them.
        ASSERT_EQ(kept[i]->info.trackId, 2u);
    }
    EXPECT_EQ(samples_->inUse(), kept.size());
    kept.clear();
    EXPECT_EQ(samples_->inUse(), 0u);
    EXPECT_EQ(partitionsInUse(), 0u);
}

TEST_F(SamplePoolTest, ConcurrentMakeAndReleaseKeepTheCountExact) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Takes from four threads meet at the store's mutex while their releases push onto the
        // lock-free list.
        threads.emplace_back([this] {
            std::vector<MediaSamplePtr> batch;
            for (int i = 0; i < 200; ++i) {
                batch.push_back(samples_->allocateSample(1, 100));
                // 200 is a multiple of 50, so the last clear leaves the batch empty before the
                // thread ends.
                if (batch.size() == 50) {
                    batch.clear();
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(samples_->inUse(), 0u);
    EXPECT_EQ(partitionsInUse(), 0u);
}

TEST(EmptyMetadata, IsOneInstance) {
    // Compares addresses, since two separate instances would look alike otherwise.
    EXPECT_EQ(media::EmptyMetadata::instance().get(), media::EmptyMetadata::instance().get());
}

}  // namespace
}  // namespace quorvel
