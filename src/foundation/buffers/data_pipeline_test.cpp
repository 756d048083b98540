/*
 * Drives a source and a sink through connecting, sending, refusing, finishing and destruction on a
 * reactor thread. An element goes from the Link's queue through trySend into the sink, whose ready
 * callback runs before the send returns. News for the producer travels the other way as work
 * posted to the reactor, and it makes the Link pump its queue again. A test therefore acts on the
 * ends inside runSync and then settles the loop from outside before it looks at what the
 * notification did.
 */
#include "foundation/buffers/data_pipeline.h"

#include <atomic>
#include <deque>
#include <memory>

#include <gtest/gtest.h>

#include "foundation/buffers/buffer_chain_source.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/reactor/scoped_reactor_lock.h"
#include "tests/support/jq.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

using testing::ReactorThread;
using testing::runJq;
using testing::waitUntil;

// A producer with its own queue in front of its source, drained on every ready
// notification; the consumer counts what lands in its sink and may refuse.
class Link {
public:
    explicit Link(ReactorThread& loop) : loop_(loop) {
        // Both callbacks are bound to this object, so no end may call them after the Link is gone;
        // the destructor drops the ends for that reason too.
        source->setReadyCallback(makeDelegate<&Link::onSourceReady>(this));
        sink->setReadyCallback(makeDelegate<&Link::onSinkReady>(this));
    }
    // The ends belong to the loop: drop them under the reactor lock, so that a
    // notification the loop is running cannot see them half destroyed.
    ~Link() {
        ScopedReactorLock lock(loop_.reactor());
        queue.clear();
        source.reset();
        sink.reset();
    }

    void connect() { connectPipeline<BufferChainPtr>(source, sink, loop_.reactor()); }
    void enqueue(uint64_t bytes) {
        // New elements join the back of the queue even when the slot is free, so they cannot
        // overtake one that was refused earlier.
        queue.push_back(BufferChainPtr(pool->allocate(bytes)));
        pump();
    }
    void pump() {
        // An element leaves the queue only after its send returned true. A refused one stays in
        // front and is offered again by the next pump, which keeps the order.
        while (!queue.empty() && source->trySend(queue.front())) {
            queue.pop_front();
        }
    }
    // Lets everything already posted to the reactor run, including what that work
    // posts in turn (a notification can take a few hops through the queue).
    void settle() {
        // One round trip covers what was posted before it, and work posted by that work needs the
        // next, so four trips follow a chain about four posts deep.
        for (int hop = 0; hop < 4; ++hop) {
            loop_.runSync([] {});
        }
    }

    std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>(1024);
    std::shared_ptr<BufferChainSource> source = std::make_shared<BufferChainSource>();
    std::shared_ptr<BufferChainSink> sink = std::make_shared<BufferChainSink>();
    std::deque<BufferChainPtr> queue;
    std::atomic<int> sourceReady{0};
    std::atomic<int> sinkReady{0};
    // Error that onSinkReady puts on the sink; 0 accepts the element. It is not atomic like the
    // counters, because the tests change it only inside runSync, while they also read the counters
    // from the test thread.
    uint32_t refuseWith = 0;

private:
    void onSourceReady() {
        ++sourceReady;
        pump();
    }
    void onSinkReady() {
        ++sinkReady;
        if (refuseWith != 0) {
            // This runs while trySend is still on the stack, which is how a refusal can turn that
            // same send into a failure.
            sink->setError(refuseWith);
        }
    }

    ReactorThread& loop_;
};

class DataPipelineTest : public ::testing::Test {
protected:
    // Being a fixture member, the loop outlives a Link made in a test body, whose destructor still
    // needs the reactor.
    ReactorThread loop_;
};

TEST_F(DataPipelineTest, UnconnectedOrExpiredEndsRefuse) {
    loop_.runSync([&] {
        Link link(loop_);
        EXPECT_FALSE(link.source->trySend(BufferChainPtr(link.pool->allocate(10))));
        EXPECT_EQ(link.pool->freePartitions(), link.pool->totalPartitions())
            << "the refused element is dropped";
        // The temporary shared_ptr dies at the end of this statement, so the weak_ptr has already
        // expired when it is passed on.
        std::weak_ptr<BufferChainSink> gone = std::make_shared<BufferChainSink>();
        try {
            connectPipeline<BufferChainPtr>(link.source, gone, loop_.reactor());
            FAIL();
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Can't connect expired handle");
        }
        EXPECT_FALSE(link.source->isConnected());
    });
}

TEST_F(DataPipelineTest, ConnectGivesOneAsynchronousReadyNotification) {
    Link link(loop_);
    // The loop is busy with this lambda until it returns, so a posted notification cannot run
    // before the zero is checked.
    loop_.runSync([&] {
        link.connect();
        EXPECT_EQ(link.sourceReady, 0) << "the notification is posted, not called";
        EXPECT_TRUE(link.source->isConnected());
        EXPECT_TRUE(link.sink->isConnected());
    });
    link.settle();
    // The second round gives a surplus notification time to arrive, so the 1 below means exactly
    // one and not merely one so far.
    link.settle();
    EXPECT_EQ(link.sourceReady, 1);
    EXPECT_EQ(link.sinkReady, 0);
}

TEST_F(DataPipelineTest, FullSlotHoldsTheProducerBackUntilDiscard) {
    Link link(loop_);
    loop_.runSync([&] {
        link.connect();
        // The 100 bytes fill the slot and call the sink once. The 200 bytes then find it full and
        // wait in the queue, without a second call to the sink.
        link.enqueue(100);
        link.enqueue(200);
        EXPECT_EQ(link.sinkReady, 1) << "the hand-off is synchronous";
        EXPECT_EQ(link.sink->element().size(), 100u);
        EXPECT_EQ(link.queue.size(), 1u);
        EXPECT_FALSE(link.source->canSend());
    });
    // Uses up the connect notification while the slot is still full, so the later send of the 200
    // bytes has to come from the one that discard() causes.
    link.settle();
    loop_.runSync([&] {
        EXPECT_EQ(link.queue.size(), 1u) << "the connect notification finds the slot full";
        link.sink->discard();
        EXPECT_EQ(link.queue.size(), 1u) << "the producer hears of room through the reactor";
    });
    link.settle();
    loop_.runSync([&] {
        EXPECT_TRUE(link.queue.empty());
        EXPECT_EQ(link.sink->element().size(), 200u);
        EXPECT_EQ(link.sinkReady, 2);
    });
}

TEST_F(DataPipelineTest, RefusalInsideTheCallbackFailsThatSendAndReopensOnZero) {
    Link link(loop_);
    loop_.runSync([&] {
        link.connect();
        link.refuseWith = 1;
        // pump() calls trySend, the sink's callback sets error 1, trySend returns false, and so
        // the element is not popped.
        link.enqueue(10);
        EXPECT_EQ(link.queue.size(), 1u) << "the send that met the refusal reports false";
        EXPECT_FALSE(link.sink->hasInput());
        EXPECT_EQ(link.source->error(), 1u);
        EXPECT_FALSE(link.source->trySend(BufferChainPtr(link.pool->allocate(1))));
        // Both values must go back to 0: with refuseWith still 1, the resend would set the error
        // again from onSinkReady.
        link.refuseWith = 0;
        link.sink->setError(0);
    });
    link.settle();
    loop_.runSync([&] {
        EXPECT_TRUE(link.queue.empty()) << "the producer resends on the ready notification";
        EXPECT_TRUE(link.sink->hasInput());
    });
}

TEST_F(DataPipelineTest, DestroyedSinkReleasesItsElementAndWakesTheSource) {
    Link link(loop_);
    loop_.runSync([&] {
        link.connect();
        // 3000 bytes take three partitions of 1024, so the free count shows whether the sink gave
        // its element back.
        link.enqueue(3000);
    });
    link.settle();
    // Read after settling, so the connect notification is already in the baseline and the
    // difference below belongs to the sink's destruction alone.
    const int before = link.sourceReady;
    loop_.runSync([&] {
        link.sink.reset();
        EXPECT_EQ(link.pool->freePartitions(), link.pool->totalPartitions());
        EXPECT_FALSE(link.source->isConnected());
    });
    link.settle();
    EXPECT_EQ(link.sourceReady, before + 1);
}

TEST_F(DataPipelineTest, FinishEndsTheStreamAndShowsInDiagnostics) {
    Link link(loop_);
    std::string json;
    loop_.runSync([&] {
        link.connect();
        link.enqueue(10);
        link.source->finish();
        // One call for the element and one for finish(), which reaches the sink although the slot
        // is still occupied.
        EXPECT_EQ(link.sinkReady, 2);
        EXPECT_TRUE(link.sink->sourceFinished());
        JsonBuilder root;
        JsonBuilder source = root.addNewField("source");
        JsonBuilder sink = root.addNewField("sink");
        link.source->writeDiagnostics(source);
        link.sink->writeDiagnostics(sink);
        // The sink's diagnostics report finished only once the last element is gone: false in the
        // snapshot before this call, true in the one after, though sourceFinished() already held
        // before.
        link.sink->discard();
        JsonBuilder drained = root.addNewField("drained");
        link.sink->writeDiagnostics(drained);
        // The slot is empty by now, so it is the finished stream that refuses this element and not
        // a lack of room.
        EXPECT_FALSE(link.source->trySend(BufferChainPtr(link.pool->allocate(1))));
        json = root.toString();
    });
    EXPECT_EQ(runJq(json,
                    "[.source.canSend, .source.connected, .source.error, .sink.hasInput, "
                    ".sink.finished, .drained.finished]"),
              "[false,true,0,true,false,true]");
}

TEST_F(DataPipelineTest, ResetSourceKeepsTheHoldersReadyCallback) {
    Link link(loop_);
    BufferChainSourceHolder holder{link.source, {}};
    std::atomic<int> ready{0};
    struct Counter {
        std::atomic<int>* n;
        void hit() { ++*n; }
    } counter{&ready};
    // The callback is set on the holder and not on a source, so the count can reach 1 only if the
    // reset installs it on the new source.
    holder.ready = makeDelegate<&Counter::hit>(&counter);
    resetBufferChainSource(holder);
    // The Link still holds the old source, so its address cannot have been reused and different
    // pointers prove a new object.
    EXPECT_NE(holder.source, link.source);
    loop_.runSync(
        [&] { connectPipeline<BufferChainPtr>(holder.source, link.sink, loop_.reactor()); });
    EXPECT_TRUE(waitUntil([&] { return ready == 1; }));
}

}  // namespace
}  // namespace quorvel
