/*
 * Exercises a real manager, STUN agent and socket factory on a reactor thread, with stubs for
 * interfaces and name lookup. The tests cover the pruning of released sessions, the moment an
 * evaluator takes effect, and the manager's role as the agent's clock. Test bodies run on another
 * thread, so they reach the manager through loop.runSync and loop waits.
 */
#include "p2p/ice/ice_session_manager.h"

#include <gtest/gtest.h>

#include "foundation/base/pseudo_random_source.h"
#include "foundation/net/asio_socket_factory.h"
#include "p2p/stun/net_stun_agent.h"
#include "tests/support/loop_wait.h"
#include "tests/support/stun_test_doubles.h"

namespace quorvel::ice {
namespace {

using namespace std::chrono_literals;

class NoInterfaces : public LocalNetworkInfo {
public:
    void localInterfaces(std::vector<NetworkInterface>&) override {}
    NetworkInterface interfaceFor(inet::AddressType) override { return {}; }
};

// Gives an empty result for every name. The reply is posted rather than made inside resolve(), so
// callers meet the asynchronous order of a real lookup; the lambda copies the callback because the
// reference may not outlive the call.
class NoAnswer : public NameResolver {
public:
    explicit NoAnswer(std::shared_ptr<Reactor> reactor) : reactor_(std::move(reactor)) {}
    void resolve(const AsyncHandle& owner, const StringSection&, const StringSection&,
                 const Callback& callback) override {
        reactor_->post(owner, [callback] { callback({}); });
    }

private:
    std::shared_ptr<Reactor> reactor_;
};

class CountingEvaluator : public CandidateEvaluator {
public:
    void evaluate(std::vector<std::shared_ptr<Candidate>>&) override { ++calls; }
    // A plain int, so read it on the reactor thread, where sessions do their work.
    int calls = 0;
};

class IceSessionManagerTest : public ::testing::Test {
protected:
    IceSessionManagerTest() {
        // Built on the loop because the objects belong to that thread and the manager's
        // constructor posts its first tick.
        loop.runSync([this] {
            const auto& reactor = loop.reactor();
            auto random = std::make_shared<PseudoRandomSource>();
            agent = std::make_shared<stun::NetStunAgent>(reactor->timeProvider(), random);
            manager = std::make_unique<IceSessionManager>(
                reactor, std::make_shared<AsioSocketFactory>(reactor), agent,
                std::make_shared<NoInterfaces>(), std::make_shared<NoAnswer>(reactor), random,
                "stun.test");
        });
    }
    ~IceSessionManagerTest() override {
        loop.runSync([this] {
            // Does nothing after the retransmission test, which has already destroyed the manager.
            manager.reset();
            agent.reset();
        });
    }

    // Declared first, so it is running before the constructor body needs it and is destroyed after
    // the agent and manager.
    testing::ReactorThread loop;
    std::shared_ptr<stun::NetStunAgent> agent;
    std::unique_ptr<IceSessionManager> manager;
};

TEST_F(IceSessionManagerTest, ReleasedSessionLeavesTheListAtTheNextTick) {
    std::shared_ptr<Session> first, second, third;
    // Creating and releasing in one task keeps a tick from running in between. The next tick sees
    // live, expired, live, which covers erasing from the middle; the later step covers two expired
    // entries in a row.
    loop.runSync([&] {
        first = manager->createSession(true);
        second = manager->createSession(true);
        third = manager->createSession(false);
        second.reset();
    });
    EXPECT_TRUE(testing::waitOnLoop(loop, [&] { return manager->sessionCount() == 2; }));
    loop.runSync([&] {
        first.reset();
        third.reset();
    });
    EXPECT_TRUE(testing::waitOnLoop(loop, [&] { return manager->sessionCount() == 0; }));
}

TEST_F(IceSessionManagerTest, EvaluatorReachesOnlySessionsMadeAfterIt) {
    auto evaluator = std::make_shared<CountingEvaluator>();
    std::shared_ptr<Session> before, after;
    loop.runSync([&] {
        before = manager->createSession(true);
        manager->setCandidateEvaluator(evaluator);
        after = manager->createSession(true);
        before->startGathering();
        after->startGathering();
    });
    // Gathering finishes asynchronously, so the count means nothing until both sessions have
    // reached Gathered.
    ASSERT_TRUE(testing::waitOnLoop(loop, [&] {
        return before->state() == static_cast<int>(SessionState::Gathered) &&
               after->state() == static_cast<int>(SessionState::Gathered);
    }));
    loop.runSync([&] {
        // One call in total: the first session was built with a null evaluator, the second with
        // this one.
        EXPECT_EQ(evaluator->calls, 1);
        before.reset();
        after.reset();
    });
}

TEST_F(IceSessionManagerTest, RetransmissionsAdvanceOnlyWhileTheManagerTicks) {
    auto clock = std::make_shared<testing::ManualSteadyClock>();
    auto socket = std::make_shared<testing::RecordingDatagramSocket>(clock, SocketAddress());
    AsyncHandle owner;
    loop.runSync([&] {
        auto request = std::make_shared<stun::Message>(
            stun::MessageClass::Request, stun::kMethodBinding, agent->newTransactionId());
        // Sent straight through the agent with no session involved, so only the manager's
        // processTimers() call can bring the repeats. Waits of 20 and 40 ms make the third copy
        // due about 60 ms in, well inside the 2 s limit.
        agent->sendRequest(owner, request, socket, SocketAddress(inet::IPv4, "192.0.2.1", 3478),
                           Duration::milliseconds(20), "", {});
    });
    // 20 ms, then 40, 80, ...: several retransmissions within a second.
    EXPECT_TRUE(testing::waitOnLoop(
        loop, [&] { return socket->sent.size() >= 3; }, 2s));
    size_t sentWhenStopped = 0;
    loop.runSync([&] {
        // Stopping and counting in the same task leaves no gap for another send. The fixture still
        // holds the agent, so only its clock is gone.
        manager.reset();
        sentWhenStopped = socket->sent.size();
    });
    EXPECT_FALSE(testing::waitOnLoop(
        loop, [&] { return socket->sent.size() > sentWhenStopped; }, 500ms));
}

}  // namespace
}  // namespace quorvel::ice
