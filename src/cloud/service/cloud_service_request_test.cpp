/*
 * Checks how cloud service requests share a login, which replies count as success, and what goes
 * out when no login is asked for. The fixture starts a peer under "/base/" and sets its
 * credentials, so the first request that needs a login can get one. Requests are created, started
 * and dropped inside thread.runSync(), because they belong to the reactor thread; afterwards the
 * tests ask the peer which requests reached it.
 */
#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cloud/service/cloud_error.h"
#include "http/client/net_error.h"
#include "tests/support/cloud_harness.h"

namespace quorvel {
namespace {

using testing::CloudServicePeer;

class CloudServiceRequestTest : public ::testing::Test, protected testing::CloudHarness {
protected:
    void SetUp() override {
        TARVO_REQUIRE_PEER("python3");
        // The trailing slash matters: joined with "/api/version" it puts two slashes at the seam,
        // of which one must go.
        ASSERT_TRUE(startService("/base/"));
        setServiceCredentials(CloudServicePeer::kUser, CloudServicePeer::kPassword);
    }
};

// Counts handler calls. The counters are atomic because the handlers run on the reactor thread and
// the test body reads them from its own.
struct Calls {
    void onResponse(const std::shared_ptr<WebClientResponse>&) { ++responses; }
    void onError(unsigned) { ++errors; }
    std::atomic<int> responses{0};
    std::atomic<int> errors{0};
};

TEST_F(CloudServiceRequestTest, RequestsWaitingForTheLoginShareItAndACancelledOneSendsNothing) {
    // The delayed reply keeps the login open. The first request starts it and the other two join
    // the queue within the same runSync() call.
    peer->command("delay /base/api/login/token 1");
    Calls calls;
    std::shared_ptr<WebClientRequest> cancelled;
    std::atomic<bool> firstDone{false};
    std::atomic<bool> secondDone{false};
    // A delegate binds a member function to an object, so each exchange gets its own object
    // pointing at its own flag.
    struct Done {
        void onDone() { *flag = true; }
        std::atomic<bool>* flag;
    } first{&firstDone}, second{&secondDone};
    std::shared_ptr<HttpExchange> one;
    std::shared_ptr<HttpExchange> two;
    thread.runSync([&] {
        one = std::make_shared<HttpExchange>(
            thread.reactor(),
            serviceClient->createRequest(sectionOf("GET"), sectionOf("/api/version")));
        one->start(makeDelegate<&Done::onDone>(&first), "");
        two = std::make_shared<HttpExchange>(
            thread.reactor(),
            serviceClient->createRequest(sectionOf("GET"), sectionOf("api/version")));
        two->start(makeDelegate<&Done::onDone>(&second), "");
        cancelled = serviceClient->createRequest(sectionOf("GET"), sectionOf("/api/cancelled"));
        cancelled->setResponseHandler(makeDelegate<&Calls::onResponse>(&calls));
        cancelled->setErrorHandler(makeDelegate<&Calls::onError>(&calls));
        cancelled->startStreaming();
        // The login is still pending here, so this is the wrapper's own answer and not the state
        // of the inner request.
        EXPECT_EQ(cancelled->state(), WebClientRequest::WaitingForConnection);
        cancelled->cancel();
    });
    ASSERT_TRUE(testing::waitUntil([&] { return firstDone && secondDone; }));
    thread.runSync([&] {
        EXPECT_EQ(one->response()->headers().status(), 200);
        EXPECT_EQ(two->response()->headers().status(), 200);
        // Dropped here and not at the end of the test, since that would destroy the requests off
        // the reactor thread.
        one.reset();
        two.reset();
        cancelled.reset();
    });
    EXPECT_EQ(peer->requestsTo("/base/api/login/token").size(), 1u);
    // One slash between the base path and either form of the relative path.
    EXPECT_EQ(peer->requestsTo("/base/api/version").size(), 2u);
    EXPECT_TRUE(peer->requestsTo("/base/api/cancelled").empty());
    // Cancelling is silent: neither the response handler nor the error handler is called.
    EXPECT_EQ(calls.responses + calls.errors, 0);
}

TEST_F(CloudServiceRequestTest, OnlyA200ReachesTheResponseHandler) {
    // The target would answer 200 if the redirect were followed, so LoginFailed shows that it was
    // not.
    peer->command("redirect /base/api/moved https://" + peer->serviceAuthority() +
                  "/base/api/version");
    EXPECT_EQ(run(*serviceClient, "GET", "/api/moved").result, neterror::LoginFailed);
    EXPECT_EQ(run(*serviceClient, "GET", "/api/missing").result, neterror::LoginFailed);
    EXPECT_EQ(run(*serviceClient, "GET", "/api/version").status, 200);
}

TEST_F(CloudServiceRequestTest, WithoutEnsureLoginNoLoginAndNoBearerButTheSessionFields) {
    std::shared_ptr<CloudServiceClient> plain;
    thread.runSync([&] {
        serviceSession->addSessionHeader("X-Client", "tests");
        // Shares the fixture's session but passes false for `ensureLogin`: the session's fields
        // are sent, yet no login is started.
        plain = std::make_shared<CloudServiceClient>(thread.reactor(), client, serviceSession,
                                                     Uri(peer->loginUrl()), false);
    });
    // The peer refuses the request that carries no bearer token, and its 401 becomes AuthFailed.
    EXPECT_EQ(run(*plain, "GET", "/api/version").result, neterror::AuthFailed);
    const auto seen = peer->requestsTo("/base/api/");
    // The prefix also covers the login path, so a single request proves that no login went out
    // before it.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].hasHeader("Authorization"));
    EXPECT_EQ(seen[0].header("X-Client"), "tests");
    thread.runSync([&] { plain.reset(); });
}

}  // namespace
}  // namespace quorvel
