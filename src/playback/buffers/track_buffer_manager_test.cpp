#include "playback/buffers/track_buffer_manager.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "clients/pipeline/pipeline_pump.h"
#include "clients/pipeline/testing/pipeline_upstream.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/log/logger.h"
#include "playback/buffers/simple_buffer_strategy.h"
#include "tests/support/jq.h"
#include "tests/support/log_capture.h"
#include "tests/support/reactor_thread.h"

namespace quorvel {
namespace {

using testing::LogCapture;
using testing::PipelineUpstream;
using testing::ReactorThread;
using testing::runJq;

constexpr int32_t kTrack = 1;
constexpr uint64_t kLimit = SimpleBufferStrategy::kStreamTrackLimit;
// A fixed base for sample times: sample n is stamped n milliseconds later, so log lines and
// diagnostics can be compared as exact text.
const Time kStart = Time::fromSeconds(1'700'000'000);

// Stands in for the render controller's input: records every element that lands
// in its sink and takes it at once or leaves it there, as the test says.
class Downstream {
public:
    // The callback holds this object's address, so the object must not be moved; the fixture keeps
    // it on the heap.
    Downstream() { sink->setReadyCallback(makeDelegate<&Downstream::onElement>(this)); }
    // Takes the held element, as a render controller does once it has dealt with it.
    void take() { sink->discard(); }
    // Sequence numbers in arrival order. An element that is not media gives 0, which sendSamples
    // in these tests does not use, as its samples start at 1.
    std::vector<uint64_t> numbers() const {
        std::vector<uint64_t> out;
        for (const StreamPipelineElement& element : received) {
            const auto* media = std::get_if<MediaStreamElement>(&element);
            out.push_back(media != nullptr ? media->sequenceNumber : 0);
        }
        return out;
    }

    std::shared_ptr<StreamPipelineSink> sink = std::make_shared<StreamPipelineSink>();
    std::vector<StreamPipelineElement> received;
    bool takesAtOnce = true;
    // Runs after an element has been recorded (and taken, when taking at once).
    std::function<void()> afterElement;

private:
    void onElement() {
        if (!sink->hasInput()) {
            return;
        }
        received.push_back(sink->element());
        if (takesAtOnce) {
            sink->discard();
        }
        // Runs last, so the hook finds the element in `received` and, when taking at once, the
        // sink already free for another.
        if (afterElement) {
            afterElement();
        }
    }
};

// Drops every sample it is asked about, so what still reaches the consumer is what the manager
// queues without asking.
class DiscardingStrategy : public BufferStrategy {
public:
    void registerTrack(int32_t, BufferInfo*) override {}
    void unregisterTrack(int32_t) override {}
    bufferaction::BufferAction decide(int32_t, MediaSamplePtr) override {
        return bufferaction::Discard;
    }
};

// Queues everything and notes whether the track reported itself active at each decision.
class ActivityRecorder : public BufferStrategy {
public:
    void registerTrack(int32_t, BufferInfo* info) override { track = info; }
    void unregisterTrack(int32_t) override {}
    bufferaction::BufferAction decide(int32_t, MediaSamplePtr) override {
        // Needs registerTrack to have run first, as `track` is null until then; start() registers
        // before it connects the producer.
        seenActive.push_back(track->isActive());
        return bufferaction::Queue;
    }
    BufferInfo* track = nullptr;
    std::vector<bool> seenActive;
};

class TrackBufferManagerTest : public ::testing::Test {
protected:
    void TearDown() override {
        loop_.runSync([&] {
            manager_.reset();
            upstream_.reset();
            downstream_.reset();
        });
        // Undoes the Debug level that two of the tests set, so that it does not carry over to the
        // next test.
        log::resetLogLevels();
    }

    // The manager between the two stand-ins, registered and connected as the
    // stream controller does it.
    void start(
        std::shared_ptr<BufferStrategy> strategy = std::make_shared<SimpleBufferStrategy>(kLimit)) {
        strategy_ = std::move(strategy);
        loop_.runSync([&] {
            manager_ =
                std::make_shared<TrackBufferManager>(loop_.reactor(), kTrack, strategy_, "[cam1]");
            // Registered before the ends are connected, so no sample can be decided on before the
            // strategy knows the track.
            strategy_->registerTrack(kTrack, manager_.get());
            connectPipeline<StreamPipelineElement>(upstream_->source, manager_->getInputSink(),
                                                   loop_.reactor());
            connectPipeline<StreamPipelineElement>(manager_->getOutputSource(), downstream_->sink,
                                                   loop_.reactor());
        });
        settle();
    }
    // Lets every chain of posted notifications run to its end (each turn runs what
    // the previous one posted; a chain here is at most a handful of posts long).
    void settle() {
        for (int turn = 0; turn < 8; ++turn) {
            loop_.runSync([] {});
        }
    }

    // Builds sample n with time and sequence number both derived from n, so an element can be
    // identified in the pipeline and in the log alike.
    StreamPipelineElement sample(uint64_t n) {
        MediaSamplePtr s = samples_->allocateSample(kTrack, 16);
        s->info.time = kStart + Duration::milliseconds(static_cast<int64_t>(n));
        return MediaStreamElement{nullptr, s, n};
    }
    void sendSamples(uint64_t first, uint64_t last) {
        for (uint64_t n = first; n <= last; ++n) {
            upstream_->send(sample(n));
        }
    }
    // Usable only while the manager exists: the end is handed out as a weak pointer, which may
    // lock to null once the manager is gone.
    bool inputHolds() { return manager_->getInputSink().lock()->hasInput(); }
    std::string diagnostics() {
        std::string json;
        loop_.runSync([&] {
            JsonBuilder root;
            manager_->writeDiagnostics(root);
            json = root.toString();
        });
        return json;
    }

    ReactorThread loop_;
    std::shared_ptr<SamplePool> samples_ =
        std::make_shared<SamplePool>(std::make_shared<BufferPool>(1024));
    std::shared_ptr<BufferStrategy> strategy_;
    std::unique_ptr<PipelineUpstream> upstream_ = std::make_unique<PipelineUpstream>();
    std::unique_ptr<Downstream> downstream_ = std::make_unique<Downstream>();
    std::shared_ptr<TrackBufferManager> manager_;
};

TEST_F(TrackBufferManagerTest, ElementsPassThroughAtOnceAndTheProducerHearsBackLater) {
    start();
    const auto metadata = std::make_shared<const TrackMetadata>(
        TrackMetadata{kTrack, TrackInfo{}, media::VideoInfo{640, 480}, std::nullopt});
    std::vector<StreamPipelineElement> sent = {
        MediaStreamElement{metadata, nullptr, 0},
        sample(1),
        StreamGapInfo{kStart, kStart + Duration::seconds(5)},
        sample(2),
        StreamEvent{streamevent::NewSection, streamerror::NoError},
        LiveStatus{true, kStart},
        StreamEvent{streamevent::Error, streamerror::ConnectionLost},
    };
    int readyBefore = 0;
    loop_.runSync([&] {
        // Read here so that wake-ups caused by connecting do not count.
        readyBefore = upstream_->readyCount;
        for (const StreamPipelineElement& element : sent) {
            upstream_->send(element);
        }
        EXPECT_EQ(downstream_->received.size(), sent.size())
            << "each element reaches the consumer inside its send";
        EXPECT_EQ(upstream_->readyCount, readyBefore)
            << "the producer hears back only through the reactor";
    });
    settle();
    loop_.runSync([&] {
        // Seven elements, seven wake-ups: one for each time the manager emptied its input sink.
        EXPECT_EQ(upstream_->readyCount, readyBefore + static_cast<int>(sent.size()));
        ASSERT_EQ(downstream_->received.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            ASSERT_EQ(downstream_->received[i].index(), sent[i].index()) << i;
            if (const auto* media = std::get_if<MediaStreamElement>(&sent[i])) {
                const auto& got = std::get<MediaStreamElement>(downstream_->received[i]);
                EXPECT_EQ(got.sample, media->sample) << "the same sample, not a copy";
                EXPECT_EQ(got.metadata, media->metadata);
                EXPECT_EQ(got.sequenceNumber, media->sequenceNumber);
            }
        }
        EXPECT_EQ(std::get<StreamEvent>(downstream_->received[6]).error,
                  streamerror::ConnectionLost);
        // Both vectors share the samples, so they are emptied first; the in-use count below then
        // shows only what the pipeline still holds.
        sent.clear();
        downstream_->received.clear();
    });
    EXPECT_EQ(samples_->inUse(), 0u) << "nothing along the way keeps a sample";
}

TEST_F(TrackBufferManagerTest, AConsumerThatTookItsElementGetsTheNextThroughTheReactor) {
    start();
    downstream_->takesAtOnce = false;
    loop_.runSync([&] {
        // Sample 1 lands in the consumer's sink and stays, so 2 waits in the queue.
        sendSamples(1, 2);
        downstream_->take();
        EXPECT_EQ(downstream_->numbers(), (std::vector<uint64_t>{1}))
            << "the track buffer is told of the room later, not inside the discard";
    });
    settle();
    loop_.runSync([&] { EXPECT_EQ(downstream_->numbers(), (std::vector<uint64_t>{1, 2})); });
}

TEST_F(TrackBufferManagerTest, RefusesTheSampleBeyondTheLimitUntilTheConsumerTakesOne) {
    start();
    downstream_->takesAtOnce = false;
    loop_.runSync([&] {
        // Sample 1 sits in the consumer's sink, so 2 to 200 make 199 queued samples, one below the
        // limit.
        sendSamples(1, 200);
        EXPECT_EQ(downstream_->numbers(), (std::vector<uint64_t>{1}));
        EXPECT_EQ(manager_->getBufferedAmount(), kLimit - 1);

        // Decided with 199 held, which is below 200, so it still gets Queue.
        sendSamples(201, 201);
        EXPECT_EQ(manager_->getBufferedAmount(), kLimit) << "the 200th in the queue is queued";
        EXPECT_FALSE(inputHolds());

        // 202 is decided with 200 held, gets Block and fills the input sink; 203 then has to stay
        // in the producer's own queue.
        sendSamples(202, 203);
        EXPECT_EQ(manager_->getBufferedAmount(), kLimit) << "the next one is not";
        EXPECT_TRUE(inputHolds()) << "it waits in the input sink";
        EXPECT_FALSE(upstream_->source->canSend());
        EXPECT_EQ(upstream_->queue.size(), 1u) << "and holds the producer back";
    });
    settle();
    int readyBefore = 0;
    loop_.runSync([&] {
        EXPECT_TRUE(inputHolds()) << "nothing unblocks while the consumer takes nothing";
        readyBefore = upstream_->readyCount;
        // Freeing the sink sets off a chain of posts: 2 is handed on, 199 remain, 202 is queued,
        // the producer is woken and sends 203, which blocks at 200 again.
        downstream_->take();
    });
    settle();
    loop_.runSync([&] {
        EXPECT_EQ(upstream_->readyCount, readyBefore + 1) << "the producer is woken once";
        EXPECT_EQ(downstream_->numbers(), (std::vector<uint64_t>{1, 2}));
        EXPECT_EQ(manager_->getBufferedAmount(), kLimit) << "202 went into the queue";
        EXPECT_TRUE(inputHolds()) << "203 came in and waits in its turn";
        EXPECT_TRUE(upstream_->queue.empty());

        // From here each element is taken on arrival, so the queue drains and the processInput
        // posted afterwards lets 203 through.
        downstream_->takesAtOnce = true;
        downstream_->take();
    });
    settle();
    loop_.runSync([&] {
        std::vector<uint64_t> all;
        for (uint64_t n = 1; n <= 203; ++n) {
            all.push_back(n);
        }
        EXPECT_EQ(downstream_->numbers(), all) << "every sample, once, in order";
        EXPECT_EQ(manager_->getBufferedAmount(), 0u);
        EXPECT_FALSE(inputHolds());
    });
}

TEST_F(TrackBufferManagerTest, TheFirstSampleIsDecidedOnBeforeTheTrackIsActive) {
    auto strategy = std::make_shared<ActivityRecorder>();
    start(strategy);
    loop_.runSync([&] {
        EXPECT_FALSE(manager_->isActive());
        // A live status skips the strategy, so it leaves no entry in seenActive either.
        upstream_->send(LiveStatus{true, kStart});
        EXPECT_FALSE(manager_->isActive()) << "only a sample makes the track active";
        sendSamples(1, 2);
        EXPECT_TRUE(manager_->isActive());
    });
    EXPECT_EQ(strategy->seenActive, (std::vector<bool>{false, true}))
        << "so a strategy counts the first sample's track as empty";
}

TEST_F(TrackBufferManagerTest, GapsEventsAndLiveStatusesAreQueuedWhileFullAndNotCounted) {
    start();
    downstream_->takesAtOnce = false;
    loop_.runSync([&] {
        // 1 is with the consumer, and 2 to 201 fill the queue to its 200 samples.
        sendSamples(1, 201);
        ASSERT_EQ(manager_->getBufferedAmount(), kLimit);
        upstream_->send(StreamGapInfo{kStart, kStart + Duration::seconds(9)});
        upstream_->send(StreamEvent{streamevent::EndOfStream, streamerror::NoError});
        upstream_->send(LiveStatus{true, kStart});
        EXPECT_FALSE(inputHolds());
        EXPECT_EQ(manager_->getBufferedAmount(), kLimit);

        // This media element has no sample, so decide() does not ask the strategy and the limit
        // can be passed by one.
        upstream_->send(MediaStreamElement{std::make_shared<const TrackMetadata>(), nullptr, 0});
        EXPECT_FALSE(inputHolds()) << "a track description is queued without a decision";
        EXPECT_EQ(manager_->getBufferedAmount(), kLimit + 1) << "and counts";

        sendSamples(202, 202);
        EXPECT_TRUE(inputHolds());
    });
    // 200 samples, three other elements and the description make 204 entries; the description is a
    // media element, so sampleCount is 201.
    EXPECT_EQ(runJq(diagnostics(), "[.queue.size, .queue.sampleCount]"), "[204,201]");
}

TEST_F(TrackBufferManagerTest, AFloodOfNonSamplesStopsAtTheElementBound) {
    start();
    downstream_->takesAtOnce = false;
    const size_t cap = TrackBufferManager::kMaxQueuedElements;
    loop_.runSync([&] {
        // Of 1027 sends the first goes to the consumer, 1024 fill the queue, the next waits in the
        // input sink and the last stays with the producer.
        for (size_t n = 0; n < cap + 3; ++n) {
            upstream_->send(LiveStatus{true, kStart});
        }
        EXPECT_EQ(downstream_->received.size(), 1u);
        EXPECT_TRUE(inputHolds()) << "the element beyond the bound waits in the input";
        EXPECT_EQ(upstream_->queue.size(), 1u);
    });
    EXPECT_EQ(runJq(diagnostics(), ".queue.size"), std::to_string(cap));
    settle();
    int readyBefore = 0;
    loop_.runSync([&] {
        readyBefore = upstream_->readyCount;
        // One element leaves the queue and the one from the input takes its place, so the size is
        // back at 1024 and the producer's last moves up to block the input.
        downstream_->take();
    });
    settle();
    loop_.runSync([&] {
        EXPECT_EQ(upstream_->readyCount, readyBefore + 1);
        EXPECT_TRUE(upstream_->queue.empty());
        EXPECT_TRUE(inputHolds());
    });
    EXPECT_EQ(runJq(diagnostics(), ".queue.size"), std::to_string(cap));
}

TEST_F(TrackBufferManagerTest, ADiscardedSampleIsDroppedAndTheProducerWoken) {
    start(std::make_shared<DiscardingStrategy>());
    int readyBefore = 0;
    loop_.runSync([&] {
        readyBefore = upstream_->readyCount;
        sendSamples(1, 1);
        upstream_->send(LiveStatus{false, Time()});
        EXPECT_FALSE(inputHolds());
        EXPECT_EQ(downstream_->received.size(), 1u) << "only the live status passes";
        EXPECT_EQ(downstream_->received[0].index(), 3u);
        EXPECT_TRUE(manager_->isActive());
    });
    settle();
    loop_.runSync([&] {
        // One wake-up for the discarded sample and one for the queued status, as both emptied the
        // input sink.
        EXPECT_EQ(upstream_->readyCount, readyBefore + 2);
        downstream_->received.clear();
    });
    EXPECT_EQ(samples_->inUse(), 0u);
}

TEST_F(TrackBufferManagerTest, ClearDropsTheQueueAndTheBlockedSample) {
    start();
    downstream_->takesAtOnce = false;
    // 1 is with the consumer, 2 to 201 are queued, 202 is blocked in the input and 203 waits with
    // the producer.
    loop_.runSync([&] { sendSamples(1, 203); });
    settle();
    int readyBefore = 0;
    loop_.runSync([&] {
        ASSERT_TRUE(inputHolds());
        readyBefore = upstream_->readyCount;
        manager_->clear();
        EXPECT_FALSE(inputHolds());
        EXPECT_EQ(manager_->getBufferedAmount(), 0u);
        EXPECT_TRUE(manager_->isActive()) << "clear keeps the track active";
        EXPECT_EQ(samples_->inUse(), 2u) << "the consumer's sample and the producer's last";
    });
    settle();
    loop_.runSync([&] {
        EXPECT_EQ(upstream_->readyCount, readyBefore + 2)
            << "woken for the dropped sample, then for its next one, which was queued";
        EXPECT_TRUE(upstream_->queue.empty());
        // 203 was queued because the cleared queue holds nothing, and it stays there while the
        // consumer still has 1.
        EXPECT_EQ(manager_->getBufferedAmount(), 1u);
        downstream_->takesAtOnce = true;
        downstream_->take();
    });
    settle();
    loop_.runSync([&] { EXPECT_EQ(downstream_->numbers(), (std::vector<uint64_t>{1, 203})); });
}

TEST_F(TrackBufferManagerTest, ReExaminesTheInputOnlyAfterHandingSomethingOn) {
    // Set before start(), so messages from connecting would be captured too.
    log::setLogLevel("trackbufmgr", log::Debug);
    LogCapture capture("trackbufmgr");
    start();
    downstream_->takesAtOnce = false;
    const std::string noMoreInput = "[cam1] <1> processInput(): No more input";
    const auto count = [&](const std::string& text) {
        const auto texts = capture.texts();
        return std::count(texts.begin(), texts.end(), text);
    };
    EXPECT_EQ(count(noMoreInput), 0) << "connecting flushes an empty queue, which posts nothing";

    loop_.runSync([&] { sendSamples(1, 1); });
    settle();
    EXPECT_EQ(count(noMoreInput), 1) << "handing the sample on posts a look at the input";

    loop_.runSync([&] {
        // The consumer still holds 1, so neither the flush inside processInput nor the direct one
        // can hand 2 on.
        sendSamples(2, 2);
        manager_->flushQueue();
    });
    settle();
    EXPECT_EQ(count(noMoreInput), 1) << "a refused first hand-over posts nothing";

    loop_.runSync([&] {
        manager_->clear();
        manager_->flushQueue();
    });
    settle();
    EXPECT_EQ(count(noMoreInput), 1) << "nor does an empty queue";

    const std::vector<std::string> firstSample = {
        "[cam1] <1> Got sample 2023-11-14 22:13:20.001000, BufferStrategy says Queue",
        "[cam1] <1> Queuing new element",
        noMoreInput,
    };
    const auto texts = capture.texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 3), firstSample);
    EXPECT_EQ(count("[cam1] <1> Clearing process queue buffer"), 1);
}

TEST_F(TrackBufferManagerTest, LogsTheBlockAndDescribesItselfInDiagnostics) {
    log::setLogLevel("trackbufmgr", log::Debug);
    LogCapture capture("trackbufmgr");
    start();
    downstream_->takesAtOnce = false;
    // Leaves 1 with the consumer, 2 to 201 in the queue and 202 blocked, which the expected values
    // below mirror: 200 queued, the head at sample 2, and no room at the output.
    loop_.runSync([&] { sendSamples(1, 202); });
    EXPECT_TRUE(capture.contains(
        "[cam1] <1> Got sample 2023-11-14 22:13:20.202000, BufferStrategy says Block"));
    EXPECT_TRUE(capture.contains("[cam1] <1> Blocking queue"));
    EXPECT_EQ(runJq(diagnostics(),
                    "[.trackId, .source.canSend, .source.connected, .source.error, "
                    ".sink.hasInput, .sink.connected, .sink.finished, .queue.size, "
                    ".queue.sampleCount, .queue.headTimestamp, .active, .logTag]"),
              "[1,false,true,0,true,true,false,200,200,\"2023-11-14 22:13:20.002000\",true,"
              "\"[cam1] <1>\"]");
}

// The render controller's handling of an element can reach the stream controller,
// which may clear the buffers (a seek) or feed the track (a restart) at once.
TEST_F(TrackBufferManagerTest, AConsumerClearingInsideItsHandOverLosesNothingAfterwards) {
    start();
    downstream_->takesAtOnce = false;
    // 1 stays with the consumer and 2 to 5 are queued.
    loop_.runSync([&] { sendSamples(1, 5); });
    loop_.runSync([&] {
        downstream_->takesAtOnce = true;
        downstream_->afterElement = [&] {
            // Clears only on sample 2, while the manager's flush is still running, so 3 to 5
            // vanish from under it.
            if (downstream_->numbers().back() == 2) {
                manager_->clear();
            }
        };
        downstream_->take();
    });
    settle();
    loop_.runSync([&] {
        EXPECT_EQ(downstream_->numbers(), (std::vector<uint64_t>{1, 2}));
        EXPECT_EQ(manager_->getBufferedAmount(), 0u);
        sendSamples(6, 7);
    });
    settle();
    loop_.runSync([&] { EXPECT_EQ(downstream_->numbers(), (std::vector<uint64_t>{1, 2, 6, 7})); });
}

TEST_F(TrackBufferManagerTest, AConsumerFeedingTheTrackInsideItsHandOverGetsEachElementOnce) {
    start();
    loop_.runSync([&] {
        downstream_->afterElement = [&] {
            // Fires for sample 1 only; without the check, each sample fed here would feed more.
            if (downstream_->numbers().back() == 1) {
                sendSamples(2, 3);
            }
        };
        sendSamples(1, 1);
        // 4 is sent after 2 and 3 were fed from inside the hand-over of 1, so the order must still
        // be 1 to 4.
        sendSamples(4, 4);
    });
    settle();
    loop_.runSync([&] { EXPECT_EQ(downstream_->numbers(), (std::vector<uint64_t>{1, 2, 3, 4})); });
}

TEST_F(TrackBufferManagerTest, ADestroyedManagerLetsItsPostedWorkGo) {
    start();
    downstream_->takesAtOnce = false;
    loop_.runSync([&] {
        sendSamples(1, 2);
        // The take posts a notice for the manager, which is destroyed in the same turn before the
        // notice can run; sample 2 goes with its queue.
        downstream_->take();
        manager_.reset();
    });
    settle();
    loop_.runSync([&] {
        EXPECT_EQ(downstream_->numbers(), (std::vector<uint64_t>{1}));
        EXPECT_FALSE(downstream_->sink->isConnected());
        EXPECT_FALSE(upstream_->source->isConnected());
    });
}

TEST(TrackBufferManagerConstructionTest, RefusesAMissingReactorOrStrategy) {
    // Each call below leaves out one argument, so both halves of the constructor's check are
    // exercised on their own.
    auto reactor = std::make_shared<AsioReactor>();
    EXPECT_THROW(TrackBufferManager(reactor, 1, nullptr, "x"), std::invalid_argument);
    EXPECT_THROW(TrackBufferManager(nullptr, 1, std::make_shared<SimpleBufferStrategy>(1), "x"),
                 std::invalid_argument);
}

}  // namespace
}  // namespace quorvel
