/*
 * Checks how a sample prints itself and how its payload is taken out or extended. Samples come
 * from a SamplePool over a BufferPool, so the tests can compare partition addresses to rule out
 * copying and partition counts to see that memory returns.
 */
#include "foundation/buffers/media_sample.h"

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"

namespace quorvel {
namespace {

class MediaSampleTest : public ::testing::Test {
protected:
    std::shared_ptr<BufferPool> buffers_ = std::make_shared<BufferPool>(1024);
    // Must stay below buffers_, which its initializer uses.
    std::shared_ptr<SamplePool> samples_ = std::make_shared<SamplePool>(buffers_);
};

TEST_F(MediaSampleTest, LogFormShowsTrackTimeSizeAndFlags) {
    struct Case {
        bool clean;
        bool catchUp;
        bool auxFlag;
        const char* expected;
    };
    const Time time = Time::fromDateTime(2024, 3, 9, 14, 5, 7, 42);
    // The last case also sets auxFlag, which must leave no trace in the text; 42 microseconds
    // print as .000042.
    const Case cases[] = {
        {false, false, false, "[3/2024-03-09 14:05:07.000042 (1500)]"},
        {true, false, false, "[3/2024-03-09 14:05:07.000042 (1500) CLEAN]"},
        {false, true, false, "[3/2024-03-09 14:05:07.000042 (1500) CATCHUP]"},
        {true, true, true, "[3/2024-03-09 14:05:07.000042 (1500) CLEAN CATCHUP]"},
    };
    for (const Case& c : cases) {
        MediaSamplePtr sample = samples_->allocateSample(3, 1500);
        sample->info.time = time;
        sample->info.clean = c.clean;
        sample->info.catchUp = c.catchUp;
        sample->info.auxFlag = c.auxFlag;
        std::ostringstream out;
        out << *sample;
        EXPECT_EQ(out.str(), c.expected);
    }
}

TEST_F(MediaSampleTest, DataChainTakesThePayloadOutWithoutCopying) {
    MediaSamplePtr sample = samples_->allocateSample(1, 100);
    // The address of the first partition identifies the payload: a copy would start at another
    // one.
    BufferHeader* const first = sample->data.get()->first();
    BufferChainPtr payload = sample->dataChain();
    EXPECT_FALSE(sample->data);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload.get()->first(), first);
    EXPECT_EQ(payload.size(), 100u);
}

TEST_F(MediaSampleTest, AppendDataStartsOrExtendsThePayload) {
    // An empty chain leaves the payload handle empty, so the first append takes the reset path and
    // the second really appends.
    MediaSamplePtr sample = samples_->makeSample(1, BufferChain());
    BufferChain head = buffers_->allocate(40);
    BufferHeader* const first = head.first();
    sample->appendData(head);
    EXPECT_EQ(sample->data.size(), 40u);
    sample->appendData(buffers_->allocate(2000));
    EXPECT_EQ(sample->data.size(), 2040u);
    EXPECT_EQ(sample->data.get()->first(), first) << "appended behind, not in front";
    sample.reset();
    EXPECT_EQ(buffers_->totalPartitions(), buffers_->freePartitions())
        << "the appended partitions go back with the sample";
}

}  // namespace
}  // namespace quorvel
