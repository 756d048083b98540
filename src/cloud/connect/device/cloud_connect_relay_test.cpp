// The cloud connect client end to end through our cloud service and relay: the
// device connection logs in, finds no peer-to-peer link (ICE unavailable or
// refused), and the stream retriever plays the simulated device's live stream over
// the relayed WebSocket, which the relay splices to the device's web side.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/retriever/ryx_stream_retriever.h"
#include "cloud/connect/cloud_ryx_connect_client.h"
#include "cloud/connection/tebo_cloud_device_connection.h"
#include "cloud/ice/dummy_ice_connect_client.h"
#include "cloud/service/cloud_error.h"
#include "foundation/base/pseudo_random_source.h"
#include "foundation/buffers/sample_pool.h"
#include "tests/support/cloud_harness.h"
#include "tests/support/cloud_live_play.h"
#include "tests/support/device/device_simulator.h"
#include "tests/support/device/device_web_server.h"
#include "tests/support/device/reference_device_media.h"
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
using testing::device::MediaLayout;
using testing::device::SimulatedMedia;
using testing::device::StreamOptions;

// Plays through the relay with a dummy ICE factory, and also drives the device connection directly
// to see the codes it reports. SetUp brings up the service, the credentials and the device's web
// side but leaves the connection null, so a test calls connectDevice() before playLive(),
// connectOnce() or type(). Playback goes through a retriever that makes clients over that
// connection, while the login and cancel tests pass a ConnectOutcome to connect() and compare its
// codes. Connection calls are made on the loop thread through runSync().
constexpr auto kWait = 20s;

// Records the codes a device connect hands its caller.
struct ConnectOutcome {
    // Keeps each code instead of the last one, so a test can compare the whole list and notice a
    // second report. The delegate holds a plain pointer to this object, which must therefore
    // outlive the connect.
    void onConnected(unsigned code) { codes.push_back(code); }
    AsyncHandle handle;
    std::vector<unsigned> codes;
};

class CloudConnectRelayTest : public ::testing::Test, protected testing::CloudHarness {
protected:
    void SetUp() override {
        TARVO_REQUIRE_PEER("python3");
        media = testing::device::referenceDeviceVideo();
        TARVO_REQUIRE_AVAILABLE(media != nullptr, testing::kReferenceMediaTool);
        ASSERT_TRUE(startService());
        setServiceCredentials(CloudServicePeer::kUser, CloudServicePeer::kPassword);
        web = std::make_unique<DeviceWebServer>(device, DeviceWebServer::Options{});
        peer->command("device-web " + web->authority());
    }
    void TearDown() override {
        // The retriever goes first because its connect lambda reads the connection; both may be
        // null if SetUp stopped early.
        thread.runSync([&] {
            retriever.reset();
            connection.reset();
        });
        testing::drainLoop(thread);
    }

    // The device connection, with ICE unavailable as without a STUN server.
    void connectDevice(bool allowIce) {
        // Replaces any earlier connection, so each round or case starts with a new one, while the
        // client and device session are shared with the ones before.
        thread.runSync([&] {
            connection = std::make_shared<TeboCloudDeviceConnection>(
                thread.reactor(), client, deviceSession,
                std::make_shared<DummyIceConnectClientFactory>(thread.reactor()), allowIce);
        });
    }
    unsigned connectOnce() {
        ConnectOutcome outcome;
        thread.runSync([&] {
            connection->connect(outcome.handle,
                                makeDelegate<&ConnectOutcome::onConnected>(&outcome));
        });
        EXPECT_TRUE(testing::waitOnLoop(
            thread, [&] { return !outcome.codes.empty(); }, kWait));
        // An empty task makes the caller wait for the loop once more before outcome, a local that
        // the delegate points to, goes out of scope.
        thread.runSync([] {});
        // After a timeout there is no code to index, so a value with all bits set is returned, and
        // the caller's comparison fails too.
        return outcome.codes.empty() ? ~0u : outcome.codes[0];
    }
    void playLive() {
        // Default options are used here, without the live loop, and the test waits for the sample
        // count of the whole clip.
        device.streamOnStart(media, StreamOptions{});
        RetrieverSettings settings;
        settings.reconnectInterval = Duration::milliseconds(100);
        settings.startResponseTimeout = Duration::seconds(3);
        // Reads the connection member at call time, so connectDevice() has to come before
        // playLive().
        const auto connect = [this] {
            return std::make_shared<CloudRyxConnectClient>(thread.reactor(), buffers, samples,
                                                           std::make_shared<PseudoRandomSource>(),
                                                           connection, true);
        };
        retriever = testing::startLiveRetriever(thread, connect, sink, settings);
    }
    cloudconn::CloudConnectionType type() { return testing::connectionTypeOf(thread, *connection); }

    std::shared_ptr<const SimulatedMedia> media;
    DeviceSimulator device;
    // Built on the device above it, so it is declared later and destroyed earlier.
    std::unique_ptr<DeviceWebServer> web;
    std::shared_ptr<SamplePool> samples = std::make_shared<SamplePool>(buffers);
    std::shared_ptr<TeboCloudDeviceConnection> connection;
    std::shared_ptr<RyxStreamRetriever> retriever;
    CountingSink sink;
};

TEST_F(CloudConnectRelayTest, WithoutIcePlaysLiveOverTheRelayedWebSocket) {
    for (const bool allowIce : {true, false}) {
        SCOPED_TRACE(allowIce ? "ICE unavailable" : "ICE refused");
        // Drops the previous round's retriever and empties the sink on the loop thread. Otherwise
        // the second round would start at the first round's total, and its wait would end at once
        // without a new sample.
        thread.runSync([&] {
            retriever.reset();
            sink.elements.clear();
        });
        connectDevice(allowIce);
        playLive();
        // The target comes from the media itself, so another reference clip needs no change here.
        const size_t total = media->samples(MediaLayout{}).size();
        ASSERT_TRUE(testing::waitOnLoop(
            thread, [&] { return sink.samples() >= total; }, kWait))
            << sink.samples() << " of " << total;
        EXPECT_EQ(type(), cloudconn::Relayed);
        EXPECT_FALSE(peer->requestsTo("/ws/ryxserver").empty());
        EXPECT_TRUE(web->log().contains("upgrade /ws/ryxserver accepted"));
        EXPECT_TRUE(peer->requestsTo("/apix/sg/sessions").empty()) << "no signalling without ICE";
    }
}

TEST_F(CloudConnectRelayTest, RefusedLoginsEndTheConnectWithTheirCodeAndNoConnection) {
    // The service's refusal reaches the relay login as a failed request; the
    // relay's own refusal of the sign-on is an authentication failure.
    const struct {
        // Each row makes one stage refuse: the first has a wrong password with sign-on status 200,
        // the second the right password with status 401. The code thus tells which stage ended the
        // connect.
        const char* what;
        const char* password;
        const char* command;
        unsigned expected;
    } cases[] = {
        {"wrong service password", "wrong", "sso-status 200", clouderror::RequestFailed},
        {"relay refuses the sign-on", CloudServicePeer::kPassword, "sso-status 401",
         clouderror::AuthFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both the sign-on status and the password are set in every round, so no case depends on
        // what the one before left behind.
        peer->command(c.command);
        setServiceCredentials(CloudServicePeer::kUser, c.password);
        clock->advance(Duration::seconds(61));  // past the device login's throttle
        connectDevice(true);
        EXPECT_EQ(connectOnce(), c.expected);
        EXPECT_EQ(type(), cloudconn::None);
    }
}

TEST_F(CloudConnectRelayTest, DisconnectCancelsAConnectWaitingForTheRelay) {
    // Holds back the login's answer so that the connect is still pending when disconnect() is
    // called. The device id is percent-encoded, as its reserved characters would otherwise change
    // the path.
    peer->command("delay /api/device/login/" + std::string("cam%2F01%3Fx%3D1") + " 3");
    connectDevice(true);
    ConnectOutcome outcome;
    thread.runSync([&] {
        connection->connect(outcome.handle, makeDelegate<&ConnectOutcome::onConnected>(&outcome));
    });
    // Makes sure the login request has reached the service, so the cancel meets a request under
    // way and not one still to be sent.
    ASSERT_TRUE(
        testing::waitUntil([&] { return !peer->requestsTo("/api/device/login/").empty(); }, kWait));
    thread.runSync([&] { connection->disconnect(); });
    // Read without a further wait: the cancel must have been reported by the time runSync()
    // returns, and exactly once.
    EXPECT_EQ(outcome.codes, std::vector<unsigned>{clouderror::Canceled});
    EXPECT_EQ(type(), cloudconn::None);
}

}  // namespace
}  // namespace quorvel
