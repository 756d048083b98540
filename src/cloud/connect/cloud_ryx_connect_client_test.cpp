/*
 * Tests the client against a scripted device connection whose type, link and login the test sets.
 * Calls on the client run on the reactor thread through runSync, and a connect is parked in the
 * scripted connection until answer() releases it. The path taken is then read from two recorders:
 * the addresses the link's sockets were aimed at and the requests the fake web service received.
 * Outcomes handed to the completion are collected in delivered, true for a connection and false
 * for a failure.
 */
#include "cloud/connect/cloud_ryx_connect_client.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/connection/cloud_device_connection.h"
#include "cloud/service/cloud_error.h"
#include "foundation/base/pseudo_random_source.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/net/socket_error.h"
#include "foundation/net/testing/scripted_socket.h"
#include "platform/net/socket_numbers.h"
#include "tests/support/cloud_connection_doubles.h"
#include "tests/support/fake_web_service.h"
#include "tests/support/loop_wait.h"
#include "tests/support/reactor_thread.h"

namespace quorvel {
namespace {

using testing::FakeWebService;
using testing::ReactorThread;
using testing::ScriptedLink;
using testing::ScriptedLoginSession;

// A device connection whose kind the test sets and whose connects it answers.
class ScriptedDeviceConnection : public CloudDeviceConnection {
public:
    // Holds the handler back so that the test picks the moment of the answer; the owner's stub is
    // kept with it to tell later whether the client still exists.
    void connect(const AsyncHandle& owner, const Delegate<void(unsigned)>& handler) override {
        waiting.push_back({owner.getStub(), handler});
    }
    void disconnect() override { ++disconnects; }
    cloudconn::CloudConnectionType connectionType() override { return type; }
    std::shared_ptr<WebServiceClient> deviceClient() override { return web; }
    // A link that is down is reported as none while type may still read PeerToPeer, which is the
    // state the dead-link cases need.
    std::shared_ptr<PeerToPeerLink> peerToPeerLink() override {
        return link && link->isUp() ? link : nullptr;
    }
    std::shared_ptr<CloudDeviceLoginSession> loginSession() override { return login; }
    std::string deviceId() override { return "cam-9"; }

    void answer() {
        // The list is emptied before the handlers run, so one that connects again waits for the
        // next answer(). The code is NoError even when type is None: the client has to detect that
        // failure from the type.
        for (auto& [owner, handler] : std::exchange(waiting, {})) {
            if (owner.canCall()) {
                handler(clouderror::NoError);
            }
        }
    }

    cloudconn::CloudConnectionType type = cloudconn::None;
    std::shared_ptr<ScriptedLink> link;
    std::shared_ptr<FakeWebService> web = std::make_shared<FakeWebService>("relay.example");
    std::shared_ptr<ScriptedLoginSession> login = std::make_shared<ScriptedLoginSession>("cam-9");
    std::vector<std::pair<AsyncStub, Delegate<void(unsigned)>>> waiting;
    int disconnects = 0;
};

// Sockets of the link that record the address they were aimed at.
class AimedSocket : public testing::ScriptedSocket {
public:
    AimedSocket(std::shared_ptr<Reactor> reactor, std::vector<SocketAddress>* aims)
        : ScriptedSocket(std::move(reactor)), aims_(aims) {}
    // The connect stays pending: where it was aimed is all the test looks at.
    void connect(const SocketAddress& address, const ConnectHandler&) override {
        aims_->push_back(address);
    }
    size_t getSockOpt(int, int, void* value, size_t) override {
        *static_cast<int*>(value) = 5;  // a sequenced-packet socket, as the link's are
        return sizeof(int);
    }

private:
    std::vector<SocketAddress>* aims_;
};

class AimedSocketFactory : public AsyncSocketFactory {
public:
    explicit AimedSocketFactory(std::shared_ptr<Reactor> reactor) : reactor_(std::move(reactor)) {}
    std::shared_ptr<AsyncSocket> createSocket(inet::AddressType, inet::SocketType, int) override {
        if (linkDown) {
            throw SocketError(sockopt::kErrorLinkLost, "link down");
        }
        return std::make_shared<AimedSocket>(reactor_, &aims);
    }
    // Refuses sockets as a link that went down does.
    bool linkDown = false;
    std::shared_ptr<AsyncListener> createListener(inet::AddressType, inet::SocketType,
                                                  int) override {
        return nullptr;
    }
    std::vector<SocketAddress> aims;

private:
    std::shared_ptr<Reactor> reactor_;
};

class CloudRyxConnectClientTest : public ::testing::Test {
public:
    // Public because the tests are derived classes that name it through this base in makeDelegate,
    // which C++ refuses for a protected member.
    void onConnection(const std::shared_ptr<RyxConnection>& connection) {
        delivered.push_back(connection != nullptr);
    }

protected:
    ~CloudRyxConnectClientTest() override {
        // The client belongs to the reactor thread, so it is destroyed there, before the fixture's
        // members go away.
        loop.runSync([&] { client.reset(); });
    }
    void make(bool allowRelayed) {
        loop.runSync([&] {
            client = std::make_shared<CloudRyxConnectClient>(loop.reactor(), pool, samples, random,
                                                             device, allowRelayed);
        });
    }
    void withLink() {
        device->link = std::make_shared<ScriptedLink>();
        device->link->sockets = sockets;
    }
    // Connects, has the device answer, and lets the inner client start.
    void connectDevice() {
        loop.runSync([&] {
            client->connect(makeDelegate<&CloudRyxConnectClientTest::onConnection>(this));
            device->answer();
        });
        testing::drainLoop(loop);
    }

    // Declared before the members built on its reactor, such as sockets, and so destroyed after
    // them.
    ReactorThread loop;
    std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>(4096);
    std::shared_ptr<SamplePool> samples = std::make_shared<SamplePool>(pool);
    std::shared_ptr<RandomSource> random = std::make_shared<PseudoRandomSource>();
    std::shared_ptr<ScriptedDeviceConnection> device = std::make_shared<ScriptedDeviceConnection>();
    std::shared_ptr<AimedSocketFactory> sockets =
        std::make_shared<AimedSocketFactory>(loop.reactor());
    std::shared_ptr<CloudRyxConnectClient> client;
    std::vector<bool> delivered;
};

TEST_F(CloudRyxConnectClientTest, PeerToPeerPortFollowsTheService) {
    const struct {
        const char* service;
        int port;
    } cases[] = {{"ryxptz", 8886}, {"", 8887}, {"ryxserver", 8887}, {"RYXPTZ", 8887}};
    make(true);
    device->type = cloudconn::PeerToPeer;
    withLink();
    for (const auto& c : cases) {
        // One client serves the four rounds, so the aim of the round before is cleared to leave
        // exactly one to check.
        sockets->aims.clear();
        loop.runSync([&] { client->setServiceName(c.service); });
        connectDevice();
        ASSERT_EQ(sockets->aims.size(), 1u) << c.service;
        EXPECT_EQ(sockets->aims[0].addressType(), inet::PointToPoint);
        EXPECT_EQ(sockets->aims[0].port(), c.port) << c.service;
        EXPECT_TRUE(device->web->requests.empty()) << "no WebSocket beside a link";
    }
}

// Which path each kind of connection leads to, with relaying allowed or not.
struct PathCase {
    const char* name;
    cloudconn::CloudConnectionType type;
    bool link;  // a link that has gone down is held
    bool local;
    bool allowRelayed;
    bool webSocket;
};

class CloudRyxConnectClientPathTest : public CloudRyxConnectClientTest,
                                      public ::testing::WithParamInterface<PathCase> {};

TEST_P(CloudRyxConnectClientPathTest, OpensTheWebSocketOnlyWhereTheRelayMayCarryIt) {
    const PathCase& c = GetParam();
    make(c.allowRelayed);
    device->type = c.type;
    if (c.link) {
        withLink();
        // The type stays PeerToPeer, so the client sees no link but a type other than None and
        // falls through to the relay rules.
        device->link->up = false;
    }
    // Without a login the info stays as constructed; relaying is allowed in that case, so the None
    // type has to rule the WebSocket out.
    if (c.type != cloudconn::None) {
        loop.runSync([&] { device->login->info = ScriptedLoginSession::relayInfo(c.local); });
    }
    loop.runSync([&] { client->setServiceName("ryxptz"); });
    connectDevice();
    EXPECT_TRUE(sockets->aims.empty());
    ASSERT_EQ(device->web->requests.size(), c.webSocket ? 1u : 0u);
    if (c.webSocket) {
        EXPECT_NE(device->web->requests[0]->url.find("/ws/ryxptz"), std::string::npos);
        EXPECT_TRUE(delivered.empty()) << "the WebSocket has not answered yet";
    } else {
        // The failure is posted, so the test waits for it; a single false also shows that the
        // completion ran once.
        ASSERT_TRUE(testing::waitOnLoop(loop, [&] { return !delivered.empty(); }));
        EXPECT_EQ(delivered, std::vector<bool>{false});
    }
}

// LocalSessionWhileRefused opens the WebSocket because local login info makes up for the refused
// relaying. DeadLinkRefused has no usable link, no permission and no local session, so
// makeInnerClient() returns null and an empty connection is delivered.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CloudRyxConnectClientPathTest,
    ::testing::Values(
        PathCase{"NotLoggedIn", cloudconn::None, false, false, true, false},
        PathCase{"RelayedAllowed", cloudconn::Relayed, false, false, true, true},
        PathCase{"RelayedRefused", cloudconn::Relayed, false, false, false, false},
        PathCase{"LocalSessionWhileRefused", cloudconn::Local, false, true, false, true},
        PathCase{"DeadLinkAllowed", cloudconn::PeerToPeer, true, false, true, true},
        PathCase{"DeadLinkRefused", cloudconn::PeerToPeer, true, false, false, false}),
    [](const ::testing::TestParamInfo<PathCase>& param) { return param.param.name; });

TEST_F(CloudRyxConnectClientTest, FailedDeviceConnectIsDeliveredOnALaterTurn) {
    make(true);
    // The type is left at None, so no inner client is made. The check in the lambda runs on the
    // reactor thread in the same turn as the answer: a posted delivery cannot have run yet, and an
    // immediate one would show.
    loop.runSync([&] {
        client->connect(makeDelegate<&CloudRyxConnectClientTest::onConnection>(this));
        device->answer();
        EXPECT_TRUE(delivered.empty()) << "delivered inside the device's answer";
    });
    ASSERT_TRUE(testing::waitOnLoop(loop, [&] { return !delivered.empty(); }));
    EXPECT_EQ(delivered, std::vector<bool>{false});
}

TEST_F(CloudRyxConnectClientTest, ALinkRefusingItsSocketIsAFailureOnALaterTurn) {
    make(true);
    withLink();
    device->type = cloudconn::PeerToPeer;
    sockets->linkDown = true;
    loop.runSync([&] {
        client->connect(makeDelegate<&CloudRyxConnectClientTest::onConnection>(this));
        // The socket factory throws while the inner client starts; unless the client catches that,
        // it surfaces in the device connection's answer.
        EXPECT_NO_THROW(device->answer());
        EXPECT_TRUE(delivered.empty()) << "delivered inside the device's answer";
    });
    ASSERT_TRUE(testing::waitOnLoop(loop, [&] { return !delivered.empty(); }));
    EXPECT_EQ(delivered, std::vector<bool>{false});

    // The next attempt over a link that is up again runs as usual.
    sockets->linkDown = false;
    connectDevice();
    // The refused attempt threw before a socket was made, so this one aim belongs to the new
    // connect and shows that the client can be used again after a failure.
    EXPECT_EQ(sockets->aims.size(), 1u);
}

TEST_F(CloudRyxConnectClientTest, ClientDestroyedBeforeTheDeviceAnswersDeliversNothing) {
    make(true);
    loop.runSync([&] {
        client->connect(makeDelegate<&CloudRyxConnectClientTest::onConnection>(this));
        // The queued handler still points at the client; the owner's stub refuses the call once
        // the client is gone, which keeps answer() from using a destroyed object.
        client.reset();
        device->answer();
    });
    testing::drainLoop(loop);
    EXPECT_TRUE(delivered.empty());
}

TEST_F(CloudRyxConnectClientTest, LostConnectionStartsOverOnlyWhenLoggedOut) {
    make(true);
    device->type = cloudconn::Relayed;
    // With a relayed session still up, just the inner client is dropped; with None the device
    // connection is told to disconnect as well.
    loop.runSync([&] { client->disconnect(); });
    EXPECT_EQ(device->disconnects, 0);
    device->type = cloudconn::None;
    loop.runSync([&] { client->disconnect(); });
    EXPECT_EQ(device->disconnects, 1);
}

}  // namespace
}  // namespace quorvel
