/*
 * Checks both bounds of the queue with one-byte blocks at chosen times: by span, where the
 * description must move on to the new head, and by count, where equal times give no span.
 */
#include "clients/backchannel/bounded_audio_queue.h"

#include <memory>

#include <gtest/gtest.h>

#include "clients/backchannel/backchannel_test_doubles.h"

namespace quorvel {
namespace {

class BoundedAudioQueueTest : public ::testing::Test {
protected:
    MediaStreamElement block(int64_t millis, bool described = false) {
        MediaStreamElement element;
        element.sample = testing::audioSample(*samples_, "x", Time(1'000'000 + millis * 1000));
        if (described) {
            element.metadata = std::make_shared<TrackMetadata>();
        }
        return element;
    }
    const MediaStreamElement& head(BoundedAudioQueue& queue) {
        return std::get<MediaStreamElement>(queue.elements().front());
    }

    std::shared_ptr<BufferPool> buffers_ = std::make_shared<BufferPool>(1024);
    std::shared_ptr<SamplePool> samples_ = std::make_shared<SamplePool>(buffers_);
};

TEST_F(BoundedAudioQueueTest, DropsTheOldestBeyondItsSpanAndMovesTheDescriptionOn) {
    BoundedAudioQueue queue(Duration::milliseconds(100));
    EXPECT_EQ(queue.push(block(0, true)), 0u);
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(queue.push(block(i * 20)), 0u);
    }
    // 120 - 0 is over 100 ms, so the block at 0 goes; 120 - 20 is exactly 100, which still fits,
    // and six blocks stay.
    EXPECT_EQ(queue.push(block(120)), 1u);
    EXPECT_EQ(queue.size(), 6u);
    EXPECT_EQ(head(queue).sample->info.time, Time(1'000'000 + 20'000));
    EXPECT_TRUE(head(queue).metadata);
}

TEST_F(BoundedAudioQueueTest, TimesThatTellNothingAreBoundedByCount) {
    BoundedAudioQueue queue(Duration::seconds(2));
    uint64_t dropped = 0;
    // With equal times the span stays 0, so 4106 pushes leave 4096 elements and drop 10, one for
    // each push past the count.
    for (size_t i = 0; i < BoundedAudioQueue::kMaxElements + 10; ++i) {
        dropped += queue.push(block(0));
    }
    EXPECT_EQ(queue.size(), BoundedAudioQueue::kMaxElements);
    EXPECT_EQ(dropped, 10u);
}

}  // namespace
}  // namespace quorvel
