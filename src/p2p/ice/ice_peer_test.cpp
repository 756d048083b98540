// Our controlling session behind a masquerading NAT against libnice as the
// controlled agent, with coturn as the STUN server, all in network namespaces the
// test makes.
#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/base/pseudo_random_source.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/net/net_name_resolver.h"
#include "foundation/net/system_local_network_info.h"
#include "p2p/ice/ice_session_manager.h"
#include "p2p/stun/net_stun_agent.h"
#include "p2p/stun/stun_message.h"
#include "tests/support/child_process.h"
#include "tests/support/ice_nat_topology.h"
#include "tests/support/loop_wait.h"
#include "tests/support/peer_process.h"
#include "tests/support/peer_required.h"

namespace quorvel::ice {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::IceNatTopology;
using testing::ReactorThread;
using testing::waitOnLoop;

constexpr const char* kNicePeer = TARVO_NICE_PEER;
constexpr int kStunPort = 3478;

struct NiceDescription {
    std::string ufrag;
    std::string password;
    CandidateList candidates;
};

NiceDescription parseNiceOutput(const std::string& output) {
    NiceDescription description;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string keyword;
        words >> keyword;
        if (keyword == "creds") {
            words >> description.ufrag >> description.password;
        } else if (keyword == "cand") {
            std::string type, ip, foundation;
            int port = 0;
            uint32_t priority = 0;
            words >> type >> ip >> port >> priority >> foundation;
            auto candidate = std::make_shared<Candidate>(
                type == "srflx" ? CandidateType::ServerReflexive : CandidateType::Host,
                SocketAddress(inet::IPv4, ip, port));
            candidate->priority = priority;
            candidate->foundation = foundation;
            description.candidates.push_back(candidate);
        }
    }
    return description;
}

std::string describe(Session& session) {
    std::ostringstream out;
    out << "creds " << session.localUfrag() << " " << session.localPassword() << "\n";
    for (const auto& c : session.localCandidates()) {
        out << "cand " << candidateTypeText(c->type) << " " << c->address.addressString() << " "
            << c->address.port() << " " << c->priority << " " << c->foundation << "\n";
    }
    out << "go\n";
    return out.str();
}

// Datagram i: its 4-byte number, then the number's low byte, 16 + i % 1000 bytes in all.
std::vector<uint8_t> numbered(uint32_t sequence) {
    std::vector<uint8_t> bytes(16 + sequence % 1000, static_cast<uint8_t>(sequence));
    std::memcpy(bytes.data(), &sequence, sizeof(sequence));
    return bytes;
}

struct EchoCounter {
    void take(const void* data, size_t length) {
        uint32_t sequence = 0;
        if (length >= sizeof(sequence)) {
            std::memcpy(&sequence, data, sizeof(sequence));
        }
        const std::vector<uint8_t> expected = numbered(sequence);
        if (length == expected.size() && std::memcmp(data, expected.data(), length) == 0) {
            ++intact;
        } else {
            ++wrong;
        }
    }
    size_t intact = 0;
    size_t wrong = 0;
};

// Our controlling session behind the NAT, libnice as the peer in public with
// coturn as both sides' STUN server. Made inside IceNatTopology::runInClient.
class NatLink {
public:
    explicit NatLink(const IceNatTopology& topology)
        : coturn_(topology.inPublic(
              {"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
               "--listening-ip=" + std::string(IceNatTopology::kPublicIp),
               "--listening-port=" + std::to_string(kStunPort), "--log-file=stdout"})),
          nice(std::make_unique<ChildProcess>(
              topology.inPublic({kNicePeer, IceNatTopology::kPublicIp, std::to_string(kStunPort)}))) {
        loop.runSync([&] {
            const auto& reactor = loop.reactor();
            auto random = std::make_shared<PseudoRandomSource>();
            agent_ = std::make_shared<stun::NetStunAgent>(reactor->timeProvider(), random);
            manager_ = std::make_shared<IceSessionManager>(
                reactor, std::make_shared<AsioSocketFactory>(reactor), agent_,
                std::make_shared<SystemLocalNetworkInfo>(),
                std::make_shared<NetNameResolver>(reactor), random,
                std::string(IceNatTopology::kPublicIp) + ":" + std::to_string(kStunPort));
            session = std::static_pointer_cast<NetSession>(manager_->createSession(true));
            session->setGatheringCompletionDelay(Duration::milliseconds(100));
        });
    }
    ~NatLink() {
        loop.runSync([&] {
            session.reset();
            manager_.reset();
            agent_.reset();
        });
        testing::drainLoop(loop);
    }

    // Gathers through coturn and trades descriptions with libnice; checks not yet.
    ::testing::AssertionResult gatherAndExchange() {
        if (!nice->waitForOutput("gathered")) {
            return ::testing::AssertionFailure() << "libnice did not gather: " << nice->output();
        }
        const NiceDescription remote = parseNiceOutput(nice->output());
        loop.runSync([&] { session->startGathering(); });
        if (!waitForState(SessionState::Gathered, 10s)) {
            return ::testing::AssertionFailure() << "we did not gather";
        }
        std::string ours;
        loop.runSync([&] {
            session->setRemoteCredentials(remote.ufrag, remote.password);
            session->setRemoteCandidates(remote.candidates);
            ours = describe(*session);
        });
        if (remote.candidates.empty() || !nice->writeInput(ours) ||
            !nice->waitForOutput("applied")) {
            return ::testing::AssertionFailure() << "libnice took no description: "
                                                 << nice->output();
        }
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult connect() {
        if (auto exchanged = gatherAndExchange(); !exchanged) {
            return exchanged;
        }
        loop.runSync([&] { session->startChecks(); });
        if (!waitForState(SessionState::Connected, 15s) || !nice->waitForOutput("state ready")) {
            return ::testing::AssertionFailure() << "not connected: " << nice->output();
        }
        return ::testing::AssertionSuccess();
    }

    bool waitForState(SessionState state, std::chrono::milliseconds timeout) {
        return waitOnLoop(
            loop, [&] { return session->state() == static_cast<int>(state); }, timeout);
    }

    // Our nominated socket as the peer sees it: the NAT's mapping of it, which
    // coturn showed us.
    SocketAddress mappedAddress() {
        SocketAddress mapped;
        loop.runSync([&] {
            for (const auto& c : session->localCandidates()) {
                if (c->type == CandidateType::ServerReflexive &&
                    c->baseAddress() == session->localAddress()) {
                    mapped = c->address;
                }
            }
        });
        return mapped;
    }

    ReactorThread loop;

private:
    ChildProcess coturn_;

public:
    std::unique_ptr<ChildProcess> nice;
    std::shared_ptr<NetSession> session;

private:
    std::shared_ptr<stun::NetStunAgent> agent_;
    std::shared_ptr<IceSessionManager> manager_;
};

// Someone who is not our peer: a thread (in the namespace `enter` puts it in)
// that sends `to`, from `from`, a STUN Binding request every `interval` until it
// goes, alternately unsigned and signed with a password we never gave out.
class JunkStunSender {
public:
    JunkStunSender(std::function<void()> enter, SocketAddress from, SocketAddress to,
                   std::chrono::milliseconds interval)
        : thread_([this, enter = std::move(enter), from, to, interval] {
              enter();
              run(from, to, interval);
          }) {}
    ~JunkStunSender() {
        stop_ = true;
        thread_.join();
    }
    int sent() const { return sent_; }

private:
    void run(const SocketAddress& from, const SocketAddress& to,
             std::chrono::milliseconds interval) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (fd < 0 || ::bind(fd, from.sockAddr(), static_cast<socklen_t>(from.length())) != 0) {
            ADD_FAILURE() << "the stranger cannot bind " << from;
        }
        for (uint32_t n = 0; !stop_ && n < 100000; ++n) {
            uint8_t id[stun::TransactionId::kSize] = {0x6a, 0x75, 0x6e, 0x6b};
            std::memcpy(id + 4, &n, sizeof n);
            stun::Message junk(stun::MessageClass::Request, stun::kMethodBinding,
                               stun::TransactionId(id, sizeof id));
            if (n % 2 == 1) {
                junk.addUsernameAndIntegrity("stranger:unknown", "a-password-nobody-gave-us");
            }
            junk.addFingerprint();
            ::sendto(fd, junk.data(), junk.size(), 0, to.sockAddr(),
                     static_cast<socklen_t>(to.length()));
            ++sent_;
            std::this_thread::sleep_for(interval);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

TEST(IcePeer, NominatesAPairWithLibniceThroughANatAndCoturnAndKeepsTheLinkAlive) {
    TARVO_REQUIRE_AVAILABLE(std::strlen(kNicePeer) != 0, "libnice (the nice_peer program)");
    TARVO_REQUIRE_PEER("turnserver");
    const IceNatTopology topology;
    TARVO_REQUIRE_AVAILABLE(
        topology.ok(), "network namespaces with veth and nftables (root): " + topology.error());

    topology.runInClient([&] {
        NatLink link(topology);
        ASSERT_TRUE(link.gatherAndExchange());
        link.loop.runSync([&] {
            bool reflexiveThroughNat = false;
            for (const auto& c : link.session->localCandidates()) {
                reflexiveThroughNat = reflexiveThroughNat ||
                                      (c->type == CandidateType::ServerReflexive &&
                                       c->address.addressString() == IceNatTopology::kNatPublicIp);
            }
            EXPECT_TRUE(reflexiveThroughNat) << describe(*link.session);
            link.session->startChecks();
        });
        ASSERT_TRUE(link.waitForState(SessionState::Connected, 15s)) << link.nice->output();
        ASSERT_TRUE(link.nice->waitForOutput("state ready")) << link.nice->output();

        EchoCounter echoes;
        link.loop.runSync([&] {
            link.session->setReceiveHandler(makeDelegate<&EchoCounter::take>(&echoes));
            link.session->setLiveCheckIdle(Duration::seconds(1));
        });
        constexpr uint32_t kCount = 10000;
        constexpr uint32_t kBurst = 20;
        for (uint32_t sent = 0; sent < kCount; sent += kBurst) {
            link.loop.runSync([&] {
                for (uint32_t i = sent; i < sent + kBurst; ++i) {
                    const std::vector<uint8_t> datagram = numbered(i);
                    link.session->send(datagram.data(), datagram.size());
                }
            });
            ASSERT_TRUE(waitOnLoop(link.loop,
                                   [&] { return echoes.intact + echoes.wrong == sent + kBurst; }))
                << "burst at " << sent << ": " << echoes.intact << " intact";
        }
        link.loop.runSync([&] { EXPECT_EQ(echoes.wrong, 0u); });

        // Idle for longer than a live check takes to fail (one idle second, the next
        // 1 s pass, 79 RTOs of 100 ms): the peer must answer them.
        EXPECT_FALSE(link.waitForState(SessionState::Failed, 12s));
        link.nice.reset();
        // One idle second, the next 1 s pass, then 79 RTOs of 100 ms.
        EXPECT_TRUE(link.waitForState(SessionState::Failed, 15s));
    });
}

// What a link behind a NAT must survive, or notice within the live-check bound.
TEST(IcePeer, LinkBehindTheNatHoldsOrGoesDownUnderFaults) {
    TARVO_REQUIRE_AVAILABLE(std::strlen(kNicePeer) != 0, "libnice (the nice_peer program)");
    TARVO_REQUIRE_PEER("turnserver");
    TARVO_REQUIRE_PEER("conntrack");
    enum class Fault { JunkAfterPeerGone, NatRebinds, FloodDuringChecks };
    const struct {
        const char* name;
        Fault fault;
        SessionState expected;
    } cases[] = {
        // One junk request every half second, from the peer's old address (which the
        // NAT lets through), after the peer has gone.
        {"junk STUN from a stranger after the peer is gone", Fault::JunkAfterPeerGone,
         SessionState::Failed},
        // Our mapping moves: our checks still get answers, the peer's data goes to
        // the old mapping.
        {"the masquerade moved and conntrack flushed", Fault::NatRebinds, SessionState::Failed},
        // A request every 2 ms from a stranger on our network, from before the checks.
        {"a STUN flood during checks", Fault::FloodDuringChecks, SessionState::Connected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const IceNatTopology topology;
        TARVO_REQUIRE_AVAILABLE(
            topology.ok(), "network namespaces with veth and nftables (root): " + topology.error());
        topology.runInClient([&] {
            // Traces belong to their thread.
            SCOPED_TRACE(c.name);
            NatLink link(topology);
            std::unique_ptr<JunkStunSender> stranger;
            if (c.fault == Fault::FloodDuringChecks) {
                ASSERT_TRUE(link.gatherAndExchange());
                SocketAddress host;
                link.loop.runSync([&] { host = link.session->localCandidates()[0]->address; });
                stranger = std::make_unique<JunkStunSender>(
                    [] {}, SocketAddress(inet::IPv4, IceNatTopology::kClientIp, 0), host, 2ms);
                link.loop.runSync([&] { link.session->startChecks(); });
                EXPECT_TRUE(link.waitForState(SessionState::Connected, 15s))
                    << link.nice->output();
                EXPECT_TRUE(link.nice->waitForOutput("state ready")) << link.nice->output();
                return;
            }
            ASSERT_TRUE(link.connect());
            link.loop.runSync([&] { link.session->setLiveCheckIdle(Duration::seconds(1)); });
            if (c.fault == Fault::JunkAfterPeerGone) {
                SocketAddress peer;
                link.loop.runSync([&] { peer = link.session->remoteAddress(); });
                const SocketAddress mapped = link.mappedAddress();
                ASSERT_TRUE(mapped.isValid());
                link.nice.reset();
                stranger = std::make_unique<JunkStunSender>([&] { topology.enterPublic(); }, peer,
                                                            mapped, 500ms);
            } else {
                // Above the ephemeral ports: a NAT keeps a source port that lies in
                // its range, so a range our socket's port may fall in can leave the
                // mapping where it was.
                topology.moveUdpMappings(61000, 61999);
            }
            // One idle second, the next 1 s pass, then a live check's 79 RTOs of 100 ms.
            EXPECT_TRUE(link.waitForState(c.expected, 15s));
            if (stranger) {
                EXPECT_GT(stranger->sent(), 10);
            }
        });
    }
}

}  // namespace
}  // namespace quorvel::ice
