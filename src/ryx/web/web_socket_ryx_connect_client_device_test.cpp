// The WebSocket connect client against the simulated device's web side: an
// accepted upgrade, and the fall-back to channels of one long-poll session when
// the device refuses it, down to the device's own connections.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "ryx/connection/socket_ryx_connection.h"
#include "ryx/web/generic_ryx_connection.h"
#include "tests/support/device/device_simulator.h"
#include "tests/support/device/device_web_server.h"
#include "tests/support/device/web_connect_client.h"
#include "tests/support/loop_wait.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::device::DeviceSimulator;
using testing::device::DeviceWebServer;

constexpr auto kWait = 10s;
// A request the device answers UnknownCommand: enough to see a round trip.
constexpr uint32_t kProbeCode = 4242;

// Counts the responses and errors of one connection.
class Probe : public RyxHandler {
public:
    // These callbacks are required by the interface but play no part in the tests, so they do
    // nothing; handleSample() reports every sample as taken.
    void setUnblockCallback(const Delegate<void()>&) override {}
    bool handleSample(MediaSamplePtr) override { return true; }
    void handleSampleAck(const ryx::SampleAck&) override {}
    void handleAudioInfoHeader(const ryx::TrackAudioInfo&) override {}
    void handleVideoInfoHeader(const ryx::TrackVideoInfo&) override {}
    void handleTrackHeader(const ryx::TrackDescription&) override {}
    void handleSectionHeader(const ryx::SectionHeader&) override {}
    void handleControlMessage(const ryx::ControlMessage& message) override {
        // Both the code and the kind must match, so other control messages from the device cannot
        // disturb the exact counts the tests compare.
        responses += message.code == kProbeCode && message.kind == 1 ? 1 : 0;
    }
    int responses = 0;
    int errors = 0;
};

// Each successful connect() adds a connection and a probe at the same index, and probe() and
// answered() take that index. The pairing holds until a test erases a connection, after which the
// later connections move down while the probes stay.
class WebSocketRyxConnectClientDeviceTest : public ::testing::Test {
protected:
    ~WebSocketRyxConnectClientDeviceTest() override {
        // Released on the loop, as the transport underneath expects.
        loop.runSync([&] {
            latest.reset();
            connections.clear();
            client.reset();
        });
        // Lets work that the releases posted run while the web server and the device still exist;
        // the members are destroyed only after this body.
        testing::drainLoop(loop);
    }

    void open(bool refuseUpgrades) {
        DeviceWebServer::Options options;
        options.refuseUpgrades = refuseUpgrades;
        // The server comes first because the client is built from its authority.
        web = std::make_unique<DeviceWebServer>(device, options);
        loop.runSync([&] {
            client = testing::device::makeWebConnectClient(loop.reactor(), samples,
                                                           {web->authority(), false, ""});
        });
    }
    // One more connection, with its own probe, or empty.
    std::shared_ptr<RyxConnection> connect() {
        std::shared_ptr<RyxConnection> got;
        bool done = false;
        loop.runSync([&] {
            client->connect(makeDelegate<&WebSocketRyxConnectClientDeviceTest::onConnected>(this));
        });
        // connectedCount grows with every completion, while connections grows only with usable
        // results. With two connections held, this waits for the third completion. The sum works
        // only if each earlier attempt succeeded and nothing was erased since.
        EXPECT_TRUE(testing::waitOnLoop(
            loop, [&] { return connectedCount == connections.size() + 1 || done; }, kWait));
        loop.runSync([&] {
            got = latest;
            if (got) {
                // Held through a pointer because the connection's handler and error callback keep
                // the probe's address, which must survive growth of the vector.
                probes.push_back(std::make_unique<Probe>());
                Probe* probe = probes.back().get();
                got->setHandler(probe);
                got->setErrorHandler([probe] { ++probe->errors; });
                connections.push_back(got);
            }
            done = true;
        });
        return got;
    }
    // Counts empty results too, so a failed attempt ends the wait in connect() instead of running
    // into its time limit.
    void onConnected(const std::shared_ptr<RyxConnection>& connection) {
        latest = connection;
        ++connectedCount;
    }
    void probe(size_t index) {
        loop.runSync([&] {
            ryx::ControlMessage request;
            request.code = kProbeCode;
            // Derived from the index, so connection 0 sends 1 and connection 1 sends 2.
            request.sequence = static_cast<uint32_t>(index + 1);
            connections.at(index)->handleControlMessage(request);
        });
    }
    // Tests for exactly one response, so it suits only the first request on a connection; a later
    // one needs its own wait with a higher count.
    bool answered(size_t index) {
        return testing::waitOnLoop(
            loop, [&] { return probes.at(index)->responses == 1; }, kWait);
    }

    DeviceSimulator device;
    std::unique_ptr<DeviceWebServer> web;
    testing::ReactorThread loop;
    std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>(1024);
    std::shared_ptr<SamplePool> samples = std::make_shared<SamplePool>(buffers);
    std::shared_ptr<RyxConnectClient> client;
    std::shared_ptr<RyxConnection> latest;
    size_t connectedCount = 0;
    std::vector<std::shared_ptr<RyxConnection>> connections;
    // Destroyed before the connections that point at them, which is why the destructor body clears
    // the connections first.
    std::vector<std::unique_ptr<Probe>> probes;
};

TEST_F(WebSocketRyxConnectClientDeviceTest, AcceptedUpgradeGivesASocketConnectionAndNoSession) {
    open(false);
    const auto connection = connect();
    ASSERT_TRUE(connection);
    EXPECT_TRUE(std::dynamic_pointer_cast<SocketRyxConnection>(connection));
    // The request has to reach the device and its answer has to come back, so both directions of
    // the socket are exercised.
    probe(0);
    EXPECT_TRUE(answered(0));
    EXPECT_TRUE(device.received().waitForControls(kProbeCode, 1, kWait));
    // Comparing the whole log, not searching it, also proves that no long-poll session was opened.
    EXPECT_EQ(web->log().lines(), std::vector<std::string>{"upgrade /ws/ryxserver accepted"});
}

TEST_F(WebSocketRyxConnectClientDeviceTest,
       RefusedUpgradesShareOneSessionAndAClosedChannelEndsItsDeviceConnection) {
    open(true);
    auto first = connect();
    const auto second = connect();
    ASSERT_TRUE(first && second);
    loop.runSync([&] {
        const auto one = std::dynamic_pointer_cast<GenericRyxConnection>(first);
        const auto two = std::dynamic_pointer_cast<GenericRyxConnection>(second);
        ASSERT_TRUE(one && two);
        // Channel numbers are handed out from 1 within the session, and the log line checked below
        // names the channel by this number.
        EXPECT_EQ(one->channel(), 1);
        EXPECT_EQ(two->channel(), 2);
    });
    probe(0);
    probe(1);
    EXPECT_TRUE(answered(0));
    EXPECT_TRUE(answered(1));
    EXPECT_EQ(device.connectionCount(), 2u) << "one device connection per channel";
    EXPECT_FALSE(web->log().contains("session 2 opened")) << "the second attempt shares";

    // Dropping a channel's connection closes that channel on the device's side.
    const auto firstOnDevice = device.waitForConnection(0, kWait);
    ASSERT_TRUE(firstOnDevice);
    // The fixture's vector and the local variable both hold the first connection, and both must
    // let go before its channel closes. The fixture's latest already points at the second one.
    loop.runSync([&] {
        first.reset();
        connections.erase(connections.begin());
    });
    EXPECT_TRUE(web->log().waitFor("session 1 close 1", kWait));
    EXPECT_TRUE(firstOnDevice->waitClosed(kWait));
    // After the erase, index 0 is the second connection, whose handler is still probes[1]. That
    // probe had one response already, so the wait below is for two.
    probe(0);
    EXPECT_TRUE(testing::waitOnLoop(
        loop, [&] { return probes.at(1)->responses == 2; }, kWait))
        << "the other channel still works";
}

TEST_F(WebSocketRyxConnectClientDeviceTest, DeviceDroppingOneChannelFailsEveryChannelOnce) {
    open(true);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(connect());
    probe(0);
    probe(1);
    ASSERT_TRUE(answered(0) && answered(1));
    // Index 1 is the second connection on the device. Closing only this one must still produce an
    // error on both channels, because they share the session.
    const auto onDevice = device.waitForConnection(1, kWait);
    ASSERT_TRUE(onDevice);
    onDevice->close();
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return probes[0]->errors == 1 && probes[1]->errors == 1; }, kWait));
    // A duplicate error would arrive after the wait above has succeeded; draining gives it the
    // chance to show before the counts are compared again.
    testing::drainLoop(loop);
    loop.runSync([&] {
        EXPECT_EQ(probes[0]->errors, 1);
        EXPECT_EQ(probes[1]->errors, 1);
        EXPECT_FALSE(connections[0]->isConnected());
    });
    // The next attempt opens a new session.
    ASSERT_TRUE(connect());
    // Sharing lasts only as long as the session, so the same client must open number 2 here and
    // not reuse the lost one.
    EXPECT_TRUE(web->log().contains("session 2 GET"));
}

}  // namespace
}  // namespace quorvel
