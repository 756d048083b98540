/*
 * Drives the login session on a reactor thread against relay clients that answer on request and a
 * clock that moves only by advance(), so a throttle decision can be placed to the second. Session
 * calls run inside loop.runSync(), because the session belongs to the reactor thread; waits for
 * posted answers stay outside it so the loop can deliver them. The number of clients the factory
 * made tells whether a login started an attempt or was answered without one. The last test uses
 * the real client factory to see an exception pass through the session.
 */
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/device/http_cloud_device_login_session.h"
#include "cloud/relay/relay_login_client.h"
#include "cloud/service/cloud_error.h"
#include "playback/clock/testing/manual_time_provider.h"
#include "tests/support/cloud_harness.h"
#include "tests/support/reactor_thread.h"

namespace quorvel {
namespace {

using testing::LoginOutcome;

// Relay login clients that answer when the test says so.
class ScriptedRelayLogins : public RelayLoginClientFactory {
public:
    class Client : public RelayLoginClient {
    public:
        void login(const Handler& given) override { handler = given; }
        Handler handler;
    };

    // One client per attempt, held only weakly here, so a test can see from made when the session
    // has let go of it.
    std::shared_ptr<RelayLoginClient> createClient() override {
        auto client = std::make_shared<Client>();
        made.push_back(client);
        return client;
    }
    std::string deviceId() override { return "cam-1"; }
    // Answers the newest client, if it still waits.
    void answer(unsigned code) {
        // The local strong reference keeps the client alive while its handler runs back into the
        // session.
        const auto client = made.back().lock();
        ASSERT_TRUE(client) << "the attempt was already released";
        client->handler(code, code == clouderror::NoError ? info : nullptr);
    }

    std::vector<std::weak_ptr<Client>> made;
    std::shared_ptr<RelayLoginInfo> info = std::make_shared<RelayLoginInfo>();
};

class DeviceLoginSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        loop.runSync([&] {
            session = std::make_shared<HttpCloudDeviceLoginSession>(loop.reactor(), logins, clock);
        });
    }
    void TearDown() override {
        loop.runSync([&] { session.reset(); });
    }
    // A login call; its answer, when one comes on this turn or the next.
    unsigned login() {
        LoginOutcome<RelayLoginInfo> outcome;
        loop.runSync([&] { session->login(owner, outcome.completion()); });
        EXPECT_TRUE(outcome.wait());
        return outcome.code;
    }
    // Needs a login that starts an attempt: not logged in and outside the throttle window.
    // Otherwise no new client is made and there is none waiting to answer.
    void startAndAnswer(unsigned code) {
        LoginOutcome<RelayLoginInfo> outcome;
        loop.runSync([&] {
            session->login(owner, outcome.completion());
            logins->answer(code);
        });
        ASSERT_TRUE(outcome.wait());
        EXPECT_EQ(outcome.code, code);
    }

    testing::ReactorThread loop;
    std::shared_ptr<testing::ManualTimeProvider> clock =
        std::make_shared<testing::ManualTimeProvider>();
    std::shared_ptr<ScriptedRelayLogins> logins = std::make_shared<ScriptedRelayLogins>();
    std::shared_ptr<HttpCloudDeviceLoginSession> session;
    AsyncHandle owner;
};

TEST_F(DeviceLoginSessionTest, AFailureRefusesNewAttemptsForAMinuteFromItsStart) {
    startAndAnswer(clouderror::RequestFailed);
    // Asking again and again inside the window does not stretch it.
    for (int second : {10, 20, 20, 9}) {
        // The refusals fall 10, 30, 50 and 59 seconds after the attempt started.
        clock->advance(Duration::seconds(second));
        EXPECT_EQ(login(), clouderror::AuthFailed);
    }
    EXPECT_EQ(logins->made.size(), 1u);
    // 59 + 2 = 61 seconds, past the 60-second interval, so a client is made again.
    clock->advance(Duration::seconds(2));
    startAndAnswer(clouderror::NoError);
    EXPECT_EQ(logins->made.size(), 2u);
}

TEST_F(DeviceLoginSessionTest, AnswersToALoggedInSessionDoNotStretchTheWindow) {
    startAndAnswer(clouderror::NoError);
    for (int i = 0; i < 3; ++i) {
        clock->advance(Duration::seconds(25));
        EXPECT_EQ(login(), clouderror::NoError);
    }
    // 75 seconds have passed since the only attempt started. Had the answers at 25, 50 or 75 moved
    // that start, the next login would be refused.
    loop.runSync([&] { session->reset(); });
    startAndAnswer(clouderror::NoError);
    EXPECT_EQ(logins->made.size(), 2u);
}

TEST_F(DeviceLoginSessionTest, CallersDuringAnAttemptShareItAndAResetCancelsThemAll) {
    LoginOutcome<RelayLoginInfo> first;
    LoginOutcome<RelayLoginInfo> second;
    LoginOutcome<RelayLoginInfo> gone;
    loop.runSync([&] {
        session->login(owner, first.completion());
        {
            // Its handle dies before the answer, so this caller must be skipped, not called.
            AsyncHandle shortLived;
            session->login(shortLived, gone.completion());
        }
        session->login(owner, second.completion());
        session->reset();
    });
    // No wait is needed: reset() completes the callers before it returns.
    for (auto* outcome : {&first, &second}) {
        EXPECT_EQ(outcome->calls.load(), 1);
        EXPECT_EQ(outcome->code, clouderror::Canceled);
        EXPECT_FALSE(outcome->info);
    }
    EXPECT_EQ(gone.calls.load(), 0);
    EXPECT_EQ(logins->made.size(), 1u);
    EXPECT_TRUE(logins->made[0].expired()) << "the cancelled attempt is released";
}

TEST_F(DeviceLoginSessionTest, ALoggedInSessionAnswersOnALaterTurnWithItsInfo) {
    startAndAnswer(clouderror::NoError);
    LoginOutcome<RelayLoginInfo> later;
    loop.runSync([&] {
        session->login(owner, later.completion());
        // Still inside the turn that asked: the answer is posted, not given from within login().
        EXPECT_EQ(later.calls.load(), 0);
    });
    ASSERT_TRUE(later.wait());
    EXPECT_EQ(later.info, logins->info);
    EXPECT_EQ(logins->made.size(), 1u);
}

TEST(DeviceLoginSessionThrowTest, AMissingTenantOrDeviceReachesTheCallerAndLeavesNoTrace) {
    testing::ReactorThread loop;
    struct Case {
        const char* tenant;
        const char* device;
    };
    for (const Case c : {Case{"", "cam"}, Case{"tenant", ""}}) {
        loop.runSync([&] {
            auto session = std::make_shared<HttpCloudDeviceLoginSession>(
                loop.reactor(),
                std::make_shared<HttpRelayLoginClientFactory>(loop.reactor(), nullptr, nullptr,
                                                              c.tenant, c.device, Credentials{}));
            AsyncHandle owner;
            bool called = false;
            // If the first throw had not restored the session, the second round would be throttled
            // or left waiting on a dead attempt instead of throwing again.
            for (int attempt = 0; attempt < 2; ++attempt) {
                EXPECT_THROW(session->login(owner, [&](unsigned, const auto&) { called = true; }),
                             std::invalid_argument);
            }
            EXPECT_FALSE(session->isLoggedIn());
            EXPECT_FALSE(called);
        });
    }
}

}  // namespace
}  // namespace quorvel
