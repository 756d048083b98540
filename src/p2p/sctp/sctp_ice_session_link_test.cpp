/*
 * Tests the link between an ICE data channel and SCTP. The fixture cases drive a fake channel by
 * hand and record what the link passes to the service; the last case runs a real association
 * between two links over a connected pair of ICE sessions. Links are made, used and destroyed
 * inside runSync, on the reactor thread, so callbacks and checks cannot race.
 */
#include "p2p/sctp/sctp_ice_session_link.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/time_provider.h"
#include "foundation/log/logger.h"
#include "foundation/net/socket_error.h"
#include "foundation/reactor/reactor.h"
#include "p2p/ice/session.h"
#include "p2p/sctp/sctp_address_registry.h"
#include "p2p/sctp/sctp_ice_session_link_factory.h"
#include "p2p/sctp/sctp_udp_service.h"
#include "platform/net/socket_numbers.h"
#include "tests/support/ice_session_pair.h"
#include "tests/support/log_capture.h"
#include "tests/support/loop_wait.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/sctp_raw_sockets.h"

namespace quorvel {
namespace {

using testing::waitOnLoop;

constexpr int kConnected = static_cast<int>(ice::SessionState::Connected);
constexpr int kFailed = static_cast<int>(ice::SessionState::Failed);

// A data channel the test drives by hand: its state, what it was given to send,
// and what it delivers.
class FakeChannel : public ice::IceDataChannel {
public:
    void setStateHandler(std::function<void()> handler) override {
        stateHandler = std::move(handler);
    }
    // A set failure is thrown on each send until it is changed, and nothing is recorded then.
    void send(const void* data, size_t length) override {
        if (failure) {
            std::rethrow_exception(failure);
        }
        const auto* bytes = static_cast<const uint8_t*>(data);
        sent.emplace_back(bytes, bytes + length);
    }
    void setReceiveHandler(const ReceiveHandler& handler) override { receiveHandler = handler; }
    int state() override { return currentState; }
    SocketAddress localAddress() override { return SocketAddress(); }
    SocketAddress remoteAddress() override { return SocketAddress(inet::IPv4, "192.0.2.7", 4567); }

    // Calls the handler directly, so a link must be attached to the channel.
    void deliver(const std::vector<uint8_t>& datagram) {
        receiveHandler(datagram.data(), datagram.size());
    }
    // Stores the state before notifying, because the link reads it back through state() inside the
    // callback. The handler is empty once the link is destroyed. Assigning currentState alone
    // imitates a session that has changed but not yet notified.
    void changeState(int state) {
        currentState = state;
        if (stateHandler) {
            stateHandler();
        }
    }

    int currentState = kConnected;
    std::function<void()> stateHandler;
    ReceiveHandler receiveHandler;
    std::vector<std::vector<uint8_t>> sent;
    std::exception_ptr failure;
};

// Records what the links hand to the library instead of passing it on.
class RecordingService : public SctpUdpService {
public:
    using SctpUdpService::SctpUdpService;
    // Stores the handle with a copy of the bytes, so one comparison checks both where a datagram
    // went and what it held.
    void input(uint32_t handle, const void* data, size_t length) override {
        const auto* bytes = static_cast<const uint8_t*>(data);
        inputs.emplace_back(handle, std::vector<uint8_t>(bytes, bytes + length));
    }
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> inputs;
};

// makeDelegate binds a member function to an object, so the count lives in an object, which must
// stay alive while the link can call it.
struct DownCounter {
    void onDown() { ++calls; }
    int calls = 0;
};

class SctpIceSessionLinkTest : public ::testing::Test {
protected:
    SctpIceSessionLinkTest() : service(std::make_shared<RecordingService>(loop.reactor())) {}
    // Lets go of the fixture's service on the reactor thread. loop is declared first and so is
    // still running here.
    ~SctpIceSessionLinkTest() override {
        loop.runSync([this] { service.reset(); });
    }

    // The link must be owned by a shared pointer, since creating a socket calls shared_from_this.
    std::shared_ptr<SctpIceSessionLink> makeLink(const std::shared_ptr<FakeChannel>& channel) {
        return std::make_shared<SctpIceSessionLink>(loop.reactor(), service, channel);
    }

    testing::ReactorThread loop;
    std::shared_ptr<RecordingService> service;
};

TEST_F(SctpIceSessionLinkTest, DatagramsOfEachSessionReachOnlyItsOwnAddress) {
    loop.runSync([&] {
        auto firstChannel = std::make_shared<FakeChannel>();
        auto secondChannel = std::make_shared<FakeChannel>();
        auto first = makeLink(firstChannel);
        auto second = makeLink(secondChannel);
        ASSERT_NE(first->handle(), second->handle());
        ASSERT_NE(first->handle(), 0u);
        EXPECT_EQ(SctpAddressRegistry::instance().find(first->handle()), first.get());

        firstChannel->deliver({1, 2});
        secondChannel->deliver({3});
        ASSERT_EQ(service->inputs.size(), 2u);
        EXPECT_EQ(service->inputs[0], std::make_pair(first->handle(), std::vector<uint8_t>{1, 2}));
        EXPECT_EQ(service->inputs[1], std::make_pair(second->handle(), std::vector<uint8_t>{3}));

        // Packets the library emits for a handle go out on that link's session.
        const uint8_t packet[] = {7, 7, 7};
        // Goes through the shared registry, the same way the library's output callback does, and
        // not straight to the link.
        EXPECT_EQ(SctpAddressRegistry::instance().output(second->handle(), packet, 3, 0, 0), 0);
        EXPECT_TRUE(firstChannel->sent.empty());
        ASSERT_EQ(secondChannel->sent.size(), 1u);
        EXPECT_EQ(secondChannel->sent[0], (std::vector<uint8_t>{7, 7, 7}));
        EXPECT_EQ(second->peerAddress(), SocketAddress(inet::IPv4, "192.0.2.7", 4567));

        // A destroyed link lets go of its slot and of the session's handlers.
        const uint32_t gone = first->handle();
        // The local pointer is the only owner, so this destroys the link; its handle was saved for
        // the lookups that follow. firstChannel keeps the channel alive, so its handlers can still
        // be inspected.
        first.reset();
        EXPECT_EQ(SctpAddressRegistry::instance().find(gone), nullptr);
        EXPECT_EQ(SctpAddressRegistry::instance().output(gone, packet, 3, 0, 0),
                  SctpAddressRegistry::kUnknownAddressError);
        EXPECT_FALSE(firstChannel->receiveHandler);
        EXPECT_FALSE(firstChannel->stateHandler);
    });
}

TEST_F(SctpIceSessionLinkTest, SendFailuresBecomeTheLibrarysErrorNumbers) {
    loop.runSync([&] {
        auto channel = std::make_shared<FakeChannel>();
        auto link = makeLink(channel);
        const uint8_t packet[] = {1};
        // A socket error keeps its own number, here 113. A runtime_error has none, so the link
        // answers with kSendFailed. The first row has no failure and expects 0.
        const struct {
            const char* what;
            std::exception_ptr failure;
            int expected;
        } cases[] = {
            {"sent", nullptr, 0},
            {"socket error", std::make_exception_ptr(SocketError(113, "send")), 113},
            {"other failure", std::make_exception_ptr(std::runtime_error("x")),
             SctpIceSessionLink::kSendFailed},
        };
        for (const auto& c : cases) {
            channel->failure = c.failure;
            EXPECT_EQ(link->output(packet, sizeof packet, 0, 0), c.expected) << c.what;
        }
    });
}

TEST_F(SctpIceSessionLinkTest, LeavingConnectedCallsTheLinkDownHandlerOnEveryNotification) {
    testing::LogCapture capture("icesessionlink");
    // The link-down message is written at Info, so the channel must let that level through for the
    // capture to see it.
    log::setLogLevel("icesessionlink", log::Info);
    loop.runSync([&] {
        auto channel = std::make_shared<FakeChannel>();
        auto link = makeLink(channel);
        const SteadyTime created = link->lastActivity();
        DownCounter counter;
        const int& downCalls = counter.calls;
        link->setLinkDownHandler(makeDelegate<&DownCounter::onDown>(&counter));

        EXPECT_TRUE(link->isUp());
        // A notification that finds the session still connected must not count as link down.
        channel->changeState(kConnected);
        EXPECT_EQ(downCalls, 0);

        // Down as soon as the session says so, before it notifies.
        channel->currentState = kFailed;
        EXPECT_FALSE(link->isUp());
        channel->changeState(kFailed);
        EXPECT_EQ(downCalls, 1);
        // The state is the same as before, but the link does not filter repeats, so the count goes
        // from 1 to 2.
        channel->changeState(kFailed);
        EXPECT_EQ(downCalls, 2);

        // With an empty handler the link skips the call, so the count stays at 2.
        link->setLinkDownHandler(Delegate<void()>());
        channel->changeState(kFailed);
        EXPECT_EQ(downCalls, 2);
        // State changes are not activity: no datagram was delivered, so the time is still the one
        // set at creation.
        EXPECT_EQ(link->lastActivity(), created);
    });
    log::resetLogLevels();
    EXPECT_TRUE(capture.contains("Link is down, notifying observers and sockets"));
}

TEST_F(SctpIceSessionLinkTest, FactoryLinksMakeSocketsAndListenersOnlyUpAndPointToPoint) {
    loop.runSync([&] {
        auto channel = std::make_shared<FakeChannel>();
        SctpIceSessionLinkFactory factory(loop.reactor(), service);
        std::shared_ptr<PeerToPeerLink> link = factory.createLink(channel);
        ASSERT_TRUE(link->isUp());
        EXPECT_NE(link->createSocket(inet::PointToPoint, inet::Stream, 0), nullptr);
        std::shared_ptr<AsyncListener> listener =
            link->createListener(inet::PointToPoint, inet::Stream, 0);
        ASSERT_NE(listener, nullptr);
        listener->bind(SocketAddress(inet::PointToPoint, std::string(), 8887));
        // Succeeds while the link is up, so the failure of the same call further down comes from
        // the link going down.
        listener->listen(1);

        // The link is still up here, so it is the family alone that gets these calls refused.
        const std::vector<std::pair<std::string, std::function<void()>>> makers = {
            {"socket", [&] { link->createSocket(inet::IPv4, inet::Stream, 0); }},
            {"listener", [&] { link->createListener(inet::IPv4, inet::Stream, 0); }},
        };
        for (const auto& [what, make] : makers) {
            EXPECT_THROW(make(), std::invalid_argument) << what;
        }
        // The link holds the listener only weakly; the test's own pointer keeps it alive to
        // receive the notification.
        channel->changeState(kFailed);
        // The listener it made is closed with the link.
        try {
            listener->listen(1);
            ADD_FAILURE() << "listen on a link that is down";
        } catch (const SocketError& error) {
            EXPECT_EQ(std::string(error.what()), "listen: Link down (116)");
        }
        // The family is right this time, so only the lost link can refuse these calls.
        const std::vector<std::pair<std::string, std::function<void()>>> downMakers = {
            {"socket", [&] { link->createSocket(inet::PointToPoint, inet::Stream, 0); }},
            {"listener", [&] { link->createListener(inet::PointToPoint, inet::Stream, 0); }},
        };
        for (const auto& [what, make] : downMakers) {
            try {
                make();
                ADD_FAILURE() << what << " made on a link that is down";
            } catch (const SocketError& error) {
                EXPECT_EQ(error.code(), sockopt::kErrorLinkLost) << what;
                // The expected text is the message given by the link followed by the error number
                // in brackets.
                EXPECT_EQ(std::string(error.what()),
                          "Can't create socket because ICE link is down (116)")
                    << what;
            }
        }
    });
}

TEST(SctpIceSessionLinkOverIceTest, CarriesAnAssociationBetweenTwoConnectedSessions) {
    constexpr uint16_t kPort = 8887;
    // Larger than a usual 1500-byte network packet, so SCTP has to split the message and join it
    // again at the server.
    const std::string toServer(3000, 's');
    const std::string toClient = "answer";
    testing::ReactorThread loop;
    testing::IceSessionPair sessions(loop);
    // The sessions must be connected before the links are made, since a link that is not up
    // refuses sockets.
    ASSERT_TRUE(sessions.connect());
    // One service feeds both links. The two ends share one process and one port number, and are
    // told apart by their handles.
    auto service = std::make_shared<SctpUdpService>(loop.reactor());
    std::shared_ptr<SctpIceSessionLink> clientLink;
    std::shared_ptr<SctpIceSessionLink> serverLink;
    struct socket* listener = nullptr;
    struct socket* client = nullptr;
    struct socket* accepted = nullptr;
    SteadyTime created;

    loop.runSync([&] {
        clientLink =
            std::make_shared<SctpIceSessionLink>(loop.reactor(), service, sessions.controlling);
        serverLink =
            std::make_shared<SctpIceSessionLink>(loop.reactor(), service, sessions.controlled);
        // Noted before any traffic, to be compared with the time after the exchange.
        created = serverLink->lastActivity();
        listener = testing::openSctpSocket(serverLink->handle(), kPort);
        // The server listens before the client connects, so the first handshake packet finds a
        // listener.
        ASSERT_EQ(usrsctp_listen(listener, 1), 0);
        client = testing::openSctpSocket(clientLink->handle(), kPort);
        // The client connects to its own link's handle, not the server's. Packets sent to that
        // address leave through clientLink's session, arrive at serverLink, and enter the library
        // there under the server's handle.
        testing::connectSctpSocket(client, clientLink->handle(), kPort);
    });
    // Polled, because handshake packets must first cross the sessions in both directions before
    // there is an association to accept.
    ASSERT_TRUE(waitOnLoop(loop, [&] {
        accepted = usrsctp_accept(listener, nullptr, nullptr);
        return accepted != nullptr;
    }));

    std::string atServer;
    std::string atClient;
    loop.runSync([&] {
        // The reads below run on the reactor thread, which also carries the packets; a blocking
        // read would stop the data it waits for.
        usrsctp_set_non_blocking(accepted, 1);
        ASSERT_EQ(usrsctp_sendv(client, toServer.data(), toServer.size(), nullptr, 0, nullptr, 0,
                                SCTP_SENDV_NOINFO, 0),
                  static_cast<ssize_t>(toServer.size()));
        ASSERT_EQ(usrsctp_sendv(accepted, toClient.data(), toClient.size(), nullptr, 0, nullptr, 0,
                                SCTP_SENDV_NOINFO, 0),
                  static_cast<ssize_t>(toClient.size()));
    });
    // The long message may take several reads, so polling goes on until both texts have reached
    // their full length.
    ASSERT_TRUE(waitOnLoop(loop, [&] {
        testing::readSctpSocket(accepted, atServer);
        testing::readSctpSocket(client, atClient);
        return atServer.size() >= toServer.size() && atClient.size() >= toClient.size();
    }));
    EXPECT_EQ(atServer, toServer);
    EXPECT_EQ(atClient, toClient);

    loop.runSync([&] {
        // The client's datagrams must have moved the server link's time on from its creation.
        EXPECT_GT(serverLink->lastActivity(), created);
        EXPECT_EQ(clientLink->peerAddress(), sessions.controlling->remoteAddress());
        // The sockets are aborted while the links they send through are still registered. Links
        // and service go after them, since usrsctp refuses to finish while sockets remain.
        for (struct socket* s : {client, accepted, listener}) {
            testing::abortSctpSocket(s);
        }
        clientLink.reset();
        serverLink.reset();
        service.reset();
    });
}

}  // namespace
}  // namespace quorvel
