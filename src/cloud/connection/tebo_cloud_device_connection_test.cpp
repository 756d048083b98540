/*
 * Drives the connection through its login and ICE stages with scripted doubles, so each test
 * decides when and how a stage ends. Callers record the codes they receive, and comparing the
 * whole list shows both the right answer and that it came only once. The fixture enters the
 * connection through runSync, because it belongs to the reactor thread, while waits and checks run
 * on the test thread. Several tests put a number of steps into one runSync call to fix what
 * happens within a single reactor turn, before anything posted can run.
 */
#include "cloud/connection/tebo_cloud_device_connection.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/service/cloud_error.h"
#include "foundation/reactor/reactor.h"
#include "tests/support/cloud_connection_doubles.h"
#include "tests/support/loop_wait.h"
#include "tests/support/reactor_thread.h"

namespace quorvel {
namespace {

using testing::ReactorThread;
using testing::ScriptedIceFactory;
using testing::ScriptedLink;
using testing::ScriptedLoginSession;

// One caller of connect: its handle and every code it was given; a throwing one
// throws from its handler as a caller whose own start fails would.
struct Caller {
    void onConnected(unsigned code) {
        // Recorded before the throw, so a throwing caller's answers can be counted like the
        // others.
        codes.push_back(code);
        if (throws) {
            throw std::runtime_error("caller failed");
        }
    }
    Delegate<void(unsigned)> handler() { return makeDelegate<&Caller::onConnected>(this); }
    AsyncHandle handle;
    std::vector<unsigned> codes;
    bool throws = false;
};

// ICE attempts that post their outcome at once under their own handle, as a real
// client that has its answer does; the factory does not keep them.
class PostingIceClient : public IceConnectClient {
public:
    explicit PostingIceClient(std::shared_ptr<Reactor> reactor) : reactor_(std::move(reactor)) {}
    void connect(const Completion& completion) override {
        // The post hangs on the client's own handle, so the outcome arrives only if something
        // keeps the client alive until that turn. The completion is copied into the post because
        // the reference may not last that long.
        reactor_->post(handle_, [completion] { completion(clouderror::RequestFailed, nullptr); });
    }

private:
    std::shared_ptr<Reactor> reactor_;
    AsyncHandle handle_;
};

// Counts the clients but holds none, so the connection's attempt has the only lasting reference
// and decides how long each client lives.
class PostingIceFactory : public IceConnectClientFactory {
public:
    explicit PostingIceFactory(std::shared_ptr<Reactor> reactor) : reactor_(std::move(reactor)) {}
    std::shared_ptr<IceConnectClient> create(std::shared_ptr<WebServiceClient>) override {
        ++created;
        return std::make_shared<PostingIceClient>(reactor_);
    }
    int created = 0;

private:
    std::shared_ptr<Reactor> reactor_;
};

class TeboCloudDeviceConnectionTest : public ::testing::Test {
protected:
    void make(bool allowIce) {
        loop.runSync([&] {
            // No HTTP client is needed: the login and ICE doubles answer by script, and the tests
            // send no device request.
            connection = std::make_shared<TeboCloudDeviceConnection>(loop.reactor(), nullptr, login,
                                                                     ice, allowIce);
        });
    }
    ~TeboCloudDeviceConnectionTest() override {
        // The connection must go on the reactor thread while the loop still runs. For a test that
        // has already released it, the reset does nothing.
        loop.runSync([&] { connection.reset(); });
    }
    void connect(Caller& caller) {
        loop.runSync([&] { connection->connect(caller.handle, caller.handler()); });
    }
    void loginAnswers(unsigned code, bool local = false) {
        loop.runSync([&] {
            // Info goes only with NoError, which is the promise a login session makes to its
            // callers.
            login->finish(code, code == clouderror::NoError ? ScriptedLoginSession::relayInfo(local)
                                                            : nullptr);
        });
    }
    void iceAnswers(unsigned code, std::shared_ptr<PeerToPeerLink> given) {
        loop.runSync([&] { ice->finish(code, std::move(given)); });
    }
    bool answered(const Caller& caller, size_t count = 1) {
        // Waits for at least this many answers; a surplus one is caught by the tests that compare
        // the whole list.
        return testing::waitOnLoop(loop, [&] { return caller.codes.size() >= count; });
    }
    cloudconn::CloudConnectionType type() {
        cloudconn::CloudConnectionType read = cloudconn::None;
        loop.runSync([&] { read = connection->connectionType(); });
        return read;
    }
    std::shared_ptr<PeerToPeerLink> heldLink() {
        std::shared_ptr<PeerToPeerLink> read;
        loop.runSync([&] { read = connection->peerToPeerLink(); });
        return read;
    }

    ReactorThread loop;
    std::shared_ptr<ScriptedLoginSession> login = std::make_shared<ScriptedLoginSession>("cam-1");
    std::shared_ptr<ScriptedIceFactory> ice = std::make_shared<ScriptedIceFactory>();
    std::shared_ptr<ScriptedLink> link = std::make_shared<ScriptedLink>();
    std::shared_ptr<TeboCloudDeviceConnection> connection;
};

TEST_F(TeboCloudDeviceConnectionTest, CallersArrivingTogetherShareOneLoginAndOneIceAttempt) {
    make(true);
    Caller first, second;
    connect(first);
    connect(second);
    EXPECT_EQ(login->logins, 1);
    loginAnswers(clouderror::NoError);
    ASSERT_EQ(ice->clients.size(), 1u);
    // ICE signalling must use the same device client that the connection gives its users.
    EXPECT_EQ(ice->deviceClients[0], connection->deviceClient());
    iceAnswers(clouderror::NoError, link);
    ASSERT_TRUE(answered(first));
    ASSERT_TRUE(answered(second));
    EXPECT_EQ(first.codes, std::vector<unsigned>{clouderror::NoError});
    EXPECT_EQ(second.codes, std::vector<unsigned>{clouderror::NoError});
    EXPECT_EQ(type(), cloudconn::PeerToPeer);
    EXPECT_EQ(heldLink(), link);

    // With the link up, a later caller is answered on a later turn, without traffic.
    Caller third;
    // The connect and the check share one turn, so an answer given inside connect would show up
    // here, while a posted one cannot have run yet.
    loop.runSync([&] {
        connection->connect(third.handle, third.handler());
        EXPECT_TRUE(third.codes.empty());
    });
    ASSERT_TRUE(answered(third));
    EXPECT_EQ(third.codes, std::vector<unsigned>{clouderror::NoError});
    EXPECT_EQ(login->logins, 1);
    EXPECT_EQ(ice->clients.size(), 1u);
}

// How each way to a device without a peer-to-peer link ends, and what it leaves.
struct RelayCase {
    const char* name;
    bool allowIce;
    bool local;
    unsigned loginCode;
    bool iceTried;
    // Read only when iceTried is set; the 0 in the other rows is a filler.
    unsigned iceCode;
    unsigned expected;
    cloudconn::CloudConnectionType type;
    // Whether a second connect creates one more ICE client, which shows what the first attempt
    // left behind.
    bool iceTriedAgain;
};

class TeboCloudDeviceConnectionRelayTest : public TeboCloudDeviceConnectionTest,
                                           public ::testing::WithParamInterface<RelayCase> {};

// Runs one row in two rounds: the first checks the caller's code, the connection type and that no
// link is held; the second connects again to see whether ICE is still open to this connection.
TEST_P(TeboCloudDeviceConnectionRelayTest, EndsAtTheRelayOrWithTheFailure) {
    const RelayCase& c = GetParam();
    make(c.allowIce);
    Caller caller;
    connect(caller);
    loginAnswers(c.loginCode, c.local);
    ASSERT_EQ(ice->clients.size(), c.iceTried ? 1u : 0u);
    if (c.iceTried) {
        iceAnswers(c.iceCode, nullptr);
    }
    ASSERT_TRUE(answered(caller));
    EXPECT_EQ(caller.codes, std::vector<unsigned>{c.expected});
    EXPECT_EQ(type(), c.type);
    EXPECT_EQ(heldLink(), nullptr);

    Caller later;
    connect(later);
    // Only a refused login leads to a second one, because a successful login is still held. The
    // second is answered with success so that the round can reach the ICE decision.
    if (login->logins > 1) {
        loginAnswers(clouderror::NoError, c.local);
    }
    // Compares with the count after the first round. SignallingFailed goes from 1 client to 2, so
    // it was tried again; IceUnavailableForTheDevice stays at 1; LoginRefused goes from 0 to 1.
    EXPECT_EQ(ice->clients.size() > (c.iceTried ? 1u : 0u), c.iceTriedAgain);
}

// The rows follow the order of the connection's decisions. The first three end in NoError without
// a link, and the last two pass the failing stage's code on to the caller.
INSTANTIATE_TEST_SUITE_P(
    Paths, TeboCloudDeviceConnectionRelayTest,
    ::testing::Values(RelayCase{"IceNotAllowed", false, false, clouderror::NoError, false, 0,
                                clouderror::NoError, cloudconn::Relayed, false},
                      RelayCase{"LocalRelaySession", true, true, clouderror::NoError, false, 0,
                                clouderror::NoError, cloudconn::Local, false},
                      RelayCase{"IceUnavailableForTheDevice", true, false, clouderror::NoError,
                                true, clouderror::IceSessionFailed, clouderror::NoError,
                                cloudconn::Relayed, false},
                      RelayCase{"SignallingFailed", true, false, clouderror::NoError, true,
                                clouderror::RequestFailed, clouderror::RequestFailed,
                                cloudconn::Relayed, true},
                      RelayCase{"LoginRefused", true, false, clouderror::AuthFailed, false, 0,
                                clouderror::AuthFailed, cloudconn::None, true}),
    [](const ::testing::TestParamInfo<RelayCase>& param) { return param.param.name; });

TEST_F(TeboCloudDeviceConnectionTest, LinkGoingDownFallsBackToTheRelayAndIceIsTriedAgain) {
    make(true);
    Caller caller;
    connect(caller);
    loginAnswers(clouderror::NoError);
    iceAnswers(clouderror::NoError, link);
    ASSERT_TRUE(answered(caller));

    // Down, but its handler not run yet: the type still reads peer-to-peer.
    loop.runSync([&] { link->up = false; });
    EXPECT_EQ(type(), cloudconn::PeerToPeer);
    EXPECT_EQ(heldLink(), nullptr);

    std::weak_ptr<ScriptedLink> watched = link;
    loop.runSync([&] { link->goDown(); });
    EXPECT_EQ(type(), cloudconn::Relayed);
    // dropLink has taken its handler off the link, so the retired link can no longer call the
    // connection.
    EXPECT_FALSE(link->downHandler);
    // Gives up the test's own reference, leaving the connection's list of retired links as the
    // last holder to watch.
    link.reset();
    ASSERT_TRUE(testing::waitOnLoop(loop, [&] { return watched.expired(); }))
        << "a dropped link must go on a later turn";

    Caller again;
    connect(again);
    EXPECT_EQ(login->logins, 1) << "still logged in";
    // The login is still held, so connect goes straight to ICE and the second client exists as
    // soon as the call returns.
    ASSERT_EQ(ice->clients.size(), 2u);
}

TEST_F(TeboCloudDeviceConnectionTest, TurningIceOffHidesAHeldLink) {
    make(true);
    Caller caller;
    connect(caller);
    loginAnswers(clouderror::NoError);
    iceAnswers(clouderror::NoError, link);
    ASSERT_TRUE(answered(caller));
    // Changes only the flag. The link stays held, and both readers below must hide it by asking
    // the flag themselves.
    loop.runSync([&] { connection->setAllowIce(false); });
    EXPECT_EQ(type(), cloudconn::Relayed);
    EXPECT_EQ(heldLink(), nullptr);
}

TEST_F(TeboCloudDeviceConnectionTest, DisconnectCancelsWaitingCallersOnceAndLogsOut) {
    make(true);
    Caller first, second, gone;
    connect(first);
    connect(second);
    {
        // Its handle dies with this scope while its entry is still queued. The disconnect must
        // skip that entry, since its handler points at a destroyed object.
        Caller leaving;
        connect(leaving);
    }
    loop.runSync([&] { connection->disconnect(); });
    // No wait is needed: disconnect answers its callers before it returns.
    EXPECT_EQ(first.codes, std::vector<unsigned>{clouderror::Canceled});
    EXPECT_EQ(second.codes, std::vector<unsigned>{clouderror::Canceled});
    EXPECT_EQ(login->resets, 1);
    EXPECT_EQ(type(), cloudconn::None);
    // Lets everything already posted run, so that a second answer would have its chance to appear.
    testing::drainLoop(loop);
    EXPECT_EQ(first.codes.size(), 1u) << "answered twice";

    // A new attempt after the cancel runs on its own.
    Caller next;
    connect(next);
    // The reset dropped the login info, so this attempt has to log in again instead of reusing it.
    EXPECT_EQ(login->logins, 2);
    loginAnswers(clouderror::NoError);
    iceAnswers(clouderror::NoError, link);
    ASSERT_TRUE(answered(next));
    EXPECT_EQ(next.codes, std::vector<unsigned>{clouderror::NoError});
}

TEST_F(TeboCloudDeviceConnectionTest, EveryWaitingCallerHearsOnceWhateverAnEarlierOneThrows) {
    make(true);
    Caller first, second, third;
    first.throws = true;
    second.throws = true;
    connect(first);
    connect(second);
    connect(third);
    // The exception comes out of disconnect only after all three have heard. Two callers throw the
    // same type, so the check does not tell which failure was passed on.
    loop.runSync([&] { EXPECT_THROW(connection->disconnect(), std::runtime_error); });
    testing::drainLoop(loop);
    for (const Caller* caller : {&first, &second, &third}) {
        EXPECT_EQ(caller->codes, std::vector<unsigned>{clouderror::Canceled});
    }

    // The connection is still usable.
    Caller next;
    // Works because complete clears the queue and the flag before it runs the handlers, so their
    // exceptions leave no attempt half open.
    connect(next);
    loginAnswers(clouderror::NoError);
    iceAnswers(clouderror::NoError, link);
    ASSERT_TRUE(answered(next));
    EXPECT_EQ(next.codes, std::vector<unsigned>{clouderror::NoError});
}

TEST_F(TeboCloudDeviceConnectionTest, AnOutcomePostedBeforeTheConnectionGoesNeverReachesIt) {
    auto posting = std::make_shared<PostingIceFactory>(loop.reactor());
    Caller caller;
    // Everything up to the connection's end happens in one turn, so the outcome that the client
    // posts cannot run before the connection has gone.
    loop.runSync([&] {
        // With info set beforehand, connect skips the login and starts ICE within the same call.
        login->info = ScriptedLoginSession::relayInfo(false);
        connection = std::make_shared<TeboCloudDeviceConnection>(loop.reactor(), nullptr, login,
                                                                 posting, true);
        connection->connect(caller.handle, caller.handler());
        // Logged in already: the ICE client started and posted its outcome.
        EXPECT_EQ(posting->created, 1);
        connection->disconnect();
        connection.reset();
    });
    testing::drainLoop(loop);
    // The posted outcome carries RequestFailed; had it got through, that code would stand here
    // beside or instead of Canceled.
    EXPECT_EQ(caller.codes, std::vector<unsigned>{clouderror::Canceled});
}

TEST_F(TeboCloudDeviceConnectionTest, DisconnectDuringIceDropsTheAttemptsLateOutcome) {
    make(true);
    Caller caller;
    connect(caller);
    loginAnswers(clouderror::NoError);
    ASSERT_EQ(ice->clients.size(), 1u);
    // One turn again: the success arrives after the cancel but before the reactor can clear
    // anything away.
    loop.runSync([&] {
        connection->disconnect();
        // The client had its outcome on its way already.
        ice->finish(clouderror::NoError, link);
    });
    testing::drainLoop(loop);
    EXPECT_EQ(caller.codes, std::vector<unsigned>{clouderror::Canceled});
    EXPECT_EQ(heldLink(), nullptr);
    // The connection never took the late link, so it set no handler on it.
    EXPECT_FALSE(link->downHandler);
}

}  // namespace
}  // namespace quorvel
