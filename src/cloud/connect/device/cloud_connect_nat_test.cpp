// The cloud connect client end to end with the device behind a NAT: the relay's
// signalling service hands the engine's description to a device-side libnice
// agent in a namespace of its own behind a masquerading NAT, both sides learn
// their mappings from coturn, and the agent relays its SCTP streams to the
// simulated device across the NAT. Live play, PTZ and back-channel audio reach
// the device over the peer-to-peer link, or over the relayed WebSocket when the
// NAT lets no peer-to-peer traffic through.

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/backchannel/backchannel_test_doubles.h"
#include "clients/backchannel/ryx_audio_streamer.h"
#include "clients/pipeline/passthrough_transformer.h"
#include "clients/ptz/ryx_ptz_client.h"
#include "clients/retriever/ryx_stream_retriever.h"
#include "cloud/connect/cloud_ryx_connect_client.h"
#include "cloud/connection/cloud_client_factory.h"
#include "cloud/connection/tebo_cloud_device_connection.h"
#include "foundation/base/pseudo_random_source.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/log/logger.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/net/net_name_resolver.h"
#include "foundation/net/system_local_network_info.h"
#include "foundation/reactor/scoped_reactor_lock.h"
#include "tests/support/cloud_harness.h"
#include "tests/support/cloud_live_play.h"
#include "tests/support/cloud_nat_topology.h"
#include "tests/support/device/device_objects.h"
#include "tests/support/device/device_simulator.h"
#include "tests/support/device/device_web_server.h"
#include "tests/support/device/reference_device_media.h"
#include "tests/support/log_capture.h"
#include "tests/support/loop_wait.h"
#include "tests/support/peer_required.h"
#include "tests/support/reference_media.h"
#include "tests/support/retriever_doubles.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::CloudNatTopology;
using testing::CloudServicePeer;
using testing::CountingSink;
using testing::IceNatTopology;
using testing::device::Bytes;
using testing::device::DeviceSimulator;
using testing::device::DeviceWebServer;
using testing::device::SimulatedMedia;
using testing::device::StreamOptions;

constexpr const char* kNicePeer = TARVO_NICE_PEER;
// Covers gathering through coturn, a check list that fails, and the relayed start.
constexpr auto kWait = 45s;
constexpr size_t kSamplesToSee = 30;
constexpr size_t kAudioBlock = 160;
constexpr uint32_t kAudioBlocks = 25;

// Answers every question with the camera's token on a later reactor turn.
class PostingTokenRequester final : public StreamTokenRequester {
public:
    PostingTokenRequester(std::shared_ptr<Reactor> reactor, std::string token)
        : reactor_(std::move(reactor)), token_(std::move(token)) {}
    void requestStreamToken(const AsyncStub& owner, const Answer& answer) override {
        reactor_->post(handle_, [owner, answer, token = token_] {
            if (owner.canCall()) {
                answer(true, token, Duration::seconds(300));
            }
        });
    }

private:
    std::shared_ptr<Reactor> reactor_;
    std::string token_;
    AsyncHandle handle_;
};

// Audio block `number`: its own number, then a pattern of it, so a lost, doubled
// or reordered block shows.
std::string audioBlock(uint32_t number) {
    std::string bytes(kAudioBlock, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i < 4 ? (number >> (8 * i)) & 0xFF : (number * 31 + i) & 0xFF);
    }
    return bytes;
}

// The pan values of the PTZ movements the device received.
std::vector<std::string> pansReceived(const DeviceSimulator& device) {
    std::vector<std::string> pans;
    for (const auto& object : device.received().objects("ctrl")) {
        const auto control = testing::device::decodeControl(object.bytes);
        if (control && control->code == testing::device::kPtzMove) {
            const auto pan = control->parameters.find("pan");
            pans.push_back(pan == control->parameters.end() ? "" : pan->second);
        }
    }
    return pans;
}

// Base order matters: the topology puts this thread in the public namespace before
// the harness starts its reactor thread and the service.
class CloudConnectNatTest : public ::testing::Test,
                            protected CloudNatTopology,
                            protected testing::CloudHarness {
protected:
    void SetUp() override {
        TARVO_REQUIRE_PEER("python3");
        TARVO_REQUIRE_AVAILABLE(std::strlen(kNicePeer) != 0, "libnice (the nice_peer program)");
        TARVO_REQUIRE_AVAILABLE(ok(), error());
        media = testing::device::referenceDeviceVideo();
        TARVO_REQUIRE_AVAILABLE(media != nullptr, testing::kReferenceMediaTool);
        log::setLogLevel("cloudconnect", log::Debug);
        log::setLogLevel("icesession", log::Info);
        ASSERT_TRUE(startService());
        setServiceCredentials(CloudServicePeer::kUser, CloudServicePeer::kPassword);
        device = std::make_unique<DeviceSimulator>(deviceHost());
        web = std::make_unique<DeviceWebServer>(*device, DeviceWebServer::Options{});
        peer->command("device-web " + web->authority());
        peer->command(agentNetworkCommand());
        peer->command("device-agent " + std::string(kNicePeer) + " " +
                      std::to_string(device->port()) + " " + std::to_string(device->port()));
        StreamOptions endless;
        endless.liveLoop = true;
        device->streamOnStart(media, endless);
        thread.runSync([&] {
            const auto& reactor = thread.reactor();
            factory = std::make_unique<CloudClientFactory>(
                reactor, std::make_shared<AsioSocketFactory>(reactor), client, buffers,
                std::make_shared<NetNameResolver>(reactor),
                std::make_shared<SystemLocalNetworkInfo>(), std::make_shared<PseudoRandomSource>(),
                stunServer(), Uri(peer->loginUrl()));
        });
        connectDevice();
    }
    void TearDown() override {
        thread.runSync([&] {
            retriever.reset();
            ptz.reset();
            streamer.reset();
            connection.reset();
            factory.reset();
        });
        testing::drainLoop(thread);
        log::resetLogLevels();
    }

    // A new device connection, which tries ICE again.
    void connectDevice() {
        thread.runSync([&] {
            streamer.reset();
            ptz.reset();
            connection = std::make_shared<TeboCloudDeviceConnection>(
                thread.reactor(), client, deviceSession, factory->getIceConnectClientFactory(),
                true);
        });
    }
    std::shared_ptr<CloudRyxConnectClient> connectClient() {
        return std::make_shared<CloudRyxConnectClient>(thread.reactor(), buffers, samples,
                                                       std::make_shared<PseudoRandomSource>(),
                                                       connection, true);
    }
    void playLive() {
        RetrieverSettings settings;
        settings.reconnectInterval = Duration::milliseconds(200);
        settings.startResponseTimeout = Duration::seconds(5);
        retriever = testing::startLiveRetriever(
            thread, [this] { return connectClient(); }, sink, settings);
    }
    bool samplesArrive(size_t count) {
        return testing::moreSamplesArrive(thread, sink, count, kWait);
    }
    cloudconn::CloudConnectionType type() { return testing::connectionTypeOf(thread, *connection); }

    // Steers the camera once through the PTZ service; true once the device has it.
    bool ptzMoveArrives(const std::string& pan) {
        const size_t before = pansReceived(*device).size();
        thread.runSync([&] {
            auto connect = connectClient();
            connect->setServiceName(CloudRyxConnectClient::kPtzServiceName);
            ptz = std::make_unique<RyxPtzClient>(connect, "cam-1");
            ptz->setBearerToken("bearer-ptz");
            ptz->move(std::stod(pan), std::nullopt, std::nullopt);
            ptz->startConnect();
        });
        return testing::waitUntil(
            [&] {
                const auto pans = pansReceived(*device);
                return pans.size() > before && pans.back() == pan;
            },
            kWait);
    }

    // Talks to `camera` through a back channel; the audio the device kept for it,
    // once it has all of it or the wait ends. The device keeps a camera's audio
    // across back channels: each call needs a camera of its own.
    Bytes talk(const std::string& camera) {
        std::atomic<int> started{0};
        thread.runSync([&] {
            streamer = std::make_unique<RyxAudioStreamer>(
                thread.reactor(), connectClient(), std::make_shared<PassthroughTransformer>(),
                std::vector<BackchannelRequest>{
                    {camera, std::make_shared<PostingTokenRequester>(thread.reactor(), "token")}});
            streamer->setStartedCallback([&] { ++started; });
            streamer->start();
        });
        EXPECT_TRUE(testing::waitUntil([&] { return started > 0; }, kWait))
            << "the device never accepted the back channel";
        for (uint32_t n = 0; n < kAudioBlocks; ++n) {
            ScopedReactorLock lock(thread.reactor());
            MediaStreamElement element;
            element.sample = testing::audioSample(
                *samples, audioBlock(n), Time(1'000'000'000) + Duration::milliseconds(20 * n));
            if (n == 0) {
                auto metadata = std::make_shared<TrackMetadata>();
                metadata->trackInfo.mediaType = mtype::Audio;
                metadata->trackInfo.codec = mtype::G711;
                metadata->trackInfo.clockRate = 8000;
                metadata->audioInfo = media::AudioInfo{8000, 1, 8};
                element.metadata = metadata;
            }
            streamer->send(element);
        }
        auto& backchannels = device->controls().backchannels();
        backchannels.waitForAudio(camera, kAudioBlock * kAudioBlocks, kWait);
        thread.runSync([&] { streamer.reset(); });
        return backchannels.audio(camera);
    }
    static Bytes allAudio() {
        Bytes expected;
        for (uint32_t n = 0; n < kAudioBlocks; ++n) {
            const std::string block = audioBlock(n);
            expected.insert(expected.end(), block.begin(), block.end());
        }
        return expected;
    }
    // Whether the nominated pair's far end is the NAT's public side: the mapping
    // coturn showed the agent, since nothing else of the agent's is reachable.
    bool nominatedThroughTheNat() const {
        const std::string nominated = "Sending final check for nominated pair [";
        const std::string farEnd = std::string(", ") + IceNatTopology::kNatPublicIp + ":";
        for (const std::string& line : iceLog.texts()) {
            if (line.rfind(nominated, 0) == 0 && line.find(farEnd) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    testing::LogCapture connectLog{"cloudconnect"};
    testing::LogCapture iceLog{"icesession"};
    std::shared_ptr<const SimulatedMedia> media;
    std::unique_ptr<DeviceSimulator> device;
    std::unique_ptr<DeviceWebServer> web;
    std::shared_ptr<SamplePool> samples = std::make_shared<SamplePool>(buffers);
    std::unique_ptr<CloudClientFactory> factory;
    std::shared_ptr<TeboCloudDeviceConnection> connection;
    std::shared_ptr<RyxStreamRetriever> retriever;
    std::unique_ptr<RyxPtzClient> ptz;
    std::unique_ptr<RyxAudioStreamer> streamer;
    CountingSink sink;
};

TEST_F(CloudConnectNatTest, PlaysLiveOverAServerReflexivePathThroughTheNat) {
    playLive();
    ASSERT_TRUE(samplesArrive(kSamplesToSee));
    EXPECT_EQ(type(), cloudconn::PeerToPeer);
    EXPECT_TRUE(nominatedThroughTheNat()) << ::testing::PrintToString(iceLog.texts());
    EXPECT_EQ(peer->requestsTo("/apix/sg/sessions").size(), 1u);
    EXPECT_TRUE(peer->requestsTo("/ws/").empty()) << "nothing through the relay";
}

TEST_F(CloudConnectNatTest, NatThatBlocksPeerToPeerTrafficPlaysOverTheRelay) {
    blockPeerToPeer();
    playLive();
    ASSERT_TRUE(samplesArrive(kSamplesToSee));
    EXPECT_EQ(type(), cloudconn::Relayed);
    EXPECT_EQ(peer->requestsTo("/apix/sg/sessions").size(), 1u) << "ICE was tried";
    EXPECT_TRUE(web->log().contains("upgrade /ws/ryxserver accepted"));
}

TEST_F(CloudConnectNatTest, PtzAndBackChannelAudioReachTheDeviceOverBothPaths) {
    const struct {
        const char* path;
        bool blocked;
        cloudconn::CloudConnectionType type;
        const char* pan;
        const char* camera;
    } cases[] = {
        {"peer-to-peer", false, cloudconn::PeerToPeer, "0.5", "cam-p2p"},
        {"relayed", true, cloudconn::Relayed, "-0.75", "cam-relayed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.blocked) {
            blockPeerToPeer();
            peer->command("stop-agents");
            connectDevice();
        }
        ASSERT_TRUE(ptzMoveArrives(c.pan));
        EXPECT_EQ(type(), c.type);
        EXPECT_EQ(talk(c.camera), allAudio());
        EXPECT_EQ(type(), c.type);
    }
    // PTZ on its own port, the back channel on the stream port; then both relayed.
    EXPECT_TRUE(connectLog.contains("P2P connection established, connecting to port 8886"));
    EXPECT_TRUE(connectLog.contains("P2P connection established, connecting to port 8887"));
    EXPECT_TRUE(web->log().contains("upgrade /ws/ryxptz accepted"));
    EXPECT_TRUE(web->log().contains("upgrade /ws/ryxserver accepted"));
    EXPECT_TRUE(device->received().faults().empty());
}

}  // namespace
}  // namespace quorvel
