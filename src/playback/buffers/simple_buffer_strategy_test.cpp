#include "playback/buffers/simple_buffer_strategy.h"

#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"

namespace quorvel {
namespace {

struct FixedInfo : BufferInfo {
    FixedInfo(uint64_t held, bool started) : amount(held), active(started) {}
    uint64_t getBufferedAmount() override { return amount; }
    bool isActive() override { return active; }
    uint64_t amount;
    bool active;
};

class SimpleBufferStrategyTest : public ::testing::Test {
protected:
    bufferaction::BufferAction decide(int32_t trackId) {
        return strategy_.decide(trackId, samples_->allocateSample(trackId, 8));
    }

    std::shared_ptr<SamplePool> samples_ =
        std::make_shared<SamplePool>(std::make_shared<BufferPool>(1024));
    SimpleBufferStrategy strategy_{SimpleBufferStrategy::kStreamTrackLimit};
};

TEST_F(SimpleBufferStrategyTest, QueuesBelowTheLimitAndBlocksFromIt) {
    const struct {
        uint64_t amount;
        bool active;
        bufferaction::BufferAction action;
    } cases[] = {
        {0, true, bufferaction::Queue},          {199, true, bufferaction::Queue},
        {200, true, bufferaction::Block},        {201, true, bufferaction::Block},
        {UINT64_MAX, true, bufferaction::Block}, {500, false, bufferaction::Queue},
    };
    // 500 held but inactive gives Queue, since the amount is not even read for an inactive track.
    for (const auto& c : cases) {
        FixedInfo info(c.amount, c.active);
        // `info` lives for one pass of the loop, so it is unregistered before it goes out of scope
        // and no dangling pointer stays behind.
        strategy_.registerTrack(3, &info);
        EXPECT_EQ(decide(3), c.action) << c.amount << (c.active ? " active" : " inactive");
        strategy_.unregisterTrack(3);
    }
    EXPECT_EQ(samples_->inUse(), 0u) << "the strategy keeps no sample";
}

TEST_F(SimpleBufferStrategyTest, TracksCountOnlyForTheirOwnIdAndUntilUnregistered) {
    FixedInfo full(200, true);
    FixedInfo empty(0, true);
    strategy_.registerTrack(1, &full);
    EXPECT_EQ(decide(2), bufferaction::Queue) << "an unregistered track counts as empty";
    EXPECT_EQ(decide(1), bufferaction::Block);
    strategy_.registerTrack(1, &empty);
    EXPECT_EQ(decide(1), bufferaction::Queue) << "registering again replaces the pointer";
    strategy_.registerTrack(1, &full);
    strategy_.unregisterTrack(1);
    // The second call finds no entry, and erasing an absent key does nothing.
    strategy_.unregisterTrack(1);
    EXPECT_EQ(decide(1), bufferaction::Queue);
}

TEST(BufferActionTest, PrintsItsNameOrItsNumber) {
    const struct {
        int32_t value;
        const char* text;
    } cases[] = {{0, "Queue"}, {1, "Block"}, {2, "Discard"}, {7, "7"}, {-1, "-1"}};
    for (const auto& c : cases) {
        std::ostringstream out;
        out << static_cast<bufferaction::BufferAction>(c.value);
        EXPECT_EQ(out.str(), c.text);
    }
}

}  // namespace
}  // namespace quorvel
