// Our controlling session behind a masquerading NAT against libnice as the
// controlled agent, with coturn as the STUN server, all in network namespaces the
// test makes.
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/pseudo_random_source.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/net/net_name_resolver.h"
#include "foundation/net/system_local_network_info.h"
#include "p2p/ice/ice_session_manager.h"
#include "p2p/stun/net_stun_agent.h"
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

TEST(IcePeer, NominatesAPairWithLibniceThroughANatAndCoturnAndKeepsTheLinkAlive) {
    TARVO_REQUIRE_AVAILABLE(std::strlen(kNicePeer) != 0, "libnice (the nice_peer program)");
    TARVO_REQUIRE_PEER("turnserver");
    const IceNatTopology topology;
    TARVO_REQUIRE_AVAILABLE(
        topology.ok(), "network namespaces with veth and nftables (root): " + topology.error());

    topology.runInClient([&] {
        ChildProcess coturn(topology.inPublic(
            {"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
             "--listening-ip=" + std::string(IceNatTopology::kPublicIp),
             "--listening-port=" + std::to_string(kStunPort), "--log-file=stdout"}));
        auto nice = std::make_unique<ChildProcess>(
            topology.inPublic({kNicePeer, IceNatTopology::kPublicIp, std::to_string(kStunPort)}));
        ASSERT_TRUE(nice->waitForOutput("gathered")) << nice->output();
        const NiceDescription remote = parseNiceOutput(nice->output());
        ASSERT_FALSE(remote.candidates.empty()) << nice->output();

        ReactorThread loop;
        std::shared_ptr<stun::NetStunAgent> agent;
        std::shared_ptr<IceSessionManager> manager;
        std::shared_ptr<NetSession> session;
        loop.runSync([&] {
            const auto& reactor = loop.reactor();
            auto random = std::make_shared<PseudoRandomSource>();
            agent = std::make_shared<stun::NetStunAgent>(reactor->timeProvider(), random);
            manager = std::make_shared<IceSessionManager>(
                reactor, std::make_shared<AsioSocketFactory>(reactor), agent,
                std::make_shared<SystemLocalNetworkInfo>(),
                std::make_shared<NetNameResolver>(reactor), random,
                std::string(IceNatTopology::kPublicIp) + ":" + std::to_string(kStunPort));
            session = std::static_pointer_cast<NetSession>(manager->createSession(true));
            session->setGatheringCompletionDelay(Duration::milliseconds(100));
            session->startGathering();
        });
        const auto inState = [&](SessionState state) {
            return [&, state] { return session->state() == static_cast<int>(state); };
        };
        ASSERT_TRUE(waitOnLoop(loop, inState(SessionState::Gathered), 10s));

        std::string ours;
        loop.runSync([&] {
            bool reflexiveThroughNat = false;
            for (const auto& c : session->localCandidates()) {
                reflexiveThroughNat = reflexiveThroughNat ||
                                      (c->type == CandidateType::ServerReflexive &&
                                       c->address.addressString() == IceNatTopology::kNatPublicIp);
            }
            EXPECT_TRUE(reflexiveThroughNat) << describe(*session);
            session->setRemoteCredentials(remote.ufrag, remote.password);
            session->setRemoteCandidates(remote.candidates);
            ours = describe(*session);
        });
        ASSERT_TRUE(nice->writeInput(ours));
        ASSERT_TRUE(nice->waitForOutput("applied")) << nice->output();
        loop.runSync([&] { session->startChecks(); });
        ASSERT_TRUE(waitOnLoop(loop, inState(SessionState::Connected), 15s)) << nice->output();
        ASSERT_TRUE(nice->waitForOutput("state ready")) << nice->output();

        EchoCounter echoes;
        loop.runSync([&] {
            session->setReceiveHandler(makeDelegate<&EchoCounter::take>(&echoes));
            session->setLiveCheckIdle(Duration::seconds(1));
        });
        constexpr uint32_t kCount = 10000;
        constexpr uint32_t kBurst = 20;
        for (uint32_t sent = 0; sent < kCount; sent += kBurst) {
            loop.runSync([&] {
                for (uint32_t i = sent; i < sent + kBurst; ++i) {
                    const std::vector<uint8_t> datagram = numbered(i);
                    session->send(datagram.data(), datagram.size());
                }
            });
            ASSERT_TRUE(
                waitOnLoop(loop, [&] { return echoes.intact + echoes.wrong == sent + kBurst; }))
                << "burst at " << sent << ": " << echoes.intact << " intact";
        }
        loop.runSync([&] { EXPECT_EQ(echoes.wrong, 0u); });

        // Idle for longer than a live check takes to fail (one idle second, the next
        // 1 s pass, 79 RTOs of 100 ms): the peer must answer them.
        EXPECT_FALSE(waitOnLoop(
            loop, [&] { return session->state() != static_cast<int>(SessionState::Connected); },
            12s));
        nice.reset();
        // One idle second, the next 1 s pass, then 79 RTOs of 100 ms.
        EXPECT_TRUE(waitOnLoop(loop, inState(SessionState::Failed), 15s));

        loop.runSync([&] {
            session.reset();
            manager.reset();
            agent.reset();
        });
        testing::drainLoop(loop);
    });
}

}  // namespace
}  // namespace quorvel::ice
