// The stream retriever over the socket connect client against the simulated
// device on loopback TCP. The reactor's timers run on the real clock, so the
// reconnect and response deadlines are shortened settings here.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/retriever/ryx_stream_retriever.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/net/asio_socket_factory.h"
#include "ryx/connect/socket_ryx_connect_client.h"
#include "tests/support/device/device_simulator.h"
#include "tests/support/device/reference_device_media.h"
#include "tests/support/device/sending_order.h"
#include "tests/support/loop_wait.h"
#include "tests/support/peer_required.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/reference_media.h"
#include "tests/support/retriever_doubles.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::CountingSink;
using testing::FixedTokenRequester;
using testing::device::DeviceSimulator;
using testing::device::MediaLayout;
using testing::device::RecordedTimeline;
using testing::device::referenceDeviceMedia;
using testing::device::SimulatedMedia;
using testing::device::StreamOptions;

// Upper bound for conditions that must come true; the check that nothing happens uses its own
// short 300 ms.
constexpr auto kWait = 10s;
// Start of the recorded timelines, in microseconds: kBegin + 12'000'000 lies 12 s into one.
constexpr int64_t kBegin = 1'700'000'000'000'000;

Time timeOf(int64_t micros) {
    return Time(static_cast<uint64_t>(micros));
}

// The retriever, its connect client and the pipeline live on the loop thread, while the test body
// runs on its own. Test bodies therefore touch the retriever and the sink only inside runSync or a
// waitOnLoop condition, and copy out what they need. The device simulator is called straight from
// the test thread.
class RetrieverDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        media = referenceDeviceMedia();
        TARVO_REQUIRE_AVAILABLE(media != nullptr, testing::kReferenceMediaTool);
        loop.runSync([&] {
            RetrieverSettings settings;
            // 100 ms is the wait before a reconnect, and 500 ms ends a start that gets no reply,
            // which the silent case of the refusal test depends on to finish well inside kWait.
            settings.reconnectInterval = Duration::milliseconds(100);
            settings.startResponseTimeout = Duration::milliseconds(500);
            auto client = std::make_shared<SocketRyxConnectClient>(
                loop.reactor(), std::make_shared<AsioSocketFactory>(loop.reactor()), samplePool,
                SocketAddress(inet::IPv4, "127.0.0.1", device.port()));
            retriever = std::make_shared<RyxStreamRetriever>(
                loop.reactor(), client, "camera-1", "main", Uri("rtsp://cam/main"), settings);
            connectPipeline(retriever->source(), std::weak_ptr<StreamPipelineSink>(sink.sink),
                            loop.reactor());
        });
    }
    void TearDown() override {
        // Dropped on the loop thread, where it was made and used; draining afterwards lets work
        // already queued there finish while the fixture's members still exist.
        loop.runSync([&] { retriever.reset(); });
        testing::drainLoop(loop);
    }

    size_t samples() {
        size_t n = 0;
        loop.runSync([&] { n = sink.samples(); });
        return n;
    }
    std::vector<StreamEvent> events() {
        std::vector<StreamEvent> found;
        loop.runSync([&] { found = sink.events(); });
        return found;
    }
    // Sets what the device will play, so it has to come before the start. The 6 s gap length is
    // the figure the gap test compares with later.
    void playTimeline(size_t pictures, size_t gapAfter = 0) {
        StreamOptions options;
        RecordedTimeline timeline;
        timeline.begin = kBegin;
        timeline.pictures = pictures;
        timeline.gapAfter = gapAfter;
        timeline.gapLength = 6s;
        options.timeline = timeline;
        device.streamOnStart(media, options);
    }

    std::shared_ptr<const SimulatedMedia> media;
    // Declared ahead of the loop: members are destroyed in reverse order, so the device outlives
    // the loop thread that talks to it.
    DeviceSimulator device;
    testing::ReactorThread loop;
    std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>(1024);
    std::shared_ptr<SamplePool> samplePool = std::make_shared<SamplePool>(buffers);
    CountingSink sink;
    // Empty by the time the members are destroyed, since TearDown resets it; its destructor could
    // otherwise run on the test thread.
    std::shared_ptr<RyxStreamRetriever> retriever;
};

// Runs in two phases. While the sink holds, 32 samples fill the window and the device must stall
// with nothing acknowledged; once released, the rest must arrive in order and the last
// acknowledgement must cover the whole stream.
TEST_F(RetrieverDeviceTest, LiveSamplesArriveInOrderWithDescriptionsAndTheWindowHoldsTheDevice) {
    device.streamOnStart(media, StreamOptions{});
    const size_t total = media->samples(MediaLayout{}).size();
    loop.runSync([&] {
        // Set before startLive so that the first start request can already carry the token.
        retriever->setTokenRequester(
            std::make_shared<FixedTokenRequester>(loop.reactor(), "token-1"));
        // A pipeline that takes nothing for a while: 32 samples queue, unacknowledged,
        // and the device waits.
        sink.holding = true;
        retriever->startLive();
    });
    device.controls().requireStreamToken("token-1");
    ASSERT_TRUE(testing::waitOnLoop(
        loop,
        [&] {
            // The queue state is read from the diagnostics text. The match needs size and
            // sampleCount side by side in this order, so a field added between them would make the
            // wait time out.
            JsonBuilder diagnostics;
            retriever->writeDiagnostics(diagnostics);
            return diagnostics.toString().find("\"size\":32,\"sampleCount\":32") !=
                   std::string::npos;
        },
        kWait));
    const auto far = device.waitForConnection(0, kWait);
    ASSERT_TRUE(far);
    // Proof by waiting: were the window larger than 32, or samples acknowledged early, the planned
    // stream could run on to its end in these 300 ms.
    EXPECT_FALSE(far->waitForPlannedStream(300ms).has_value()) << "the device waits";
    EXPECT_TRUE(device.received().acks().empty());
    loop.runSync([&] { sink.release(); });
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return sink.samples() >= total; }, kWait));
    loop.runSync([&] {
        EXPECT_EQ(sink.samples(), total);
        // In the order the device sent them, by their place in decode order.
        testing::device::SendingOrder order(*media);
        int64_t previous = 0;
        bool videoDescribed = false;
        bool audioDescribed = false;
        for (const auto& element : sink.elements) {
            const auto* got = std::get_if<MediaStreamElement>(&element);
            if (got == nullptr || !got->sample) {
                continue;
            }
            const SampleInfo& info = got->sample->info;
            // Track, time and frame end together look up where the device placed this sample in
            // its sending order. Presentation times alone would not do, since they can step back
            // in decode order.
            const int64_t sent = order.sentAt(
                info.trackId, static_cast<int64_t>(info.time.toTimestamp()), info.frameEnd);
            // Equal positions pass, a step back fails: 3, 3, 4 is fine and 3, 2 is not.
            EXPECT_GE(sent, previous);
            previous = sent;
            if (got->metadata) {
                (info.trackId == 1 ? videoDescribed : audioDescribed) = true;
                if (info.trackId == 1) {
                    ASSERT_TRUE(got->metadata->videoInfo);
                    EXPECT_EQ(got->metadata->videoInfo->width,
                              uint32_t{testing::ReferenceMedia::kWidth});
                }
            }
            EXPECT_TRUE(info.trackId == 1 ? videoDescribed : audioDescribed)
                << "a track's description comes with or before its first sample";
        }
        ASSERT_FALSE(sink.events().empty());
        EXPECT_EQ(sink.events()[0].type, streamevent::NewSection);
    });
    EXPECT_TRUE(device.received().waitForCount("sack", 1, kWait));
    const auto acks = device.received().acks();
    ASSERT_FALSE(acks.empty());
    // Acknowledgements cross the network after the sink has taken the samples, so the last one
    // needs a wait. Its number equals `total`, which means samples are numbered from 1.
    EXPECT_TRUE(testing::waitUntil(
        [&] {
            const auto all = device.received().acks();
            return !all.empty() && all.back().sampleNumber == total;
        },
        kWait));
    // front() is evaluated only when the expectation fails, and then the list has an element.
    EXPECT_TRUE(device.received().faults().empty()) << device.received().faults().front();
    EXPECT_EQ(device.received().tokens(), std::vector<std::string>{"token-1"});
}

TEST_F(RetrieverDeviceTest, RecordedGapIsMarkedAndTheEndOfDataReachesTheSinkOnce) {
    playTimeline(100, 50);
    loop.runSync([&] { retriever->start(timeOf(kBegin), dir::Forwards); });
    ASSERT_TRUE(testing::waitOnLoop(
        loop,
        [&] {
            const auto found = sink.events();
            return !found.empty() && found.back().type == streamevent::EndOfStream;
        },
        kWait));
    // Lets anything queued behind the first end marker reach the sink, so that a second one would
    // be counted below.
    testing::drainLoop(loop);
    loop.runSync([&] {
        const auto gaps = sink.gaps();
        ASSERT_EQ(gaps.size(), 1u);
        EXPECT_EQ((gaps[0].to - gaps[0].from).totalSeconds(), 6);
        size_t ends = 0;
        for (const auto& event : sink.events()) {
            ends += event.type == streamevent::EndOfStream ? 1 : 0;
            EXPECT_NE(event.type, streamevent::Error);
        }
        EXPECT_EQ(ends, 1u);
    });
}

TEST_F(RetrieverDeviceTest, SeekAndDirectionChangeStartNewSectionsOfTheNewRequestOnly) {
    playTimeline(400);
    loop.runSync([&] { retriever->start(timeOf(kBegin), dir::Forwards); });
    // Ten samples prove the first stream is flowing before the seek replaces it.
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return sink.samples() >= 10; }, kWait));
    const Time seekTo = timeOf(kBegin + 12'000'000);
    loop.runSync([&] {
        // Clearing and restarting in one loop task leaves no room for a sample of the first stream
        // to land in between; what the sink holds from here on came after the new request.
        sink.elements.clear();
        retriever->start(seekTo, dir::Backwards);
    });
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return sink.samples() >= 10; }, kWait));
    const auto starts = device.received().controls(1);
    ASSERT_GE(starts.size(), 2u);
    EXPECT_EQ(starts[1].parameters.at("searchDir"), "1");
    EXPECT_EQ(starts[1].parameters.at("startTime"), std::to_string(seekTo.toTimestamp()));
    EXPECT_NE(starts[1].parameters.at("cookie"), starts[0].parameters.at("cookie"));
    loop.runSync([&] {
        // Whatever of the first stream was still on its way was dropped: the first
        // element is the new section, and every sample comes from around the new time.
        ASSERT_FALSE(sink.elements.empty());
        const auto* section = std::get_if<StreamEvent>(&sink.elements[0]);
        ASSERT_NE(section, nullptr);
        EXPECT_EQ(section->type, streamevent::NewSection);
        for (const auto& element : sink.elements) {
            const auto* got = std::get_if<MediaStreamElement>(&element);
            if (got != nullptr && got->sample) {
                // The limit lies 1 s below the seek time because backwards play goes to earlier
                // pictures. Samples of the first stream, close to kBegin, would fall under it.
                EXPECT_GE(got->sample->info.time, timeOf(kBegin + 11'000'000));
            }
        }
    });
}

TEST_F(RetrieverDeviceTest, IFramesPlayAsKeyPicturesOnly) {
    playTimeline(200);
    loop.runSync(
        [&] { retriever->startIFrames(timeOf(kBegin), dir::Forwards, Duration::seconds(1)); });
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return sink.samples() >= 3; }, kWait));
    const auto starts = device.received().controls(1);
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts[0].parameters.at("iframe"), "1");
    loop.runSync([&] {
        for (const auto& element : sink.elements) {
            const auto* got = std::get_if<MediaStreamElement>(&element);
            if (got != nullptr && got->sample && got->sample->info.trackId == 1) {
                EXPECT_TRUE(got->sample->info.clean);
            }
        }
    });
}

TEST_F(RetrieverDeviceTest, KilledConnectionReconnectsAndResumesEachKindOfStream) {
    struct Case {
        const char* what;
        std::function<void(RyxStreamRetriever&)> start;
        // Parameters the second start request must carry. Live resumes at now, the other two keep
        // their direction or their I-frame interval.
        std::map<std::string, std::string> resumed;
    };
    const Case cases[] = {
        {"live", [](RyxStreamRetriever& r) { r.startLive(); }, {{"startTime", "now"}}},
        {"recorded backwards",
         [](RyxStreamRetriever& r) { r.start(timeOf(kBegin + 8'000'000), dir::Backwards); },
         {{"searchDir", "1"}}},
        {"I-frames",
         [](RyxStreamRetriever& r) {
             r.startIFrames(timeOf(kBegin), dir::Forwards, Duration::seconds(1));
         },
         {{"iframe", "1"}, {"interval", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh device for each case, so request and connection counts start from zero and
        // starts[1] is the resumed request.
        DeviceSimulator simulator;
        StreamOptions options;
        RecordedTimeline timeline;
        timeline.begin = kBegin;
        timeline.pictures = 400;
        options.timeline = timeline;
        options.interruption = StreamOptions::Interruption::Drop;
        options.interruptAfter = 6;
        simulator.streamOnStart(media, options);
        loop.runSync([&] {
            RetrieverSettings settings;
            settings.reconnectInterval = Duration::milliseconds(100);
            auto client = std::make_shared<SocketRyxConnectClient>(
                loop.reactor(), std::make_shared<AsioSocketFactory>(loop.reactor()), samplePool,
                SocketAddress(inet::IPv4, "127.0.0.1", simulator.port()));
            retriever = std::make_shared<RyxStreamRetriever>(
                loop.reactor(), client, "camera-1", "main", Uri("rtsp://cam/main"), settings);
            sink.elements.clear();
            connectPipeline(retriever->source(), std::weak_ptr<StreamPipelineSink>(sink.sink),
                            loop.reactor());
            c.start(*retriever);
        });
        // The case starts its stream once, so a second start request can only come from the
        // retriever's own reconnect after the drop.
        ASSERT_TRUE(simulator.received().waitForControls(1, 2, kWait));
        const auto starts = simulator.received().controls(1);
        EXPECT_GE(simulator.connectionCount(), 2u);
        for (const auto& [key, value] : c.resumed) {
            // A missing parameter shows up as (absent) in the failure text instead of at()
            // throwing.
            EXPECT_EQ(starts[1].parameters.count(key) ? starts[1].parameters.at(key) : "(absent)",
                      value)
                << key;
        }
        loop.runSync([&] {
            bool lost = false;
            for (const auto& event : sink.events()) {
                lost = lost || event.error == streamerror::ConnectionLost;
            }
            EXPECT_TRUE(lost);
            // The retriever has to go before the simulator it reconnects to, which ends with this
            // loop pass.
            retriever.reset();
        });
        testing::drainLoop(loop);
    }
}

TEST_F(RetrieverDeviceTest, RefusedTokenRefusedStreamAndSilenceReachTheSink) {
    const struct {
        const char* what;
        testing::device::ControlScript::Reply reply;
        streamerror::StreamError error;
    } cases[] = {
        {"refused token", {testing::device::kNotAuthorized, {}, false}, streamerror::NotAuthorized},
        {"stream limit",
         {testing::device::kMaxStreams, {}, false},
         streamerror::StreamLimitReached},
        {"no answer", {testing::device::kOk, {}, true}, streamerror::ConnectionLost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Scripted before the start, as it answers the next request of that kind. In the silent
        // case the reply is withheld and the 500 ms response timeout produces the error.
        device.controls().scriptNext(1, c.reply);
        loop.runSync([&] {
            sink.elements.clear();
            retriever->startLive();
        });
        ASSERT_TRUE(testing::waitOnLoop(
            loop, [&] { return !sink.events().empty(); }, kWait));
        loop.runSync([&] {
            EXPECT_EQ(sink.events()[0].type, streamevent::Error);
            EXPECT_EQ(sink.events()[0].error, c.error);
        });
    }
}

TEST_F(RetrieverDeviceTest, RestartInsideTheGopCacheIsServedWithoutTheDevice) {
    device.streamOnStart(media, StreamOptions{});
    const size_t total = media->samples(MediaLayout{}).size();
    loop.runSync([&] { retriever->startLive(); });
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return sink.samples() >= total; }, kWait));
    Time restart;
    loop.runSync([&] {
        ASSERT_GT(retriever->gopCache().size(), 2u);
        restart = retriever->gopCache().at(2).sample->info.time;
        sink.elements.clear();
        retriever->start(restart, dir::Forwards);
    });
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return sink.samples() > 0; }, kWait));
    // Still the one start of the live stream, so the restart sent no request.
    EXPECT_EQ(device.received().controls(1).size(), 1u);
    loop.runSync([&] {
        // Index 1 because a new section event comes first.
        const auto* first = std::get_if<MediaStreamElement>(&sink.elements.at(1));
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(first->sample->info.clean);
        // Replay backs up to the last clean sample: with times 0, 20 and 40 ms and only the first
        // clean, a restart at 40 begins at 0.
        EXPECT_LE(first->sample->info.time, restart);
    });
}

}  // namespace
}  // namespace quorvel
