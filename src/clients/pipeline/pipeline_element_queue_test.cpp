/*
 * Covers the element type first and then the queue built on it. The element tests fix which values
 * count as null, the order of the alternatives, and that copies share their sample and metadata.
 * The queue tests mix media elements with gaps, events and live statuses, and follow the media
 * count, the head time and the diagnostics as elements come and go. The sample pool's use count
 * shows whether the queue has let go of its samples.
 */
#include "clients/pipeline/pipeline_element_queue.h"

#include <memory>
#include <variant>

#include <gtest/gtest.h>

#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "tests/support/jq.h"

namespace quorvel {
namespace {

using testing::runJq;

class PipelineElementQueueTest : public ::testing::Test {
protected:
    // The one number serves as both the sample's time in seconds and the element's sequence
    // number.
    StreamPipelineElement sampleAt(uint64_t seconds) {
        MediaSamplePtr sample = samples_->allocateSample(1, 16);
        sample->info.time = Time::fromSeconds(seconds);
        return MediaStreamElement{nullptr, sample, seconds};
    }
    // Not null, because it has metadata, and counted as media, yet it has no sample and so no
    // time. It is the element for which sampleCount and headTimestamp look at different things.
    StreamPipelineElement metadataOnly() {
        return MediaStreamElement{std::make_shared<const TrackMetadata>(), nullptr, 0};
    }
    std::string diagnostics(const PipelineElementQueue& queue) {
        JsonBuilder root;
        queue.writeDiagnostics(root);
        return root.toString();
    }

    // Has to stay above samples_, whose initializer uses it; members are initialized in the order
    // of their declaration.
    std::shared_ptr<BufferPool> buffers_ = std::make_shared<BufferPool>(1024);
    std::shared_ptr<SamplePool> samples_ = std::make_shared<SamplePool>(buffers_);
};

TEST(StreamPipelineElementTest, NullIsAMediaElementWithNeitherMetadataNorSample) {
    auto pool = std::make_shared<SamplePool>(std::make_shared<BufferPool>(1024));
    const struct {
        const char* what;
        StreamPipelineElement element;
        bool null;
    } cases[] = {
        {"default value", StreamPipelineElement(), true},
        {"only a sequence number", MediaStreamElement{nullptr, nullptr, 42}, true},
        {"only metadata", MediaStreamElement{std::make_shared<const TrackMetadata>(), nullptr, 0},
         false},
        {"only a sample", MediaStreamElement{nullptr, pool->allocateSample(1, 8), 0}, false},
        {"a gap", StreamGapInfo{}, false},
        {"an event", StreamEvent{streamevent::EndOfStream, streamerror::NoError}, false},
        {"a live status", LiveStatus{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isNullElement(c.element), c.null) << c.what;
    }
    // Media elements come first, at index 0, which the queue test below uses to recognize the
    // element at the front.
    EXPECT_EQ(StreamPipelineElement(StreamGapInfo{}).index(), 1u);
    EXPECT_EQ(StreamPipelineElement(StreamEvent{}).index(), 2u);
    EXPECT_EQ(StreamPipelineElement(LiveStatus{}).index(), 3u);
}

TEST(StreamPipelineElementTest, CopiesShareTheSampleAndTheMetadata) {
    auto pool = std::make_shared<SamplePool>(std::make_shared<BufferPool>(1024));
    MediaSamplePtr sample = pool->allocateSample(1, 100);
    auto metadata = std::make_shared<const TrackMetadata>();
    const StreamPipelineElement element = MediaStreamElement{metadata, sample, 1};
    const StreamPipelineElement copy = element;
    // The three references are the local pointer, the element and its copy. The pool still counts
    // one sample in use, as no second one was allocated.
    EXPECT_EQ(sample->refCount.load(), 3u);
    EXPECT_EQ(metadata.use_count(), 3);
    EXPECT_EQ(std::get<MediaStreamElement>(copy).sample.get(), sample.get());
    EXPECT_EQ(pool->inUse(), 1u);
}

TEST_F(PipelineElementQueueTest, CountsMediaElementsOnlyAsTheyComeAndGo) {
    PipelineElementQueue queue;
    queue.pushBack(sampleAt(10));
    queue.pushBack(StreamGapInfo{Time::fromSeconds(10), Time::fromSeconds(20)});
    queue.pushBack(metadataOnly());
    queue.pushBack(StreamEvent{streamevent::NewSection, streamerror::NoError});
    queue.pushBack(LiveStatus{true, Time::fromSeconds(30)});
    EXPECT_EQ(queue.size(), 5u);
    EXPECT_EQ(queue.sampleCount(), 2u) << "a sample and a metadata-only element";

    // Popping the sample takes the count from 2 to 1, the gap leaves it, the metadata-only element
    // takes it to 0, and the event and the live status change nothing.
    const uint64_t countAfterEachPop[] = {1, 1, 0, 0, 0};
    for (const uint64_t expected : countAfterEachPop) {
        queue.popFront();
        EXPECT_EQ(queue.sampleCount(), expected);
    }
    EXPECT_TRUE(queue.empty());

    queue.pushBack(sampleAt(1));
    StreamPipelineElement head = queue.takeFront();
    EXPECT_EQ(queue.sampleCount(), 0u);
    // Arrives while the head is held outside the queue, so the check on the front shows that
    // pushFront goes ahead of newer elements.
    queue.pushBack(LiveStatus{});
    queue.pushFront(std::move(head));
    EXPECT_EQ(queue.sampleCount(), 1u);
    EXPECT_EQ(queue.front().index(), 0u) << "an element put back goes first";

    const uint64_t clears = queue.clearCount();
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.sampleCount(), 0u);
    EXPECT_EQ(queue.clearCount(), clears + 1);
    // The head was moved back into the queue, so the queue held the last reference to its sample.
    EXPECT_EQ(samples_->inUse(), 0u) << "clearing releases the samples";
}

TEST_F(PipelineElementQueueTest, HeadTimestampIsTheFirstSampleInQueueOrder) {
    PipelineElementQueue queue;
    queue.pushBack(LiveStatus{true, Time::fromSeconds(5)});
    queue.pushBack(StreamGapInfo{Time::fromSeconds(1), Time::fromSeconds(2)});
    EXPECT_EQ(queue.headTimestamp(), Time());
    EXPECT_EQ(runJq(diagnostics(queue), "[.size, .sampleCount, has(\"headTimestamp\")]"),
              "[2,0,false]");

    queue.pushBack(metadataOnly());
    EXPECT_EQ(queue.headTimestamp(), Time()) << "metadata without a sample has no time";
    queue.pushBack(sampleAt(1'700'000'000));
    queue.pushBack(sampleAt(1'700'000'001));
    EXPECT_EQ(queue.headTimestamp(), Time::fromSeconds(1'700'000'000));
    // Five elements are queued: the live status, the gap, the metadata-only element and two
    // samples. The last three are media elements.
    EXPECT_EQ(runJq(diagnostics(queue), "[.size, .sampleCount, .headTimestamp]"),
              "[5,3,\"2023-11-14 22:13:20.000000\"]");
}

}  // namespace
}  // namespace quorvel
