// The cloud connect client end to end over a peer-to-peer link: the relay's
// signalling service hands the engine's session description to a device-side ICE
// agent (libnice, tools/nice-peer, on loopback) whose SCTP streams reach the
// simulated device; the stream retriever plays over the link, and over the relayed
// WebSocket once the agent is gone.

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "clients/retriever/ryx_stream_retriever.h"
#include "cloud/connect/cloud_ryx_connect_client.h"
#include "cloud/connection/tebo_cloud_device_connection.h"
#include "cloud/ice/http_ice_connect_client.h"
#include "foundation/base/pseudo_random_source.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/log/logger.h"
#include "foundation/net/asio_socket_factory.h"
#include "p2p/ice/ice_session_manager.h"
#include "p2p/sctp/sctp_ice_session_link_factory.h"
#include "p2p/sctp/sctp_udp_service.h"
#include "p2p/stun/default_data_obfuscator_factory.h"
#include "p2p/stun/net_stun_agent.h"
#include "tests/support/cloud_harness.h"
#include "tests/support/cloud_live_play.h"
#include "tests/support/device/device_simulator.h"
#include "tests/support/device/device_web_server.h"
#include "tests/support/device/reference_device_media.h"
#include "tests/support/ice_session_pair.h"
#include "tests/support/log_capture.h"
#include "tests/support/loop_wait.h"
#include "tests/support/peer_required.h"
#include "tests/support/reference_media.h"
#include "tests/support/retriever_doubles.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::CloudServicePeer;
using testing::CountingSink;
using testing::device::DeviceSimulator;
using testing::device::DeviceWebServer;
using testing::device::SimulatedMedia;
using testing::device::StreamOptions;

// Runs four live-play tests over one fixture that joins the service peer, a simulated device with
// its web side, and a real ICE and SCTP stack. SetUp builds these in order and ends with a device
// connection; a test then picks the agent's behaviour with agent(), starts the retriever with
// playLive(), and waits for samples. Which path carried them is judged from the connection type
// together with the peer's request list and the captured logs. Loop objects are made and released
// on the loop thread, while the test body only waits and reads.
constexpr const char* kNicePeer = TARVO_NICE_PEER;
// Covers ICE on loopback, a failed check list, and the link's loss being noticed.
constexpr auto kWait = 45s;
// SetUp loops the media, so this count can be waited for again after a change of path, however
// short the clip is.
constexpr size_t kSamplesToSee = 30;

class CloudConnectP2pTest : public ::testing::Test, protected testing::CloudHarness {
protected:
    void SetUp() override {
        TARVO_REQUIRE_PEER("python3");
        TARVO_REQUIRE_AVAILABLE(std::strlen(kNicePeer) != 0, "libnice (the nice_peer program)");
        media = testing::device::referenceDeviceVideo();
        TARVO_REQUIRE_AVAILABLE(media != nullptr, testing::kReferenceMediaTool);
        log::setLogLevel("cloudconnect", log::Debug);
        ASSERT_TRUE(startService());
        setServiceCredentials(CloudServicePeer::kUser, CloudServicePeer::kPassword);
        web = std::make_unique<DeviceWebServer>(device, DeviceWebServer::Options{});
        peer->command("device-web " + web->authority());
        // Without the loop the stream would end after one pass, and a test that switches paths
        // midway could run out of samples to wait for.
        StreamOptions endless;
        endless.liveLoop = true;
        device.streamOnStart(media, endless);
        thread.runSync([&] {
            const auto& reactor = thread.reactor();
            auto random = std::make_shared<PseudoRandomSource>();
            sessions = std::make_shared<ice::IceSessionManager>(
                reactor, std::make_shared<AsioSocketFactory>(reactor),
                std::make_shared<stun::NetStunAgent>(reactor->timeProvider(), random),
                std::make_shared<testing::LoopbackOnlyNetworkInfo>(),
                std::make_shared<testing::NoNameServer>(reactor), random, "stun.test");
            links = std::make_shared<SctpIceSessionLinkFactory>(
                reactor, std::make_shared<SctpUdpService>(reactor));
        });
        // Needs the sessions and links made just above, since the factory takes both. A test that
        // wants another deadline calls it again before playLive().
        useChecksDeadline(HttpIceConnectClient::kDefaultChecksDeadline);
    }
    // A new device connection whose ICE attempts give the checks `deadline`.
    void useChecksDeadline(Duration deadline) {
        // The deadline is fixed when the factory is built and the connection takes its factory at
        // construction, so both are replaced together. The last argument lets the connection try
        // ICE.
        thread.runSync([&] {
            iceFactory = std::make_shared<HttpIceConnectClientFactory>(
                thread.reactor(), buffers, sessions, links,
                std::make_shared<DefaultDataObfuscatorFactory>(
                    std::make_shared<PseudoRandomSource>()),
                deadline);
            connection = std::make_shared<TeboCloudDeviceConnection>(
                thread.reactor(), client, deviceSession, iceFactory, true);
        });
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp stopped early, so these pointers may still be
        // null, which reset() accepts. Users go before what they use: the retriever's connect
        // lambda reads the connection, which holds the factory, which was given the links and
        // sessions.
        thread.runSync([&] {
            retriever.reset();
            connection.reset();
            iceFactory.reset();
            links.reset();
            sessions.reset();
        });
        // Comes after the releases and while the device, sink and other members still exist,
        // because members are destroyed only once TearDown has returned.
        testing::drainLoop(thread);
        log::resetLogLevels();
    }

    // The device's port is sent twice, and a mode is appended only when given. With port 5000 and
    // mode "gone" the command ends in "5000 5000 gone"; with no mode it ends in "5000 5000",
    // without a trailing space.
    void agent(const std::string& mode = "") {
        peer->command("device-agent " + std::string(kNicePeer) + " " +
                      std::to_string(device.port()) + " " + std::to_string(device.port()) +
                      (mode.empty() ? "" : " " + mode));
    }
    void playLive() {
        // Both times are small against the 45 s of kWait, so a failed attempt still leaves room
        // for later ones within a single wait.
        RetrieverSettings settings;
        settings.reconnectInterval = Duration::milliseconds(200);
        settings.startResponseTimeout = Duration::seconds(5);
        // Makes a new client per call over the one shared connection. It captures this and reads
        // the connection member when called, so the retriever must be gone before the fixture is.
        const auto connect = [this] {
            return std::make_shared<CloudRyxConnectClient>(thread.reactor(), buffers, samples,
                                                           std::make_shared<PseudoRandomSource>(),
                                                           connection, true);
        };
        retriever = testing::startLiveRetriever(thread, connect, sink, settings);
    }
    bool samplesArrive(size_t count) {
        return testing::moreSamplesArrive(thread, sink, count, kWait);
    }
    cloudconn::CloudConnectionType type() { return testing::connectionTypeOf(thread, *connection); }

    // Captures the category that SetUp sets to Debug.
    testing::LogCapture connectLog{"cloudconnect"};
    std::shared_ptr<const SimulatedMedia> media;
    DeviceSimulator device;
    // Declared after the device it was built on, so it is destroyed first.
    std::unique_ptr<DeviceWebServer> web;
    std::shared_ptr<SamplePool> samples = std::make_shared<SamplePool>(buffers);
    std::shared_ptr<ice::IceSessionManager> sessions;
    std::shared_ptr<PeerToPeerLinkFactory> links;
    std::shared_ptr<IceConnectClientFactory> iceFactory;
    std::shared_ptr<TeboCloudDeviceConnection> connection;
    std::shared_ptr<RyxStreamRetriever> retriever;
    CountingSink sink;
};

TEST_F(CloudConnectP2pTest, PlaysLiveOverThePeerToPeerLink) {
    agent();
    playLive();
    ASSERT_TRUE(samplesArrive(kSamplesToSee));
    EXPECT_EQ(type(), cloudconn::PeerToPeer);
    // A single signalling request shows that the first attempt gave the link, without a retry.
    EXPECT_EQ(peer->requestsTo("/apix/sg/sessions").size(), 1u);
    EXPECT_TRUE(peer->requestsTo("/ws/").empty()) << "nothing through the relay";
    EXPECT_TRUE(connectLog.contains("P2P connection established, connecting to port 8887"));
}

// The default checks deadline applies here, and the fallback has to happen within one
// samplesArrive() wait.
TEST_F(CloudConnectP2pTest, AgentGoneAfterAnsweringPlaysOverTheRelay) {
    agent("gone");
    playLive();
    ASSERT_TRUE(samplesArrive(kSamplesToSee));
    EXPECT_EQ(type(), cloudconn::Relayed);
    EXPECT_TRUE(web->log().contains("upgrade /ws/ryxserver accepted"));
}

TEST_F(CloudConnectP2pTest, SilentDeviceFallsBackToTheRelayAtTheChecksDeadline) {
    // TearDown's resetLogLevels() undoes this level, so it does not carry over into the next test.
    log::setLogLevel("icesession", log::Info);
    testing::LogCapture iceLog("icesession");
    // Without the deadline the one pair's check alone retransmits for 7.9 s.
    useChecksDeadline(Duration::seconds(1));
    agent("gone");
    playLive();
    ASSERT_TRUE(samplesArrive(kSamplesToSee));
    EXPECT_EQ(type(), cloudconn::Relayed);
    EXPECT_TRUE(iceLog.contains("Connectivity check timed out with no valid pairs"));
    EXPECT_TRUE(web->log().contains("upgrade /ws/ryxserver accepted"));
}

TEST_F(CloudConnectP2pTest, LinkLostMidStreamFallsBackToTheRelay) {
    agent();
    playLive();
    ASSERT_TRUE(samplesArrive(kSamplesToSee));
    // Proves that the stream began on the direct link; otherwise the relay checks below could pass
    // without any switch.
    ASSERT_EQ(type(), cloudconn::PeerToPeer);
    // Later agents answer and go, so the next attempt's checks fail.
    agent("gone");
    peer->command("stop-agents");
    // Waiting for the upgrade before counting keeps samples that still came over the old link from
    // meeting the count below.
    ASSERT_TRUE(testing::waitUntil(
        [&] { return web->log().contains("upgrade /ws/ryxserver accepted"); }, kWait));
    EXPECT_TRUE(samplesArrive(kSamplesToSee));
    EXPECT_EQ(type(), cloudconn::Relayed);
}

}  // namespace
}  // namespace quorvel
