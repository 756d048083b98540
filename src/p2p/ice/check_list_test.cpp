/*
 * Checks the chain from candidates to an ordered check list: foundations and priorities first,
 * then pair priority, then how the list is built, searched and extended. Most tests build
 * candidates through one helper with hand-picked priorities, so the expected order can be worked
 * out on paper. The pruning test also reads the log, since pairs dropped during construction leave
 * no other trace.
 */
#include "p2p/ice/check_list.h"

#include <string>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "p2p/ice/candidate_priorities.h"
#include "tests/support/log_capture.h"

namespace quorvel::ice {
namespace {

// The foundation here is a readable stand-alone string of IP and type, not the hash. Ports are
// left out, so candidates that differ only by port share a foundation.
std::shared_ptr<Candidate> candidate(CandidateType type, const char* ip, int port,
                                     uint32_t priority = 0, std::shared_ptr<Candidate> base = {}) {
    // A colon occurs in IPv6 text but not in dotted IPv4, which is enough to pick the family.
    const auto family = std::string(ip).find(':') == std::string::npos ? inet::IPv4 : inet::IPv6;
    auto c = std::make_shared<Candidate>(type, SocketAddress(family, ip, port), std::move(base));
    c->priority = priority;
    c->foundation = std::string(ip) + "/" + std::to_string(static_cast<int>(type));
    return c;
}

TEST(CandidatePriorities, FoundationHashesBaseServerAndType) {
    auto host = std::make_shared<Candidate>(CandidateType::Host,
                                            SocketAddress(inet::IPv4, "192.0.2.10", 5000));
    host->stunServer = SocketAddress(inet::IPv4, "198.51.100.1", 3478);
    EXPECT_EQ(computeFoundation(*host), "u/Hw47d72fQ21A/9tCDrFC8NpNQ=");
    // Ports never enter it.
    host->address = SocketAddress(inet::IPv4, "192.0.2.10", 6000);
    EXPECT_EQ(computeFoundation(*host), "u/Hw47d72fQ21A/9tCDrFC8NpNQ=");

    // This candidate has no STUN server of its own, so its hash covers the host's IP and the
    // reflexive type only.
    Candidate reflexive(CandidateType::ServerReflexive,
                        SocketAddress(inet::IPv4, "203.0.113.4", 40000), host);
    const std::string withBase = computeFoundation(reflexive);
    // Base64 of a 20-byte digest is 28 characters.
    EXPECT_EQ(withBase.size(), 28u);
    EXPECT_NE(withBase, computeFoundation(*host));
    host.reset();  // the base gone: its own address counts
    EXPECT_NE(computeFoundation(reflexive), withBase);
}

TEST(CandidatePriorities, HostsTakeDescendingPreferencesAndReflexiveOnesTheirBase) {
    auto first = candidate(CandidateType::Host, "192.0.2.10", 5000);
    auto second = candidate(CandidateType::Host, "192.0.2.11", 5001);
    auto reflexive = candidate(CandidateType::ServerReflexive, "203.0.113.4", 40000, 0, first);
    auto orphan = candidate(CandidateType::ServerReflexive, "203.0.113.5", 40001);
    CandidateList list = {first, second, reflexive, orphan};
    assignPriorities(list);
    // (126 << 24) + (65535 << 8) + 1; the second host is one preference lower and so 256 less.
    EXPECT_EQ(first->priority, 2130706177u);
    EXPECT_EQ(second->priority, 2130705921u);
    // The first host's 65535 under type preference 100: (100 << 24) + (65535 << 8) + 1.
    EXPECT_EQ(reflexive->priority, 1694498561u);
    // With no base, its own address is looked up, matches no host and gives preference 0.
    EXPECT_EQ(orphan->priority, (100u << 24) + 1);
    EXPECT_EQ(candidatePriority(CandidateType::PeerReflexive, 0xFFFF), 1862270721u);
}

TEST(CandidatePair, PriorityFollowsTheControllingSide) {
    auto local = candidate(CandidateType::Host, "192.0.2.10", 5000, 2130706177u);
    auto remote = candidate(CandidateType::Host, "192.0.2.20", 5000, 1694498561u);
    // The remote priority is the smaller, so it fills the upper half; the doubled local one is
    // added below.
    const uint64_t base = (uint64_t{1694498561u} << 32) + 2 * uint64_t{2130706177u};
    // The extra 1 appears only when the controlling side has the greater priority, which is the
    // local side here.
    EXPECT_EQ(CandidatePair(local, remote, true).priority, base + 1);
    EXPECT_EQ(CandidatePair(local, remote, false).priority, base);
    EXPECT_EQ(CandidatePair(local, remote, true).foundation,
              local->foundation + "/" + remote->foundation);
}

TEST(CheckList, ReflexiveLocalBecomesItsBaseAndTheDuplicateIsPruned) {
    // The pairing and pruning messages are logged at Debug, so the level must be lowered before
    // the list is built.
    log::setLogLevel("icechecklist", log::Debug);
    testing::LogCapture capture("icechecklist");
    auto host = candidate(CandidateType::Host, "192.0.2.10", 5000, 2130706177u);
    auto reflexive =
        candidate(CandidateType::ServerReflexive, "198.51.100.7", 40000, 1694498561u, host);
    auto remote4 = candidate(CandidateType::Host, "192.0.2.20", 6000, 2130706177u);
    auto remote6 = candidate(CandidateType::Host, "2001:db8::20", 6000, 2130706177u);
    // Of the four combinations the two with the IPv6 remote are skipped. The other two become the
    // same pair once the reflexive local is replaced by the host.
    const CheckList list({host, reflexive}, {remote4, remote6}, true);
    log::resetLogLevels();

    ASSERT_EQ(list.size(), 1u);
    // The host's own pair sorts first on priority, so the former reflexive pair is the one pruned.
    EXPECT_EQ(list.pairs()[0]->local, host);
    EXPECT_EQ(list.pairs()[0]->state, PairState::Waiting);
    int added = 0;
    for (const auto& text : capture.texts()) {
        added += text.rfind("Adding candidate pair", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(added, 2);
    // The pruned pair is logged with the host's address because the replacement has already
    // happened.
    EXPECT_TRUE(capture.contains("Pruning duplicate pair [192.0.2.10:5000, 192.0.2.20:6000]"));
}

TEST(CheckList, ReflexiveLocalWithoutBaseIsPrunedAsInvalid) {
    auto host = candidate(CandidateType::Host, "192.0.2.10", 5000, 2130706177u);
    auto reflexive =
        candidate(CandidateType::ServerReflexive, "198.51.100.7", 40000, 1694498561u, host);
    auto remote = candidate(CandidateType::Host, "192.0.2.20", 6000, 2130706177u);
    // Drops the last strong reference; the reflexive candidate holds its base weakly and does not
    // keep it alive.
    host.reset();
    const CheckList list({reflexive}, {remote}, true);
    EXPECT_TRUE(list.empty());
    // With no pairs there is nothing left to check, so an empty list counts as done.
    EXPECT_TRUE(list.allChecksDone());
}

// Five locals and six remotes give 30 pairs. Each local priority is below each remote one, so the
// local decides the order first: the 20 kept are all six pairs of locals 4, 3 and 2, plus local 1
// with remotes 5 and 4. Local 0 loses all of its pairs.
TEST(CheckList, KeepsTheTwentyBestPairsInPriorityOrderAndWakesOnePerFoundation) {
    CandidateList local, remote;
    for (int i = 0; i < 5; ++i) {
        local.push_back(candidate(CandidateType::Host, "192.0.2.10", 5000 + i, 1000 + i));
    }
    for (int i = 0; i < 6; ++i) {
        remote.push_back(candidate(CandidateType::Host, "192.0.2.20", 6000 + i, 2000 + 10 * i));
    }
    const CheckList list(local, remote, true);
    ASSERT_EQ(list.size(), CheckList::kMaxPairs);
    for (size_t i = 1; i < list.size(); ++i) {
        EXPECT_GE(list.pairs()[i - 1]->priority, list.pairs()[i]->priority);
    }
    // The lowest-priority pairs (smallest local and remote priorities) were dropped.
    EXPECT_EQ(list.findPair(local[0], remote[0]), nullptr);
    // Every local candidate here shares one foundation, every remote one too: one
    // foundation in all, so only the head of the list waits.
    EXPECT_EQ(list.firstWaiting(), list.pairs()[0]);
    EXPECT_EQ(list.pairs()[1]->state, PairState::Frozen);
    EXPECT_EQ(list.firstFrozen(), list.pairs()[1]);
}

TEST(CheckList, LooksUpPairsAndLocalCandidatesAndInsertsAfterEqualPriority) {
    auto local = candidate(CandidateType::Host, "192.0.2.10", 5000, 100);
    auto remote = candidate(CandidateType::Host, "192.0.2.20", 6000, 100);
    auto other = candidate(CandidateType::Host, "192.0.2.21", 6000, 100);
    CheckList list({local}, {remote}, true);
    EXPECT_EQ(list.findLocalCandidate(SocketAddress(inet::IPv4, "192.0.2.10", 5000)), local);
    EXPECT_EQ(list.findLocalCandidate(SocketAddress(inet::IPv4, "192.0.2.10", 5001)), nullptr);
    EXPECT_NE(list.findPair(local, remote), nullptr);
    EXPECT_EQ(list.findPair(local, other), nullptr);

    // Both pairs have (100 << 32) + 200, so the new one must go behind the existing one.
    auto same = std::make_shared<CandidatePair>(local, other, true);
    ASSERT_EQ(same->priority, list.pairs()[0]->priority);
    list.insertByPriority(same);
    EXPECT_EQ(list.pairs()[1], same);
    // The smaller priority is still 100, so the upper half ties; the doubled 200 in the lower half
    // puts this pair in front.
    auto higher = std::make_shared<CandidatePair>(
        local, candidate(CandidateType::Host, "192.0.2.22", 6000, 200), true);
    list.insertByPriority(higher);
    EXPECT_EQ(list.pairs()[0], higher);

    // The first pair is Waiting and the inserted ones are still Frozen, so none has finished.
    EXPECT_FALSE(list.allChecksDone());
    for (const auto& pair : list.pairs()) {
        pair->state = PairState::Failed;
    }
    // A mix of Succeeded and Failed also counts as done.
    list.pairs()[0]->state = PairState::Succeeded;
    EXPECT_TRUE(list.allChecksDone());
}

TEST(CheckList, EmptySideGivesAnEmptyList) {
    auto local = candidate(CandidateType::Host, "192.0.2.10", 5000, 100);
    EXPECT_TRUE(CheckList({local}, {}, true).empty());
    EXPECT_TRUE(CheckList({}, {local}, true).empty());
}

}  // namespace
}  // namespace quorvel::ice
