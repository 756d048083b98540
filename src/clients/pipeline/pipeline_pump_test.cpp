/*
 * Runs pumpPipelineQueue against a real source and sink connected on a reactor thread. PumpLink
 * plays both the producer, which pumps after each enqueue and on the source's ready callback, and
 * the consumer, which records an element and then runs the test's `consume` function. By swapping
 * that function the tests make the consumer take, hold, refuse, throw or reach back into the
 * queue. Queue and link are used inside runSync, and drainLoop lets follow-up work on the loop
 * finish before results are read.
 */
#include "clients/pipeline/pipeline_pump.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/reactor/scoped_reactor_lock.h"
#include "tests/support/loop_wait.h"
#include "tests/support/reactor_thread.h"

namespace quorvel {
namespace {

using testing::drainLoop;
using testing::ReactorThread;

// The shared metadata keeps the element from being null, so no sample pool is needed; the sequence
// number is what tells elements apart.
StreamPipelineElement numbered(uint64_t n) {
    static const auto metadata = std::make_shared<const TrackMetadata>();
    return MediaStreamElement{metadata, nullptr, n};
}

uint64_t numberOf(const StreamPipelineElement& element) {
    return std::get<MediaStreamElement>(element).sequenceNumber;
}

// A producer pumping its queue on every ready notification into a consumer that
// records what reaches its sink and then does what the test asks.
class PumpLink {
public:
    explicit PumpLink(ReactorThread& loop) : loop_(loop) {
        // Both callbacks are in place before the two ends are connected, so no notification from
        // the connection can be missed.
        source->setReadyCallback(makeDelegate<&PumpLink::pump>(this));
        sink->setReadyCallback(makeDelegate<&PumpLink::onElement>(this));
        loop_.runSync(
            [&] { connectPipeline<StreamPipelineElement>(source, sink, loop_.reactor()); });
        drainLoop(loop_);
    }
    // The callbacks are bound to this object, so both ends are released here under the reactor
    // lock, while the queue and the other members still exist.
    ~PumpLink() {
        ScopedReactorLock lock(loop_.reactor());
        source.reset();
        sink.reset();
    }
    void enqueue(uint64_t first, uint64_t last) {
        for (uint64_t n = first; n <= last; ++n) {
            queue.pushBack(numbered(n));
        }
        pump();
    }
    // Overwritten by every pump that returns, including one run from the ready callback, and left
    // as it was by one that throws. When pumps nest, the outer one writes last.
    void pump() { sentByLastPump = pumpPipelineQueue(queue, *source); }
    // Empties a copy, since the queue offers no way to look past its front; the real queue keeps
    // its elements.
    std::vector<uint64_t> queued() const {
        std::vector<uint64_t> numbers;
        PipelineElementQueue copy = queue;
        while (!copy.empty()) {
            numbers.push_back(numberOf(copy.takeFront()));
        }
        return numbers;
    }

    PipelineElementQueue queue;
    std::shared_ptr<StreamPipelineSource> source = std::make_shared<StreamPipelineSource>();
    std::shared_ptr<StreamPipelineSink> sink = std::make_shared<StreamPipelineSink>();
    std::vector<uint64_t> received;
    // Runs after each element is recorded; by default the consumer takes it at once.
    std::function<void()> consume = [this] { sink->discard(); };
    uint64_t sentByLastPump = 0;

private:
    // A ready notification does not promise an element, so the slot is checked first. The number
    // is recorded before `consume` runs, so an element that is refused and sent again appears
    // twice in `received`.
    void onElement() {
        if (!sink->hasInput()) {
            return;
        }
        received.push_back(numberOf(sink->element()));
        consume();
    }

    ReactorThread& loop_;
};

class PipelinePumpTest : public ::testing::Test {
protected:
    ReactorThread loop_;
};

TEST_F(PipelinePumpTest, DrainsInOrderIntoAConsumerThatTakesAtOnce) {
    PumpLink link(loop_);
    loop_.runSync([&] {
        link.enqueue(1, 5);
        EXPECT_EQ(link.sentByLastPump, 5u);
        EXPECT_TRUE(link.queue.empty());
    });
    EXPECT_EQ(link.received, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
}

TEST_F(PipelinePumpTest, AFullSinkStopsThePumpUntilTheConsumerDiscards) {
    PumpLink link(loop_);
    // With nothing discarded, element 1 stays in the sink and closes the link, which leaves 2 and
    // 3 queued.
    link.consume = [] {};
    loop_.runSync([&] {
        link.enqueue(1, 3);
        EXPECT_EQ(link.sentByLastPump, 1u);
        EXPECT_EQ(link.queued(), (std::vector<uint64_t>{2, 3}));
        EXPECT_EQ(link.queue.sampleCount(), 2u);
    });
    // Each discard frees the slot and lets the ready callback pump the next element: the first
    // brings 2, the second brings 3, and the third only empties the sink.
    for (uint64_t taken = 1; taken <= 3; ++taken) {
        loop_.runSync([&] { link.sink->discard(); });
        drainLoop(loop_);
    }
    EXPECT_EQ(link.received, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_TRUE(link.queue.empty());
}

TEST_F(PipelinePumpTest, ANullHeadThrowsAndLeavesTheQueueAsItWas) {
    PumpLink link(loop_);
    loop_.runSync([&] {
        // Pushed directly because enqueue builds only numbered elements, which are never null.
        link.queue.pushBack(StreamPipelineElement());
        link.queue.pushBack(numbered(2));
        try {
            link.pump();
            FAIL() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "null element sent to pipeline source");
        }
        EXPECT_EQ(link.queue.size(), 2u);
        EXPECT_TRUE(isNullElement(link.queue.front()));
    });
    EXPECT_TRUE(link.received.empty());
}

TEST_F(PipelinePumpTest, AnElementRefusedOnTheWayIsSentAgainWhenTheLinkReopens) {
    PumpLink link(loop_);
    // Setting an error while the element is being handed over makes trySend report it as not
    // taken, so the pump puts it back at the head.
    link.consume = [&] { link.sink->setError(1); };
    loop_.runSync([&] {
        link.enqueue(1, 2);
        EXPECT_EQ(link.sentByLastPump, 0u);
        EXPECT_EQ(link.queued(), (std::vector<uint64_t>{1, 2}));
        EXPECT_FALSE(link.sink->hasInput()) << "the refusal dropped the taken copy";
        // Has to be swapped before the error is cleared, or the element sent again would meet the
        // refusing consumer once more.
        link.consume = [&] { link.sink->discard(); };
        link.sink->setError(0);
    });
    drainLoop(loop_);
    EXPECT_EQ(link.received, (std::vector<uint64_t>{1, 1, 2}));
    EXPECT_TRUE(link.queue.empty());
}

TEST_F(PipelinePumpTest, AThrowingConsumerKeepsTheElementInItsSlotAndTheHeadQueued) {
    PumpLink link(loop_);
    link.consume = [] { throw std::runtime_error("consumer failed"); };
    loop_.runSync([&] {
        EXPECT_THROW(link.enqueue(1, 2), std::runtime_error);
        // Element 1 is now in two places: the sink keeps its copy, and the pump has put the head
        // back before passing the exception on.
        EXPECT_EQ(numberOf(link.sink->element()), 1u);
        EXPECT_EQ(link.queued(), (std::vector<uint64_t>{1, 2}));
    });
}

// A consumer may reach back into its producer while it takes an element (a seek
// that restarts the stream, an answer that queues the next request).
TEST_F(PipelinePumpTest, AConsumerThatReentersItsProducerLosesAndRepeatsNothing) {
    PumpLink link(loop_);
    bool reentered = false;
    link.consume = [&] {
        link.sink->discard();
        if (!reentered) {
            reentered = true;
            // Runs while element 1 is being delivered and 2 and 3 are still queued, so 10 and 11
            // line up behind them.
            link.enqueue(10, 11);
        }
    };
    loop_.runSync([&] { link.enqueue(1, 3); });
    EXPECT_EQ(link.received, (std::vector<uint64_t>{1, 2, 3, 10, 11}));

    PumpLink clearing(loop_);
    clearing.consume = [&] {
        clearing.queue.clear();
        clearing.queue.pushBack(numbered(20));
    };
    loop_.runSync([&] {
        clearing.enqueue(1, 3);
        // Element 1 counts as taken although the queue was cleared during its delivery. The
        // consumer never discards it, so 20 has to wait in the queue.
        EXPECT_EQ(clearing.sentByLastPump, 1u);
        EXPECT_EQ(clearing.queued(), (std::vector<uint64_t>{20}))
            << "the restart's element survives and the cleared ones stay gone";
    });
    EXPECT_EQ(clearing.received, (std::vector<uint64_t>{1}));
}

}  // namespace
}  // namespace quorvel
