#include "p2p/ice/net_session.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/pseudo_random_source.h"
#include "foundation/log/logger.h"
#include "foundation/net/asio_socket_factory.h"
#include "p2p/ice/ice_session_manager.h"
#include "p2p/stun/net_stun_agent.h"
#include "tests/support/log_capture.h"
#include "tests/support/loop_wait.h"
#include "tests/support/stun_test_doubles.h"

namespace quorvel::ice {
namespace {

using namespace std::chrono_literals;
using testing::ReactorThread;
using testing::waitOnLoop;

// Presents the given addresses as the machine's adapters: loopback addresses
// marked as ordinary ones, so sessions gather host candidates on them.
class FixedNetworkInfo : public LocalNetworkInfo {
public:
    explicit FixedNetworkInfo(std::vector<std::string> ips) : ips_(std::move(ips)) {}
    void localInterfaces(std::vector<NetworkInterface>& interfaces) override {
        for (const auto& ip : ips_) {
            NetworkInterface entry;
            entry.name = "test" + std::to_string(interfaces.size());
            entry.address = SocketAddress(inet::IPv4, ip, 0);
            entry.up = true;
            interfaces.push_back(entry);
        }
    }
    NetworkInterface interfaceFor(inet::AddressType) override { return {}; }

private:
    std::vector<std::string> ips_;
};

// Answers every lookup with the same addresses, later on the reactor.
class FixedResolver : public NameResolver {
public:
    FixedResolver(std::shared_ptr<Reactor> reactor, std::vector<SocketAddress> answer)
        : reactor_(std::move(reactor)), answer_(std::move(answer)) {}
    void resolve(const AsyncHandle& owner, const StringSection&, const StringSection&,
                 const Callback& callback) override {
        reactor_->post(owner, [callback, answer = answer_] { callback(answer); });
    }

private:
    std::shared_ptr<Reactor> reactor_;
    std::vector<SocketAddress> answer_;
};

CandidateList copyOf(const CandidateList& candidates) {
    CandidateList copies;
    for (const auto& c : candidates) {
        auto copy = std::make_shared<Candidate>(c->type, c->address);
        copy->priority = c->priority;
        copy->foundation = c->foundation;
        copies.push_back(copy);
    }
    return copies;
}

// Counts and checks numbered datagrams: 4 bytes of sequence number, then the
// number's low byte repeated.
struct DatagramSink {
    void take(const void* data, size_t length) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        uint32_t sequence = 0;
        if (length < 4) {
            ++corrupt;
            return;
        }
        std::memcpy(&sequence, bytes, 4);
        for (size_t i = 4; i < length; ++i) {
            if (bytes[i] != static_cast<uint8_t>(sequence)) {
                ++corrupt;
                return;
            }
        }
        if (sequence != next) {
            ++outOfOrder;
        }
        next = sequence + 1;
        ++received;
    }
    size_t received = 0;
    size_t corrupt = 0;
    size_t outOfOrder = 0;
    uint32_t next = 0;
};

std::vector<uint8_t> numberedDatagram(uint32_t sequence, size_t size) {
    std::vector<uint8_t> bytes(size, static_cast<uint8_t>(sequence));
    std::memcpy(bytes.data(), &sequence, 4);
    return bytes;
}

class NetSessionTest : public ::testing::Test {
protected:
    NetSessionTest() {
        loop.runSync([this] {
            const auto& reactor = loop.reactor();
            factory = std::make_shared<AsioSocketFactory>(reactor);
            random = std::make_shared<PseudoRandomSource>();
            agent = std::make_shared<stun::NetStunAgent>(reactor->timeProvider(), random);
            makeManager({"127.0.0.1"}, {});
        });
    }
    ~NetSessionTest() override {
        loop.runSync([this] {
            a.reset();
            b.reset();
            manager.reset();
            agent.reset();
        });
        testing::drainLoop(loop);
    }

    void makeManager(std::vector<std::string> ips, std::vector<SocketAddress> stunServer) {
        manager = std::make_shared<IceSessionManager>(
            loop.reactor(), factory, agent, std::make_shared<FixedNetworkInfo>(std::move(ips)),
            std::make_shared<FixedResolver>(loop.reactor(), std::move(stunServer)), random,
            "stun.test");
    }

    std::shared_ptr<NetSession> make(bool controlling) {
        return std::static_pointer_cast<NetSession>(manager->createSession(controlling));
    }

    bool waitForState(const std::shared_ptr<NetSession>& session, SessionState state,
                      std::chrono::milliseconds timeout = 5s) {
        return waitOnLoop(
            loop, [&] { return session->state() == static_cast<int>(state); }, timeout);
    }

    // Gathers both, exchanges what signalling would carry and runs the checks.
    void connectPair() {
        loop.runSync([this] {
            a = make(true);
            b = make(false);
            a->startGathering();
            b->startGathering();
        });
        ASSERT_TRUE(waitForState(a, SessionState::Gathered));
        ASSERT_TRUE(waitForState(b, SessionState::Gathered));
        loop.runSync([this] {
            a->setRemoteCredentials(b->localUfrag(), b->localPassword());
            a->setRemoteCandidates(copyOf(b->localCandidates()));
            b->setRemoteCredentials(a->localUfrag(), a->localPassword());
            b->setRemoteCandidates(copyOf(a->localCandidates()));
            b->startChecks();
            a->startChecks();
        });
        ASSERT_TRUE(waitForState(a, SessionState::Connected));
        ASSERT_TRUE(waitForState(b, SessionState::Connected));
    }

    ReactorThread loop;
    std::shared_ptr<AsioSocketFactory> factory;
    std::shared_ptr<RandomSource> random;
    std::shared_ptr<stun::NetStunAgent> agent;
    std::shared_ptr<IceSessionManager> manager;
    std::shared_ptr<NetSession> a;
    std::shared_ptr<NetSession> b;
};

TEST_F(NetSessionTest, TwoSessionsNominateAPairAndCarryTenThousandDatagramsEachWay) {
    connectPair();
    DatagramSink atA, atB;
    loop.runSync([&] {
        EXPECT_EQ(a->remoteAddress(), b->localAddress());
        EXPECT_EQ(b->remoteAddress(), a->localAddress());
        a->setReceiveHandler(makeDelegate<&DatagramSink::take>(&atA));
        b->setReceiveHandler(makeDelegate<&DatagramSink::take>(&atB));
    });
    constexpr uint32_t kCount = 10000;
    constexpr uint32_t kBurst = 50;
    for (uint32_t sent = 0; sent < kCount; sent += kBurst) {
        loop.runSync([&] {
            for (uint32_t i = sent; i < sent + kBurst; ++i) {
                const auto bytes = numberedDatagram(i, 16 + i % 1200);
                a->send(bytes.data(), bytes.size());
                b->send(bytes.data(), bytes.size());
            }
        });
        ASSERT_TRUE(waitOnLoop(
            loop, [&] { return atA.received == sent + kBurst && atB.received == sent + kBurst; }))
            << "at " << sent << ": " << atA.received << " / " << atB.received;
    }
    loop.runSync([&] {
        EXPECT_EQ(atA.corrupt + atB.corrupt, 0u);
        EXPECT_EQ(atA.outOfOrder + atB.outOfOrder, 0u);
        EXPECT_EQ(a->state(), static_cast<int>(SessionState::Connected));
    });
}

TEST_F(NetSessionTest, IdleLinkStaysUpThroughLiveChecksAndGoesDownWhenThePeerVanishes) {
    connectPair();
    int stateCalls = 0;
    loop.runSync([&] {
        a->setLiveCheckIdle(Duration::milliseconds(200));
        a->setStateHandler([&] { ++stateCalls; });
    });
    // Several live checks go out in this time; each must be answered.
    EXPECT_FALSE(waitOnLoop(
        loop, [&] { return a->state() != static_cast<int>(SessionState::Connected); }, 3s));
    loop.runSync([&] { b.reset(); });
    // Idle time, then one live check's retransmissions: 79 RTOs of 100 ms.
    EXPECT_TRUE(waitForState(a, SessionState::Failed, 15s));
    loop.runSync([&] { EXPECT_EQ(stateCalls, 1); });
}

TEST_F(NetSessionTest, CredentialsTooLongForTheirAttributesAreRefusedWhenSet) {
    loop.runSync([&] {
        a = make(true);
        EXPECT_THROW(a->setRemoteCredentials("ufrag", std::string(65, 'p')), std::invalid_argument);
        EXPECT_THROW(a->setRemoteCredentials(std::string(505, 'u'), "password"),
                     std::invalid_argument);
        EXPECT_NO_THROW(a->setRemoteCredentials(std::string(504, 'u'), std::string(64, 'p')));
    });
}

TEST_F(NetSessionTest, ConstructionDrawsTieBreakerUfragAndPasswordInOrder) {
    loop.runSync([&] {
        auto counting = std::make_shared<testing::CountingRandomSource>();
        NetSession session(
            loop.reactor(), agent, factory,
            std::make_shared<FixedNetworkInfo>(std::vector<std::string>{}), nullptr,
            std::make_shared<FixedResolver>(loop.reactor(), std::vector<SocketAddress>{}), counting,
            "stun.test", true);
        EXPECT_EQ(counting->counter, 34u);
        EXPECT_EQ(session.tieBreaker(), (uint64_t{1} << 32) | 2);
        // Draws 3..10 and 11..34, each taken modulo 64 into the alphabet.
        EXPECT_EQ(session.localUfrag(), "defghijk");
        EXPECT_EQ(session.localPassword(), "lmnopqrstuvwxyzABCDEFGHI");
        EXPECT_THROW(session.startChecks(), std::logic_error);
    });
}

TEST_F(NetSessionTest, UnusableInterfaceCostsItsCandidateNotTheSession) {
    log::setLogLevel("icesession", log::Info);
    testing::LogCapture capture("icesession");
    loop.runSync([&] {
        // 192.0.2.1 is on no interface here: binding to it fails.
        makeManager({"192.0.2.1", "127.0.0.1"}, {});
        a = make(true);
        a->startGathering();
        EXPECT_THROW(a->startGathering(), std::logic_error);
    });
    ASSERT_TRUE(waitForState(a, SessionState::Gathered));
    log::resetLogLevels();
    loop.runSync([&] {
        ASSERT_EQ(a->localCandidates().size(), 1u);
        EXPECT_EQ(a->localCandidates()[0]->address.addressString(), "127.0.0.1");
        EXPECT_EQ(a->localCandidates()[0]->localPreference, 0xFFFFu);
    });
    bool logged = false;
    for (const auto& text : capture.texts()) {
        logged = logged || text.find("Cannot open a host candidate on 192.0.2.1") == 0;
    }
    EXPECT_TRUE(logged);
}

TEST_F(NetSessionTest, NoCandidatesMeansFailedChecks) {
    int stateCalls = 0;
    loop.runSync([&] {
        makeManager({}, {});
        a = make(true);
        a->setStateHandler([&] { ++stateCalls; });
        a->startGathering();
    });
    ASSERT_TRUE(waitForState(a, SessionState::Gathered));
    loop.runSync([&] {
        EXPECT_EQ(stateCalls, 1);
        a->setRemoteCredentials("abcd", "0123456789012345678901");
        a->startChecks();
        EXPECT_EQ(a->state(), static_cast<int>(SessionState::Failed));
    });
    EXPECT_TRUE(waitOnLoop(loop, [&] { return stateCalls == 2; }));
}

}  // namespace
}  // namespace quorvel::ice
