// The stream retriever over the WebSocket connect client against the simulated
// device's web side: over a WebSocket, and over long-poll when the device refuses
// the upgrade; directly, behind nginx as a reverse proxy, and over https with the
// test CA. The reactor's timers run on the real clock, so the reconnect and
// response deadlines are shortened settings here.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/retriever/ryx_stream_retriever.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "tests/support/device/device_simulator.h"
#include "tests/support/device/device_web_server.h"
#include "tests/support/device/reference_device_media.h"
#include "tests/support/device/sending_order.h"
#include "tests/support/device/web_connect_client.h"
#include "tests/support/loop_wait.h"
#include "tests/support/nginx_web_proxy.h"
#include "tests/support/peer_process.h"
#include "tests/support/peer_required.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/reference_media.h"
#include "tests/support/retriever_doubles.h"
#include "tests/support/test_pki.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::CountingSink;
using testing::device::DeviceSimulator;
using testing::device::DeviceWebServer;
using testing::device::MediaLayout;
using testing::device::RecordedTimeline;
using testing::device::referenceDeviceMedia;
using testing::device::SimulatedMedia;
using testing::device::StreamOptions;
using testing::device::WebReach;

constexpr auto kWait = 20s;
// Microseconds, as timeOf takes them; recorded timelines begin here.
constexpr int64_t kBegin = 1'700'000'000'000'000;

Time timeOf(int64_t micros) {
    return Time(static_cast<uint64_t>(micros));
}

// Both transports use the same client. Long-poll is reached by having the device refuse the
// WebSocket upgrade, so the fallback itself is under test.
enum class Transport { WebSocket, LongPoll };
enum class Path { Direct, ThroughNginx, Https };

struct Route {
    // Becomes the last part of the test's name through routeName, so it must be unique within a
    // suite and hold just letters, digits or underscores.
    const char* name;
    Transport transport;
    Path path;
};

std::string routeName(const ::testing::TestParamInfo<Route>& info) {
    return info.param.name;
}

// One device with its web side, the way to it, and a retriever on the test's
// reactor that reaches it through the engine's WebSocket connect client.
class RetrieverWebTest : public ::testing::TestWithParam<Route> {
protected:
    // No retriever is built here: a test sets up its device first and then calls open, which may
    // be given a simulator of the test's own.
    void SetUp() override {
        media = referenceDeviceMedia();
        TARVO_REQUIRE_AVAILABLE(media != nullptr, testing::kReferenceMediaTool);
        if (GetParam().path == Path::ThroughNginx) {
            TARVO_REQUIRE_PEER("nginx");
        }
    }
    void TearDown() override {
        // Reset on the loop thread that uses it. A test may have dropped it already, and resetting
        // an empty pointer does nothing.
        loop.runSync([&] { retriever.reset(); });
        testing::drainLoop(loop);
    }

    // The device's web side for `device`, and the retriever that reaches it.
    void open(DeviceSimulator& simulated) {
        // Builds the chain from the device outwards: web server, optional proxy, then the client
        // aimed at whichever of the two is outermost. It can be called again, as the reconnect
        // test does for each case, and then replaces the earlier chain.
        DeviceWebServer::Options options;
        options.refuseUpgrades = GetParam().transport == Transport::LongPoll;
        WebReach reach;
        if (GetParam().path == Path::Https) {
            // Server certificate and client CA come from the same test PKI, so the client can
            // verify the https connection.
            options.tlsCertificate = testing::TestPki::shared().localhostCert();
            options.tlsKey = testing::TestPki::shared().localhostKey();
            reach.secure = true;
            reach.caFile = testing::TestPki::shared().caCert();
        }
        // Takes the old chain down from the client inwards, so that the retriever does not see its
        // proxy or server vanish and begin reconnecting.
        loop.runSync([&] { retriever.reset(); });
        proxy.reset();
        web = std::make_unique<DeviceWebServer>(simulated, options);
        reach.authority = web->authority();
        if (GetParam().path == Path::ThroughNginx) {
            proxy = testing::NginxWebProxy::start(web->authority());
            ASSERT_TRUE(proxy);
            reach.authority = proxy->authority();
        }
        loop.runSync([&] {
            RetrieverSettings settings;
            settings.reconnectInterval = Duration::milliseconds(100);
            settings.startResponseTimeout = Duration::seconds(3);
            retriever = std::make_shared<RyxStreamRetriever>(
                loop.reactor(),
                testing::device::makeWebConnectClient(loop.reactor(), samplePool, reach),
                "camera-1", "main", Uri("rtsp://cam/main"), settings);
            // Emptied in the same task that connects the new retriever, so the sink holds nothing
            // from an earlier one.
            sink.elements.clear();
            connectPipeline(retriever->source(), std::weak_ptr<StreamPipelineSink>(sink.sink),
                            loop.reactor());
        });
    }

    // The device's web side saw the transport this route is for.
    void expectTransport() {
        // Checks both that the expected transport was used and that the other was not, so an
        // unnoticed fallback to long-poll fails the WebSocket routes. Call it after streaming has
        // begun and while `web` still exists, since it reads that server's log.
        const bool longPoll = GetParam().transport == Transport::LongPoll;
        EXPECT_EQ(web->log().contains("upgrade /ws/ryxserver accepted"), !longPoll);
        EXPECT_EQ(web->log().contains("upgrade /ws/ryxserver refused"), longPoll);
        EXPECT_EQ(web->log().contains("session 1 GET"), longPoll);
        if (longPoll) {
            EXPECT_TRUE(web->log().contains("session 1 POST length 8")) << "the noop";
            EXPECT_TRUE(web->log().contains("session 1 POST chunked"));
        }
    }

    // Has to precede the start, because it sets what the device plays in answer to it.
    void playTimeline(DeviceSimulator& simulated, size_t pictures) {
        StreamOptions options;
        RecordedTimeline timeline;
        timeline.begin = kBegin;
        timeline.pictures = pictures;
        options.timeline = timeline;
        simulated.streamOnStart(media, options);
    }

    std::shared_ptr<const SimulatedMedia> media;
    DeviceSimulator device;
    testing::ReactorThread loop;
    // Serves a simulator it does not own, so it must be gone before that simulator is. The member
    // order gives this for `device`; a test with a local simulator resets it by hand.
    std::unique_ptr<DeviceWebServer> web;
    std::unique_ptr<testing::NginxWebProxy> proxy;
    std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>(1024);
    std::shared_ptr<SamplePool> samplePool = std::make_shared<SamplePool>(buffers);
    CountingSink sink;
    std::shared_ptr<RyxStreamRetriever> retriever;
};

TEST_P(RetrieverWebTest, LiveStartDeliversEverySampleInOrderAndAcknowledgesThem) {
    device.streamOnStart(media, StreamOptions{});
    const size_t total = media->samples(MediaLayout{}).size();
    open(device);
    loop.runSync([&] { retriever->startLive(); });
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return sink.samples() >= total; }, kWait))
        << sink.samples() << " of " << total;
    loop.runSync([&] {
        EXPECT_EQ(sink.samples(), total);
        // In the order the device sent them, by their place in decode order.
        testing::device::SendingOrder order(*media);
        // Positions in sending order may repeat but must not fall; both tracks share this one
        // running value.
        int64_t previous = 0;
        for (const auto& element : sink.elements) {
            const auto* got = std::get_if<MediaStreamElement>(&element);
            if (got != nullptr && got->sample) {
                const SampleInfo& info = got->sample->info;
                const int64_t sent = order.sentAt(
                    info.trackId, static_cast<int64_t>(info.time.toTimestamp()), info.frameEnd);
                EXPECT_GE(sent, previous);
                previous = sent;
            }
        }
        ASSERT_FALSE(sink.events().empty());
        EXPECT_EQ(sink.events()[0].type, streamevent::NewSection);
    });
    // Samples reach the sink before their acknowledgements reach the device, so the last number,
    // equal to the sample count, is waited for.
    EXPECT_TRUE(testing::waitUntil(
        [&] {
            const auto all = device.received().acks();
            return !all.empty() && all.back().sampleNumber == total;
        },
        kWait));
    EXPECT_TRUE(device.received().faults().empty()) << device.received().faults().front();
    expectTransport();
}

// A long stream token makes the start request too large for the long-poll
// transport, which refuses it outright: the stream fails at once with an error
// instead of staying starting for ever. Over a WebSocket it goes out and plays.
TEST_P(RetrieverWebTest, StartWithALongTokenPlaysOverWebSocketAndFailsAtOnceOverLongPoll) {
    device.streamOnStart(media, StreamOptions{});
    open(device);
    loop.runSync([&] {
        // 400 characters in the token alone push the start request over the long-poll limit.
        retriever->setTokenRequester(
            std::make_shared<testing::FixedTokenRequester>(loop.reactor(), std::string(400, 't')));
        retriever->startLive();
    });
    // Ends on an error or a sample, whichever comes first, so the wrong outcome for a route is
    // reported by the checks below and not by a 20 s timeout.
    ASSERT_TRUE(testing::waitOnLoop(
        loop,
        [&] {
            for (const StreamEvent& event : sink.events()) {
                if (event.type == streamevent::Error) {
                    return true;
                }
            }
            return sink.samples() > 0;
        },
        kWait));
    loop.runSync([&] {
        if (GetParam().transport == Transport::WebSocket) {
            EXPECT_GT(sink.samples(), 0u);
            return;
        }
        EXPECT_EQ(sink.samples(), 0u);
        ASSERT_FALSE(sink.events().empty());
        EXPECT_EQ(sink.events().back().type, streamevent::Error);
        // The refusal concerns the one request; the connection stays up.
        EXPECT_EQ(retriever->connectState(), RyxStreamRetriever::ConnectState::Connected);
    });
}

TEST_P(RetrieverWebTest, SeekBackwardsStartsANewSectionOfTheNewRequestOnly) {
    playTimeline(device, 400);
    open(device);
    loop.runSync([&] { retriever->start(timeOf(kBegin), dir::Forwards); });
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return sink.samples() >= 10; }, kWait));
    const Time seekTo = timeOf(kBegin + 12'000'000);
    loop.runSync([&] {
        // No sample can slip in between the clearing and the new start, as both run in one loop
        // task. The section event is therefore the first element.
        sink.elements.clear();
        retriever->start(seekTo, dir::Backwards);
    });
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return sink.samples() >= 10; }, kWait));
    const auto starts = device.received().controls(1);
    ASSERT_GE(starts.size(), 2u);
    EXPECT_EQ(starts[1].parameters.at("searchDir"), "1");
    EXPECT_EQ(starts[1].parameters.at("startTime"), std::to_string(seekTo.toTimestamp()));
    EXPECT_EQ(device.connectionCount(), 1u) << "the seek keeps its connection";
    loop.runSync([&] {
        ASSERT_FALSE(sink.elements.empty());
        const auto* section = std::get_if<StreamEvent>(&sink.elements[0]);
        ASSERT_NE(section, nullptr);
        EXPECT_EQ(section->type, streamevent::NewSection);
        for (const auto& element : sink.elements) {
            const auto* got = std::get_if<MediaStreamElement>(&element);
            if (got != nullptr && got->sample) {
                // Backwards play moves away from 12 s towards earlier pictures, so 1 s of room is
                // left; leftovers from the start of the timeline would still be caught.
                EXPECT_GE(got->sample->info.time, timeOf(kBegin + 11'000'000));
            }
        }
    });
}

TEST_P(RetrieverWebTest, LostSessionReconnectsAndResumesEachKindOfStream) {
    struct Case {
        const char* what;
        std::function<void(RyxStreamRetriever&)> start;
        // What the second start request must contain for the stream to count as resumed.
        std::map<std::string, std::string> resumed;
    };
    const Case cases[] = {
        {"live", [](RyxStreamRetriever& r) { r.startLive(); }, {{"startTime", "now"}}},
        {"recorded backwards",
         [](RyxStreamRetriever& r) { r.start(timeOf(kBegin + 8'000'000), dir::Backwards); },
         {{"searchDir", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // New for each case, so that the counts below and the session numbers in the log begin
        // afresh.
        DeviceSimulator simulator;
        StreamOptions options;
        RecordedTimeline timeline;
        timeline.begin = kBegin;
        timeline.pictures = 400;
        options.timeline = timeline;
        options.interruption = StreamOptions::Interruption::Drop;
        // The drop comes early in a timeline of 400 pictures, leaving plenty to resume.
        options.interruptAfter = 6;
        simulator.streamOnStart(media, options);
        open(simulator);
        loop.runSync([&] { c.start(*retriever); });
        // The case's start ran once, so the second request is the retriever's own, sent after
        // reconnecting.
        ASSERT_TRUE(simulator.received().waitForControls(1, 2, kWait));
        const auto starts = simulator.received().controls(1);
        EXPECT_GE(simulator.connectionCount(), 2u);
        for (const auto& [key, value] : c.resumed) {
            EXPECT_EQ(starts[1].parameters.count(key) ? starts[1].parameters.at(key) : "(absent)",
                      value)
                << key;
        }
        if (GetParam().transport == Transport::LongPoll) {
            // Session numbers belong to the web server that open made for this case, so session 1
            // is the dropped one and session 2 its successor.
            EXPECT_TRUE(web->log().waitFor("session 2 GET", kWait))
                << "the lost session is followed by a new one";
        }
        loop.runSync([&] {
            bool lost = false;
            for (const auto& event : sink.events()) {
                lost = lost || event.error == streamerror::ConnectionLost;
            }
            EXPECT_TRUE(lost);
            // Client first, then proxy and server, all before the local simulator they lead to
            // goes out of scope at the end of this pass.
            retriever.reset();
        });
        testing::drainLoop(loop);
        proxy.reset();
        web.reset();
    }
}

// The four tests of this fixture run for both entries, eight runs in all, with the route's name at
// the end of the test's name.
INSTANTIATE_TEST_SUITE_P(Transports, RetrieverWebTest,
                         ::testing::Values(Route{"WebSocket", Transport::WebSocket, Path::Direct},
                                           Route{"LongPoll", Transport::LongPoll, Path::Direct}),
                         routeName);

// Live start alone through the proxy and over https.
class RetrieverWebRouteTest : public RetrieverWebTest {};

TEST_P(RetrieverWebRouteTest, LiveStartDeliversEverySample) {
    device.streamOnStart(media, StreamOptions{});
    const size_t total = media->samples(MediaLayout{}).size();
    open(device);
    loop.runSync([&] { retriever->startLive(); });
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return sink.samples() >= total; }, kWait))
        << sink.samples() << " of " << total;
    expectTransport();
    if (proxy) {
        // nginx logs a request once it has ended: the upgraded one when it closes.
        loop.runSync([&] { retriever.reset(); });
        // The long-poll prefix stops before the value of the session id; the WebSocket line
        // includes status 101, nginx's record that the upgrade went through.
        const std::string expected = GetParam().transport == Transport::LongPoll
                                         ? "POST /streaming?sessid="
                                         : "GET /ws/ryxserver HTTP/1.1 101";
        EXPECT_TRUE(testing::waitUntil(
            [&] {
                for (const std::string& line : proxy->accessLog()) {
                    // rfind with position 0 can match only at the start of the line, which makes
                    // this a prefix test.
                    if (line.rfind(expected, 0) == 0) {
                        return true;
                    }
                }
                return false;
            },
            kWait))
            << "no \"" << expected << "\" went through nginx";
    }
}

// A fixture class of its own makes a separate suite, so these four routes run just the live start
// and not the four tests of the base fixture.
INSTANTIATE_TEST_SUITE_P(
    Routes, RetrieverWebRouteTest,
    ::testing::Values(Route{"WebSocketThroughNginx", Transport::WebSocket, Path::ThroughNginx},
                      Route{"LongPollThroughNginx", Transport::LongPoll, Path::ThroughNginx},
                      Route{"WebSocketOverHttps", Transport::WebSocket, Path::Https},
                      Route{"LongPollOverHttps", Transport::LongPoll, Path::Https}),
    routeName);

}  // namespace
}  // namespace quorvel
