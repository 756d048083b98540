// Our SCTP sockets against a device's end that is not ours: libnice as the ICE
// agent and usrsctp over it, relaying each stream to a TCP echo on loopback.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <usrsctp.h>

#include "foundation/net/socket_error.h"
#include "p2p/ice/net_session.h"
#include "p2p/sctp/peer_to_peer_link.h"
#include "p2p/sctp/sctp_ice_session_link.h"
#include "p2p/sctp/sctp_ice_session_link_factory.h"
#include "p2p/sctp/sctp_udp_service.h"
#include "p2p/sctp/sctp_udp_socket.h"
#include "platform/net/socket_numbers.h"
#include "tests/support/loop_wait.h"
#include "tests/support/network_namespace.h"
#include "tests/support/nice_sctp_peer.h"
#include "tests/support/peer_process.h"
#include "tests/support/peer_required.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/sctp_stream_client.h"
#include "tests/support/socat_peer.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::waitOnLoop;

// The path comes from the build; an empty string means the peer program was not built, and the
// tests check for that before using it.
constexpr const char* kNicePeer = TARVO_NICE_PEER;
// Both addresses carry an empty host, since the link already names the other end and just the port
// selects a service there.
const SocketAddress kStreamAddress(inet::PointToPoint, std::string(), 8887);
const SocketAddress kPtzAddress(inet::PointToPoint, std::string(), 8886);

// Sends one buffer and reads what comes back into a small one, checking every byte.
class EchoTransfer {
public:
    // The product repeats after 256 bytes, so the i / 4099 term shifts the pattern along the
    // buffer. With seed 1, byte 3 is 40 and byte 4099 is 41, where the product and seed alone
    // would give 40 again; data displaced by 4096 bytes therefore shows up as mismatches.
    EchoTransfer(AsyncSocket& socket, size_t length, uint8_t seed)
        : socket_(socket), data_(length) {
        for (size_t i = 0; i < length; ++i) {
            data_[i] = static_cast<uint8_t>(i * 13 + seed + i / 4099);
        }
    }
    // Reading begins while the send is still under way. If it waited for the send to complete, an
    // unread echo of several megabytes could fill the buffers along the path and stall the send.
    // Call it on the loop thread, and keep the object alive until both operations have completed.
    void start() {
        const ConstBuffer all{data_.data(), data_.size()};
        socket_.send(&all, 1, makeDelegate<&EchoTransfer::onSent>(this));
        readMore();
    }
    // Takes an exact count: an early error, an early end or surplus bytes leave this false, and
    // the waiting test then runs into its time limit.
    bool finished() const { return sendDone && received == data_.size(); }

    bool sendDone = false;
    size_t sent = 0;
    int sendError = 0;
    size_t received = 0;
    int receiveError = 0;
    bool ended = false;
    size_t mismatches = 0;

private:
    void readMore() {
        const MutableBuffer into{buffer_.data(), buffer_.size()};
        socket_.receive(&into, 1, false, makeDelegate<&EchoTransfer::onReceived>(this));
    }
    void onSent(size_t bytes, int error) {
        sent = bytes;
        sendError = error;
        sendDone = true;
    }
    void onReceived(size_t bytes, int error, bool endOfStream) {
        // The second condition keeps the comparison inside data_ if more comes back than was sent;
        // the surplus still counts in received.
        for (size_t i = 0; i < bytes && received + i < data_.size(); ++i) {
            mismatches += buffer_[i] != data_[received + i];
        }
        received += bytes;
        receiveError = error;
        ended = endOfStream;
        // One receive is outstanding at a time, and the next starts after this one's bytes are
        // checked, because both use buffer_. An end, an error or a full count stops the chain.
        if (!endOfStream && error == 0 && received < data_.size()) {
            readMore();
        }
    }

    AsyncSocket& socket_;
    std::vector<uint8_t> data_;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(16 * 1024);
};

// Keeps one entry per completed connect, in order of completion, so a test can tell a refused
// connect from one still pending.
struct Connects {
    void onConnect(bool connected) { results.push_back(connected); }
    std::vector<bool> results;
};

// Counts calls instead of setting a flag, so that a second report of the same loss is seen.
struct DownCounter {
    void onDown() { ++calls; }
    int calls = 0;
};

// Joins our link to the external peer for one test. The link objects are made, used and released
// on the loop thread, while the test body waits for conditions evaluated through the loop.
class SctpNicePeerTest : public ::testing::Test {
protected:
    ~SctpNicePeerTest() override {
        // Users go before what they use: sockets, then the link, then the service. Left to the
        // member destructors, they would be released on the test's thread instead of the loop's.
        loop.runSync([this] {
            sockets.clear();
            link.reset();
            service.reset();
        });
    }

    // False (with the test skipped or failed) when a peer is missing.
    void start() {
        TARVO_REQUIRE_AVAILABLE(std::strlen(kNicePeer) != 0, "libnice (the nice_peer program)");
        TARVO_REQUIRE_PEER("socat");
        echo = testing::SocatPeer::echo();
        // The same echo port is passed twice, so both services of the device end at one TCP echo.
        device =
            std::make_unique<testing::NiceSctpPeer>(loop, kNicePeer, echo->port(), echo->port());
        ASSERT_TRUE(device->connect()) << device->output();
        // The link is built on the ICE session, so it is created after the device has connected.
        loop.runSync([this] {
            service = std::make_shared<SctpUdpService>(loop.reactor());
            link = SctpIceSessionLinkFactory(loop.reactor(), service).createLink(device->session);
        });
    }

    // Connects one socket at a time and blocks until its result is in. The fixture keeps the
    // socket, so the returned reference holds until teardown.
    AsyncSocket& connectTo(const SocketAddress& address) {
        loop.runSync([&] {
            sockets.push_back(link->createSocket(inet::PointToPoint, inet::Stream, 0));
            sockets.back()->connect(address, makeDelegate<&Connects::onConnect>(&connects));
        });
        // Each earlier call left one result, so the count reaches the number of sockets when this
        // connect completes, and the last entry belongs to it.
        const size_t expected = sockets.size();
        EXPECT_TRUE(waitOnLoop(loop, [&] { return connects.results.size() == expected; }));
        loop.runSync([&] { EXPECT_TRUE(connects.results.back()); });
        return *sockets.back();
    }

    // Declared first and so destroyed last: the device and the sockets still have a running loop
    // while they go away.
    testing::ReactorThread loop;
    std::unique_ptr<testing::SocatPeer> echo;
    std::unique_ptr<testing::NiceSctpPeer> device;
    std::shared_ptr<SctpUdpService> service;
    std::shared_ptr<PeerToPeerLink> link;
    std::vector<std::shared_ptr<AsyncSocket>> sockets;
    Connects connects;
};

TEST_F(SctpNicePeerTest, CarriesEightMebibytesEachWayOnBothPortsIntact) {
    start();
    // A skip or a fatal failure inside start() leaves just that function, so the body has to stop
    // by itself before it uses a link that is still null.
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    constexpr size_t kLength = 8 * 1024 * 1024;
    // Different seeds make the two patterns differ at equal offsets (first bytes 1 and 2), so data
    // crossing from one port to the other counts as mismatches.
    EchoTransfer streams(connectTo(kStreamAddress), kLength, 1);
    EchoTransfer ptz(connectTo(kPtzAddress), 64 * 1024, 2);
    loop.runSync([&] {
        streams.start();
        ptz.start();
    });
    EXPECT_TRUE(waitOnLoop(
        loop, [&] { return streams.finished() && ptz.finished(); }, 60s))
        << streams.received << " of " << kLength << "\n"
        << device->output();
    loop.runSync([&] {
        EXPECT_EQ(streams.sent, kLength);
        EXPECT_EQ(streams.sendError + streams.receiveError + ptz.sendError, 0);
        EXPECT_EQ(streams.mismatches + ptz.mismatches, 0u);
    });
    EXPECT_TRUE(device->waitForOutput("association on port 8886")) << device->output();
    // This looks for text that must be absent, so it comes after both transfers have finished and
    // the device has reported the second association.
    EXPECT_EQ(device->output().find("payload protocol"), std::string::npos) << device->output();
}

TEST_F(SctpNicePeerTest, SixteenStreamsOnOneAssociationEachComeBackOnTheirOwnStream) {
    start();
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    constexpr uint16_t kStreams = 16;
    constexpr size_t kPerStream = 64 * 1024;
    std::shared_ptr<SctpUdpSocket> socket;
    loop.runSync([&] {
        socket = std::static_pointer_cast<SctpIceSessionLink>(link)->createSctpSocket(
            inet::PointToPoint);
        // Stream counts are agreed while the association is set up, so they are set before
        // connect(). The library's default of 10 outgoing streams would not cover ids 0 to 15.
        sctp_initmsg init{};
        init.sinit_num_ostreams = kStreams;
        init.sinit_max_instreams = kStreams;
        socket->setSockOpt(IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
        socket->connect(kStreamAddress, makeDelegate<&Connects::onConnect>(&connects));
    });
    ASSERT_TRUE(waitOnLoop(loop, [&] { return !connects.results.empty(); }));
    testing::SctpStreamClient streams(*socket, kStreams, kPerStream);
    loop.runSync([&] {
        // A failure here leaves the lambda alone; the streams are then not started and the wait
        // below ends after its 30 s.
        ASSERT_TRUE(connects.results[0]);
        streams.start();
    });
    EXPECT_TRUE(waitOnLoop(
        loop, [&] { return streams.finished(); }, 30s))
        << device->output();
    loop.runSync([&] {
        for (uint16_t i = 0; i < kStreams; ++i) {
            const std::vector<uint8_t>& back = streams.receivedOn(i);
            ASSERT_EQ(back.size(), kPerStream) << "stream " << i;
            // Differences are summed first, giving one failure line per stream instead of up to
            // 65536.
            size_t wrong = 0;
            for (size_t offset = 0; offset < back.size(); ++offset) {
                wrong += back[offset] != testing::SctpStreamClient::byteOf(i, offset);
            }
            EXPECT_EQ(wrong, 0u) << "stream " << i;
        }
        socket.reset();
    });
    // Ids count from 0, so 15 is the last of the sixteen streams.
    EXPECT_TRUE(device->waitForOutput("stream 15 to port")) << device->output();
}

TEST_F(SctpNicePeerTest, LinkLostMidTransferCompletesTheSocketsOperationsOnce) {
    start();
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    // 256 MiB is far more than the 1 MiB awaited below, so that both the send and a receive are
    // still pending when the peer dies.
    EchoTransfer transfer(connectTo(kStreamAddress), 256 * 1024 * 1024, 3);
    DownCounter down;
    loop.runSync([&] {
        // Shortens the quiet time before the session probes its peer, so the loss is noticed
        // within the test's wait.
        std::static_pointer_cast<ice::NetSession>(device->session)
            ->setLiveCheckIdle(Duration::milliseconds(200));
        link->setLinkDownHandler(makeDelegate<&DownCounter::onDown>(&down));
        transfer.start();
    });
    ASSERT_TRUE(waitOnLoop(
        loop, [&] { return transfer.received > 1024 * 1024; }, 20s));
    device->kill();
    // Idle time, then one live check's retransmissions.
    ASSERT_TRUE(waitOnLoop(
        loop, [&] { return transfer.sendDone && transfer.ended; }, 20s));
    // Lets work already queued on the loop run, so that a repeated down report would be counted
    // before the check for exactly one.
    testing::drainLoop(loop);
    loop.runSync([&] {
        EXPECT_FALSE(link->isUp());
        EXPECT_EQ(down.calls, 1);
        // Both directions must report the loss itself: the receive ends with the link-lost error
        // and not as an orderly end of stream.
        EXPECT_EQ(transfer.sendError, static_cast<int>(sockopt::kErrorLinkLost));
        EXPECT_EQ(transfer.receiveError, static_cast<int>(sockopt::kErrorLinkLost));
        EXPECT_EQ(transfer.mismatches, 0u);
        EXPECT_THROW(link->createSocket(inet::PointToPoint, inet::Stream, 0), SocketError);
    });
}

// Loss on the path between the two hosts, made by nftables in a network
// namespace of the test's own: every UDP datagram on its loopback is dropped with
// the given chance, both ways, from before the association is set up.
TEST(SctpNicePeerLossTest, EightMebibyteEchoCompletesOnALossyPath) {
    TARVO_REQUIRE_AVAILABLE(std::strlen(kNicePeer) != 0, "libnice (the nice_peer program)");
    TARVO_REQUIRE_PEER("socat");
    TARVO_REQUIRE_PEER("nft");
    const struct {
        const char* name;
        int lossPercent;
    } cases[] = {
        {"20% loss", 20},
    };
    for (const auto& c : cases) {
        // The loop, the echo and the device are created inside the call because a new thread or
        // process takes on the network namespace of the thread that starts it. Made outside, their
        // traffic would miss the rules below.
        const bool entered = testing::runInNetworkNamespace([&] {
            SCOPED_TRACE(c.name);
            testing::ReactorThread loop;
            auto echo = testing::SocatPeer::echo();
            testing::NiceSctpPeer device(loop, kNicePeer, echo->port(), echo->port());
            // ICE connects before the rules exist, so the loss falls on the SCTP association and
            // its data and not on the ICE set-up.
            ASSERT_TRUE(device.connect()) << device.output();
            testing::runCommand("nft add table inet loss 2>&1");
            testing::runCommand(
                "nft 'add chain inet loss out { type filter hook output priority 0; }' 2>&1");
            // numgen yields 0 to 99, so "< 20" drops 20 datagrams in 100. Both ends send through
            // this output hook, so a datagram and its answer both arrive with a chance of 0.8 *
            // 0.8 = 64%. The TCP leg to the echo is not matched.
            testing::runCommand("nft 'add rule inet loss out meta l4proto udp numgen random mod 100 < " +
                                std::to_string(c.lossPercent) + " drop' 2>&1");
            std::shared_ptr<SctpUdpService> service;
            std::shared_ptr<PeerToPeerLink> link;
            std::shared_ptr<AsyncSocket> socket;
            Connects connects;
            loop.runSync([&] {
                service = std::make_shared<SctpUdpService>(loop.reactor());
                link = SctpIceSessionLinkFactory(loop.reactor(), service).createLink(device.session);
                socket = link->createSocket(inet::PointToPoint, inet::Stream, 0);
                socket->connect(kStreamAddress, makeDelegate<&Connects::onConnect>(&connects));
            });
            // A failed wait does not leave the lambda, so the release on the loop at its end still
            // happens.
            EXPECT_TRUE(waitOnLoop(loop, [&] { return !connects.results.empty(); }, 20s));
            constexpr size_t kLength = 8 * 1024 * 1024;
            EchoTransfer transfer(*socket, kLength, 4);
            bool connected = false;
            loop.runSync([&] {
                connected = !connects.results.empty() && connects.results[0];
                if (connected) {
                    transfer.start();
                }
            });
            EXPECT_TRUE(connected) << "the association was not set up";
            // Without a connection the && skips the wait, which would otherwise take the full 60
            // s. Finishing in time needs about 140 kB a second each way.
            EXPECT_TRUE(connected && waitOnLoop(
                                         loop, [&] { return transfer.finished(); }, 60s))
                << transfer.received << " of " << kLength << " echoed";
            // No fixture tears this case down, so the same release order, socket, link, service,
            // is kept here on the loop.
            loop.runSync([&] {
                EXPECT_EQ(transfer.mismatches, 0u);
                socket.reset();
                link.reset();
                service.reset();
            });
        });
        TARVO_REQUIRE_AVAILABLE(entered, "network namespaces (root)");
    }
}

}  // namespace
}  // namespace quorvel
