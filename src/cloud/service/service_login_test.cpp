/*
 * Checks the service login against a live peer: fetching and checking tokens, sharing one login,
 * reset, unusable replies, redirects, and what goes into requests and logs. The tests drive the
 * session on the reactor thread and then compare the reported codes with the requests the peer
 * recorded. The last test needs no peer and feeds reply bodies straight to the token parser.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/service/cloud_error.h"
#include "cloud/service/service_token_reply.h"
#include "foundation/log/logger.h"
#include "http/client/net_error.h"
#include "tests/support/cloud_harness.h"
#include "tests/support/log_capture.h"

namespace quorvel {
namespace {

using testing::CloudServicePeer;
using testing::LoginOutcome;

// Sets no credentials in SetUp(), so each test chooses its own. info() and loggedIn() read the
// session on the reactor thread, where it lives.
class ServiceLoginTest : public ::testing::Test, protected testing::CloudHarness {
protected:
    void SetUp() override {
        TARVO_REQUIRE_PEER("python3");
        ASSERT_TRUE(startService("/base"));
    }
    std::shared_ptr<ServiceLoginInfo> info() {
        // The pointer is shared, not a copy of the contents. After a reset or a refused login,
        // info() has to be called again to see the current state.
        std::shared_ptr<ServiceLoginInfo> current;
        thread.runSync([&] { current = serviceSession->loginInfo(); });
        return current;
    }
    bool loggedIn() {
        bool result = false;
        thread.runSync([&] { result = serviceSession->isLoggedIn(); });
        return result;
    }
};

TEST_F(ServiceLoginTest, CredentialsDecideBetweenATokenAndAuthFailed) {
    setServiceCredentials("operator", "wrong");
    EXPECT_EQ(serviceLogin(), clouderror::AuthFailed);
    // The 401 left an empty info behind, so the next login asks for a token and has nothing to
    // check.
    EXPECT_FALSE(loggedIn());

    setServiceCredentials(CloudServicePeer::kUser, CloudServicePeer::kPassword);
    EXPECT_EQ(serviceLogin(), clouderror::NoError);
    EXPECT_TRUE(loggedIn());
    EXPECT_FALSE(info()->token.empty());
    const auto logins = peer->requestsTo("/base/api/login/token");
    // Both attempts went to the token path: the refused one is logins[0] and the accepted one
    // logins[1].
    ASSERT_EQ(logins.size(), 2u);
    // rfind() with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(logins[1].header("Authorization").rfind("Basic ", 0), 0u);
}

TEST_F(ServiceLoginTest, ConcurrentCallersShareOneLoginAndOneInfo) {
    setServiceCredentials(CloudServicePeer::kUser, CloudServicePeer::kPassword);
    LoginOutcome<ServiceLoginInfo> first;
    LoginOutcome<ServiceLoginInfo> second;
    LoginOutcome<ServiceLoginInfo> gone;
    thread.runSync([&] {
        // Ends with this lambda, before the reply can be handled on the same thread, so its queued
        // caller must be skipped without a call.
        AsyncHandle shortLived;
        serviceSession->login(owner, first.completion());
        serviceSession->login(shortLived, gone.completion());
        serviceSession->login(owner, second.completion());
    });
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(first.code, clouderror::NoError);
    EXPECT_EQ(second.code, clouderror::NoError);
    // Compares pointers: both callers hold the same info object, not equal copies.
    EXPECT_EQ(first.info, second.info);
    EXPECT_EQ(gone.calls.load(), 0);
    EXPECT_EQ(peer->requestsTo("/base/api/").size(), 1u);

    // Logged in: answered on a later turn, without a request.
    LoginOutcome<ServiceLoginInfo> later;
    thread.runSync([&] {
        serviceSession->login(owner, later.completion());
        // The answer is posted, so it cannot have arrived while this lambda still occupies the
        // reactor thread.
        EXPECT_EQ(later.calls.load(), 0);
    });
    ASSERT_TRUE(later.wait());
    EXPECT_EQ(later.info, first.info);
    EXPECT_EQ(peer->requestsTo("/base/api/").size(), 1u);
}

TEST_F(ServiceLoginTest, AnExpiredTokenFailsItsCheckAndTheNextLoginAsksAgain) {
    setServiceCredentials(CloudServicePeer::kUser, CloudServicePeer::kPassword);
    ASSERT_EQ(serviceLogin(), clouderror::NoError);
    const std::string firstToken = info()->token;
    // The host hands over the token without a session id: the next login checks it.
    thread.runSync([&] {
        // The order matters: reset() drops the token and session id of the first login, and
        // clearing the credentials makes the check send the bearer token in place of Basic.
        serviceSession->reset();
        serviceSession->setCredentials(Credentials{});
        serviceSession->setLoginInfo(firstToken, "");
    });
    // A token with an empty session id is not a login yet, which is why the next login sends a
    // check.
    EXPECT_FALSE(loggedIn());
    peer->command("expire-tokens");
    // The peer answers the check with 401. That login fails and does not go on to fetch a new
    // token by itself.
    EXPECT_EQ(serviceLogin(), clouderror::AuthFailed);
    const auto checks = peer->requestsTo("/base/api/version");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].header("Authorization"), "X-Bearer " + firstToken);
    EXPECT_EQ(checks[0].header("Accept"), "text/plain");
    // The refused token is gone, so the login below asks for a new one.
    EXPECT_TRUE(info()->token.empty());

    setServiceCredentials(CloudServicePeer::kUser, CloudServicePeer::kPassword);
    EXPECT_EQ(serviceLogin(), clouderror::NoError);
    // One request from the first login and one from this; the check in between went to
    // "/base/api/version".
    EXPECT_EQ(peer->requestsTo("/base/api/login/token").size(), 2u);
    EXPECT_NE(info()->token, firstToken);
}

TEST_F(ServiceLoginTest, ATokenCheckLearnsTheSessionId) {
    setServiceCredentials(CloudServicePeer::kUser, CloudServicePeer::kPassword);
    ASSERT_EQ(serviceLogin(), clouderror::NoError);
    const std::string token = info()->token;
    thread.runSync([&] {
        // Leaves a token without a session id and without credentials, so the next login is a
        // bearer check whose reply brings the id.
        serviceSession->reset();
        serviceSession->setCredentials(Credentials{});
        serviceSession->setLoginInfo(token, "");
    });
    EXPECT_EQ(serviceLogin(), clouderror::NoError);
    EXPECT_TRUE(loggedIn());
    EXPECT_EQ(peer->requestsTo("/base/api/version").size(), 1u);

    // Later requests carry the learnt id alone, not behind the empty one handed over.
    EXPECT_EQ(run(*serviceClient, "GET", "/api/version").status, 200);
    const auto seen = peer->requestsTo("/base/api/version");
    // The first is the token check and the second the request just run, so seen[1] is the one to
    // look at.
    ASSERT_EQ(seen.size(), 2u);
    std::vector<std::string> sessionIds;
    // Collects every field of that name, since a lookup by name would not show a second one.
    for (const auto& [name, value] : seen[1].headers) {
        if (name == "X-Session-ID") {
            sessionIds.push_back(value);
        }
    }
    ASSERT_EQ(sessionIds.size(), 1u);
    EXPECT_FALSE(sessionIds[0].empty());
}

TEST_F(ServiceLoginTest, UnusableRepliesAreBadResponsesAndLeaveNoToken) {
    setServiceCredentials(CloudServicePeer::kUser, CloudServicePeer::kPassword);
    struct Case {
        std::string mode;
        unsigned code;
    };
    const std::vector<Case> cases = {
        {"malformed", clouderror::BadResponse},  {"number-token", clouderror::BadResponse},
        {"no-content", clouderror::BadResponse}, {"oversized", clouderror::BadResponse},
        {"status 500", clouderror::BadResponse}, {"status 401", clouderror::AuthFailed},
    };
    // All cases run on one session. Each failure has to leave no token, or the next login would be
    // a check on another path and miss the prepared reply.
    for (const auto& c : cases) {
        peer->command("login-reply " + c.mode);
        EXPECT_EQ(serviceLogin(), c.code) << c.mode;
        EXPECT_FALSE(loggedIn()) << c.mode;
        EXPECT_TRUE(info()->token.empty()) << c.mode;
    }
    // Ends the prepared replies. The login after it shows that the failures left the session
    // usable.
    peer->command("reset");
    EXPECT_EQ(serviceLogin(), clouderror::NoError);
}

TEST_F(ServiceLoginTest, ResetDuringALoginAnswersEveryCallerWithCanceledAndAReadableInfo) {
    setServiceCredentials(CloudServicePeer::kUser, CloudServicePeer::kPassword);
    // Keeps the login open long enough for the reset below to hit it.
    peer->command("delay /base/api/login/token 2");
    LoginOutcome<ServiceLoginInfo> first;
    LoginOutcome<ServiceLoginInfo> second;
    thread.runSync([&] {
        serviceSession->addSessionHeader("X-Client", "tests");
        serviceSession->login(owner, first.completion());
        serviceSession->login(owner, second.completion());
    });
    // Waits until the request has reached the peer, so that the reset meets a login under way and
    // not one still to be sent.
    ASSERT_TRUE(testing::waitUntil([&] { return peer->requestsTo("/base/api/").size() == 1; }));
    thread.runSync([&] { serviceSession->reset(); });
    for (auto* outcome : {&first, &second}) {
        // No wait is needed: reset() answers the queue before it returns, and runSync() returns
        // after that.
        ASSERT_EQ(outcome->calls.load(), 1);
        EXPECT_EQ(outcome->code, clouderror::Canceled);
        ASSERT_TRUE(outcome->info);
        EXPECT_TRUE(outcome->info->token.empty());
        // Only the host's own header survives; there is no "X-Session-ID" pair, not even an empty
        // one.
        ASSERT_EQ(outcome->info->headers.size(), 1u);
        EXPECT_EQ(outcome->info->headers[0].first, "X-Client");
    }
}

TEST_F(ServiceLoginTest, ARedirectToAnotherHostCarriesNoCredentials) {
    auto other = CloudServicePeer::start();
    setServiceCredentials(CloudServicePeer::kUser, CloudServicePeer::kPassword);
    const std::string elsewhere = "https://" + other->relayAuthority();
    // The service login sends Basic credentials, the device login the bearer
    // token and the session id; both follow redirects.
    peer->command("redirect /base/api/login/token " + elsewhere + "/landed/login");
    EXPECT_NE(serviceLogin(), clouderror::NoError);
    peer->command("reset");
    // A real login is needed here, as without a bearer token and a session id the device login
    // would have nothing to leave out.
    ASSERT_EQ(serviceLogin(), clouderror::NoError);
    peer->command("redirect /base/api/device/login/cam%2F01%3Fx%3D1 " + elsewhere +
                  "/landed/device");
    EXPECT_NE(deviceLogin(), clouderror::NoError);
    for (const char* landing : {"/landed/login", "/landed/device"}) {
        const auto arrived = other->requestsTo(landing);
        // One arrival proves that the redirect was followed. Without it, the missing fields below
        // would prove nothing.
        ASSERT_EQ(arrived.size(), 1u) << landing;
        EXPECT_FALSE(arrived[0].hasHeader("Authorization")) << landing;
        EXPECT_FALSE(arrived[0].hasHeader("X-Session-ID")) << landing;
        EXPECT_FALSE(arrived[0].hasHeader("Cookie")) << landing;
    }
}

TEST_F(ServiceLoginTest, ServiceRequestsCarryTheBearerTenantAndSessionId) {
    setServiceCredentials(CloudServicePeer::kUser, CloudServicePeer::kPassword);
    thread.runSync([&] { serviceSession->addSessionHeader("X-Client", "tests"); });
    // The callback adds a field of the caller's own, which has to go out beside those of the
    // session.
    const auto outcome = run(*serviceClient, "GET", "/api/version", "", [](WebClientRequest& r) {
        r.headers().addField(sectionOf("X-Mine"), sectionOf("1"));
    });
    EXPECT_EQ(outcome.status, 200);
    const auto seen = peer->requestsTo("/base/api/version");
    // The login before it used another path, so only the request itself is counted here.
    ASSERT_EQ(seen.size(), 1u);
    // An exact match: no tenant is set, so no ";" part follows the token.
    EXPECT_EQ(seen[0].header("Authorization"), "X-Bearer " + info()->token);
    EXPECT_EQ(seen[0].header("X-Mine"), "1");
    EXPECT_EQ(seen[0].header("X-Client"), "tests");
    EXPECT_FALSE(seen[0].header("X-Session-ID").empty());

    // A 401 drops the login; without credentials the next one fails.
    peer->command("expire-tokens");
    // The old token goes out once more, and the peer's 401 makes the request reset the session.
    EXPECT_EQ(run(*serviceClient, "GET", "/api/version").result, neterror::AuthFailed);
    EXPECT_FALSE(loggedIn());
    // An empty user name makes the login request go out without Authorization, and the peer
    // refuses it.
    setServiceCredentials("", "");
    EXPECT_EQ(run(*serviceClient, "GET", "/api/version").result, neterror::AuthFailed);
    // A path the peer does not know gives LoginFailed once logged in. AuthFailed shows that the
    // request stopped at the failed login.
    EXPECT_EQ(run(*serviceClient, "GET", "/api/nothing-here").result, neterror::AuthFailed);
}

TEST_F(ServiceLoginTest, SecretsNeverReachTheLog) {
    // Every channel, at its most verbose: a secret must not leak on any of them.
    log::setLogLevel(log::Spam);
    testing::LogCapture everything("");
    constexpr const char* kHostSecret = "host-ticket-7f3a";
    thread.runSync([&] { serviceSession->addSessionHeader("X-Host-Ticket", kHostSecret); });
    setServiceCredentials(CloudServicePeer::kUser, CloudServicePeer::kPassword);
    // One device request brings several logins with it, so their secrets all pass through the code
    // that logs.
    EXPECT_EQ(run(*deviceClient, "GET", "/apix/status").status, 200);
    log::resetLogLevels();
    const std::string token = info()->token;
    const std::string basic =
        makeBasicAuthorization(Credentials{CloudServicePeer::kUser, CloudServicePeer::kPassword});
    ASSERT_FALSE(token.empty());
    // The searches below would also pass on an empty capture, so two expected lines must be found
    // first.
    bool relayLoginLogged = false;
    bool sessionFieldLogged = false;
    for (const auto& line : everything.lines()) {
        relayLoginLogged = relayLoginLogged ||
                           (line.channel == "relaylogin" && line.text == "Start relay login");
        sessionFieldLogged = sessionFieldLogged || (line.channel == "httpmsg" &&
                                                    line.text.find("X-Session-ID: <hidden>") !=
                                                        std::string::npos);
    }
    EXPECT_TRUE(relayLoginLogged) << "the capture sees the debug lines it checks";
    EXPECT_TRUE(sessionFieldLogged) << "the capture sees the heads that carry the session";
    for (const auto& line : everything.texts()) {
        EXPECT_EQ(line.find(token), std::string::npos) << line;
        // Skips the six characters of "Basic ", so the encoded user name and password are found
        // even without the scheme in front.
        EXPECT_EQ(line.find(basic.substr(6)), std::string::npos) << line;
        EXPECT_EQ(line.find(CloudServicePeer::kPassword), std::string::npos) << line;
        EXPECT_EQ(line.find("sess-"), std::string::npos) << line;
        EXPECT_EQ(line.find(kHostSecret), std::string::npos) << line;
        EXPECT_EQ(line.find("RLYSESSION="), std::string::npos) << line;
        EXPECT_EQ(line.find("ssotkp=s"), std::string::npos) << line;
    }
}

TEST_F(ServiceLoginTest, UserInformationInTheServiceUrlReachesNeitherHostNorLog) {
    std::string url = peer->loginUrl();
    url.insert(url.find("://") + 3, "someone:PWINURL@");
    log::setLogLevel(log::Spam);
    testing::LogCapture everything("");
    std::shared_ptr<CloudServiceClient> service;
    thread.runSync([&] {
        // The session and the client both get this URL, since the login and the request each build
        // their target from it and each must leave the user information out.
        auto session = std::make_shared<HttpCloudServiceLoginSession>(thread.reactor(), client,
                                                                      Uri(url));
        session->setCredentials(Credentials{CloudServicePeer::kUser, CloudServicePeer::kPassword});
        service = std::make_shared<CloudServiceClient>(thread.reactor(), client, session,
                                                       Uri(url), true);
    });
    const auto outcome = run(*service, "GET", "/api/version");
    log::resetLogLevels();
    EXPECT_EQ(outcome.status, 200);
    for (const auto& request : peer->requestsTo("/base/api/")) {
        EXPECT_EQ(request.header("Host").find("someone"), std::string::npos);
    }
    // The loop above would pass without any request, so this makes sure that there was one to look
    // at.
    EXPECT_FALSE(peer->requestsTo("/base/api/version").empty());
    for (const auto& line : everything.texts()) {
        EXPECT_EQ(line.find("PWINURL"), std::string::npos) << line;
    }
    // The client is dropped on the reactor thread, not when the test body ends.
    thread.runSync([&] { service.reset(); });
}

TEST(ServiceTokenReplyTest, OnlyAStringTokenInsideContentIsAToken) {
    struct Case {
        std::string body;
        std::optional<std::string> token;
    };
    // The token goes into a header field, so an empty one or one with a line break is refused. The
    // raw string leaves \r\n to the JSON parser, which turns it into a real line break. A token
    // outside "content", a number, and a body cut short are no tokens either.
    const std::vector<Case> cases = {
        {R"({"content": {"token": "abc.def"}})", "abc.def"},
        {R"({"content": {"token": "abc", "more": 1}, "x": []})", "abc"},
        {R"({"content": {"token": 42}})", std::nullopt},
        {R"({"content": "token"})", std::nullopt},
        {R"({"token": "abc"})", std::nullopt},
        {R"(["content"])", std::nullopt},
        {R"({"content": {"token": "ab\r\nX-Evil: 1"}})", std::nullopt},
        {R"({"content": {"token": ""}})", std::nullopt},
        {R"({"content": {"token": "abc")", std::nullopt},
        {"", std::nullopt},
        {std::string(1, '\0'), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readServiceToken(c.body), c.token) << c.body;
    }
}

}  // namespace
}  // namespace quorvel
