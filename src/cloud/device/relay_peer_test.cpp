/*
 * Sends requests through the device client to a peer that plays both the cloud service and the
 * relay, then checks the results and what the peer received. Text commands to the peer set up
 * refusals, delays, odd replies and expired relay logins. The first request or an explicit
 * deviceLogin() brings the session to the relay, and later requests reuse that login. Tests that
 * need another login must first move the clock past the throttle, and those that want it from a
 * logged-in session must also reset the session or expire the login at the relay.
 */
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/service/cloud_error.h"
#include "http/client/http_connection_pool.h"
#include "http/client/net_error.h"
#include "http/message/web_encoding_parser.h"
#include "p2p/ice/session_description.h"
#include "tests/support/cloud_harness.h"
#include "tests/support/loop_wait.h"

namespace quorvel {
namespace {

using testing::CloudServicePeer;

class RelayPeerTest : public ::testing::Test, protected testing::CloudHarness {
protected:
    void SetUp() override {
        TARVO_REQUIRE_PEER("python3");
        ASSERT_TRUE(startService());
        setServiceCredentials(CloudServicePeer::kUser, CloudServicePeer::kPassword);
    }
    // Past the device login session's throttle window.
    void waitOutThrottle() { clock->advance(Duration::seconds(61)); }
    size_t deviceLogins() { return peer->requestsTo("/api/device/login/").size(); }
    std::string deviceHost() {
        std::string host;
        thread.runSync([&] { host = deviceClient->host(); });
        return host;
    }
};

TEST_F(RelayPeerTest, ARelayedRequestLogsInSignsOnAndCarriesTheRelayCookie) {
    // No host is known before the first login; the request below sets that login off and goes out
    // once the relay is known.
    EXPECT_EQ(deviceHost(), "");
    const auto outcome = run(*deviceClient, "GET", "/apix/status");
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, "relayed GET /apix/status ");
    EXPECT_EQ(deviceHost(), peer->relayAuthority());

    // Values from the host and from the reply stay inside their URL component.
    const auto logins = peer->requestsTo("/api/device/login/");
    ASSERT_EQ(logins.size(), 1u);
    // The device id is cam/01?x=1 in escaped form. Left raw, its slash would add a path segment
    // and its question mark would start the query too early. The tenant and the sign-on token
    // below are checked for the same reason.
    EXPECT_EQ(logins[0].target, "/api/device/login/cam%2F01%3Fx%3D1?rhttpl=1&v=2");
    EXPECT_NE(logins[0].header("Authorization").find(";tenant%207"), std::string::npos);
    EXPECT_FALSE(logins[0].header("X-Session-ID").empty());
    const auto signOns = peer->requestsTo("/?ssotkp=");
    ASSERT_EQ(signOns.size(), 1u);
    EXPECT_EQ(signOns[0].target.rfind("/?ssotkp=s%2Bo%2F%3D%26", 0), 0u) << signOns[0].target;
    EXPECT_FALSE(signOns[0].hasHeader("Authorization"));
    const auto relayed = peer->requestsTo("/apix/status");
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_NE(relayed[0].header("Cookie").find("RLYSESSION=c"), std::string::npos)
        << relayed[0].header("Cookie");
    // The relay gets its own session cookie, not the cloud credentials.
    EXPECT_FALSE(relayed[0].hasHeader("Authorization"));

    // Logged in: the next request goes straight to the relay.
    EXPECT_EQ(run(*deviceClient, "GET", "/apix/other").status, 200);
    EXPECT_EQ(deviceLogins(), 1u);
}

// Each login's connections go back to the pool, whatever the sign-on answered: a
// connection left holding an unread answer is never reused nor closed, and after a
// few dozen logins the client could open no connection at all.
TEST_F(RelayPeerTest, DeviceLoginsGiveBackEveryConnectionTheyUsed) {
    const struct {
        const char* what;
        const char* command;
        unsigned expected;
    } cases[] = {
        {"signed on", "sso-status 200", clouderror::NoError},
        {"signed on, no body", "sso-status 204", clouderror::NoError},
        {"sign-on refused", "sso-status 401", clouderror::AuthFailed},
        {"signed on, a body past the bound", "sso-body 200000", clouderror::NoError},
        {"device login refused", "relay-info status 500", clouderror::RequestFailed},
        {"device login unauthorized", "relay-info status 401", clouderror::RequestFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes the previous case's command: a sign-on still refused with 401 would spoil the
        // next case, which expects success.
        peer->command("reset");
        peer->command(c.command);
        // A kept login would be answered without traffic and a recent attempt would block a new
        // one, so the info is dropped and 61 seconds pass.
        thread.runSync([&] { deviceSession->reset(); });
        waitOutThrottle();
        EXPECT_EQ(deviceLogin(), c.expected);
        // Polled rather than read once, since a connection may return to the pool a little after
        // the login is answered.
        EXPECT_TRUE(testing::waitOnLoop(thread, [&] { return client->pool()->usedCount() == 0; }))
            << "connections still in use after the login";
    }
    // The two refused device logins end before the sign-on, which leaves 6 - 2 = 4. The count
    // spans all cases, so the peer's reset must not clear its request log.
    EXPECT_EQ(peer->requestsTo("/?ssotkp=").size(), std::size(cases) - 2);
}

TEST_F(RelayPeerTest, AnExpiredRelayLoginIsAnsweredByOneNewLoginAndOneRetry) {
    ASSERT_EQ(deviceLogin(), clouderror::NoError);
    // The renewal falls under the same throttle as other logins. Without these 61 seconds it would
    // be refused and the request would end in ProxyAuthFailed, as the second part shows.
    waitOutThrottle();
    peer->command("expire-relay");
    const auto outcome = run(*deviceClient, "POST", "/apix/command", "abc");
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, "relayed POST /apix/command abc");
    EXPECT_EQ(deviceLogins(), 2u);
    // The body goes out twice, once to be refused and once after the new login, so the request has
    // to keep the data given to send().
    const auto sent = peer->requestsTo("/apix/command");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].body, "abc");

    // Expired again within the minute: no new login, the caller hears of it once.
    peer->command("expire-relay");
    EXPECT_EQ(run(*deviceClient, "GET", "/apix/command").result, neterror::ProxyAuthFailed);
    EXPECT_EQ(deviceLogins(), 2u);
}

TEST_F(RelayPeerTest, RelayLoginRepliesDecideItsResult) {
    struct Case {
        std::vector<std::string> commands;
        unsigned code;
    };
    // Commands stay in force from case to case, as the peer is not reset here: status 500 has to
    // be undone by "relay-info normal" before the later cases can reach the sign-on.
    const std::vector<Case> cases = {
        {{"relay-info oversized"}, clouderror::BadResponse},
        {{"relay-info malformed"}, clouderror::BadResponse},
        {{"relay-info bad-host"}, clouderror::BadResponse},
        {{"relay-info at-limit"}, clouderror::NoError},
        // Through the service client a refusal arrives as a failed request.
        {{"relay-info status 500"}, clouderror::RequestFailed},
        {{"relay-info normal", "sso-status 302"}, clouderror::NoError},
        {{"sso-status 204"}, clouderror::NoError},
        {{"sso-status 401"}, clouderror::AuthFailed},
        {{"sso-status 403"}, clouderror::BadResponse},
    };
    for (const auto& c : cases) {
        for (const auto& command : c.commands) {
            peer->command(command);
        }
        thread.runSync([&] { deviceSession->reset(); });
        waitOutThrottle();
        EXPECT_EQ(deviceLogin(), c.code) << c.commands.back();
    }
}

TEST_F(RelayPeerTest, ARedirectToAnotherHostCarriesNoRelayCookie) {
    ASSERT_EQ(deviceLogin(), clouderror::NoError);
    peer->command("redirect /apix/moved https://" + peer->serviceAuthority() + "/apix/landed");
    run(*deviceClient, "GET", "/apix/moved", "",
        [](WebClientRequest& r) { r.setFollowRedirects(true); });
    // The cookie belongs to the relay host; sent along with a redirect it would hand the relay
    // session to another server.
    const auto landed = peer->requestsTo("/apix/landed");
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_FALSE(landed[0].hasHeader("Cookie"));
    EXPECT_FALSE(landed[0].hasHeader("Authorization"));
    EXPECT_FALSE(landed[0].hasHeader("X-Session-ID"));
}

// Feeds a streamed body from the test: a source linked to a request's sink.
struct Upload {
    // Sends at most one piece per call and does nothing while the writer cannot take more, relying
    // on the next ready callback. With the pieces "stre" and "amed" it takes three useful calls:
    // two sends, then finish(). The finished() check keeps a further call from ending the stream
    // twice.
    void onWritable() {
        if (next < pieces.size() && writer->canSend()) {
            const std::string& text = pieces[next++];
            BufferChain chain = buffers->allocate(text.size());
            writeToChain(chain, 0, text.data(), text.size());
            writer->trySend(BufferChainPtr(chain));
        } else if (next == pieces.size() && !writer->finished()) {
            writer->finish();
        }
    }
    void onResponse(const std::shared_ptr<WebClientResponse>& response) {
        status = response->headers().status();
    }
    void onError(unsigned code) { error = static_cast<int>(code); }

    std::shared_ptr<BufferPool> buffers;
    std::vector<std::string> pieces;
    size_t next = 0;
    std::shared_ptr<DataSourceImpl<BufferChainPtr>> writer =
        std::make_shared<DataSourceImpl<BufferChainPtr>>();
    // Written on the reactor thread and polled from the test thread, hence atomic. 0 and -1 mean
    // that no response and no error has come yet.
    std::atomic<int> status{0};
    std::atomic<int> error{-1};
};

TEST_F(RelayPeerTest, ABodyStreamedBeforeTheLoginReachesTheRelayAfterIt) {
    // Holds the token reply back so that streaming starts while the login is still under way.
    peer->command("delay /api/login/token 1");
    // Declared before the request, whose delegates point into it, so that it is destroyed after
    // it.
    Upload upload{buffers, {"stre", "amed"}};
    std::shared_ptr<WebClientRequest> request;
    thread.runSync([&] {
        request = deviceClient->createRequest(sectionOf("POST"), sectionOf("/apix/upload"));
        request->setResponseTimeout(Duration::seconds(20));
        request->setResponseHandler(makeDelegate<&Upload::onResponse>(&upload));
        request->setErrorHandler(makeDelegate<&Upload::onError>(&upload));
        upload.writer->setReadyCallback(makeDelegate<&Upload::onWritable>(&upload));
        connectPipeline<BufferChainPtr>(upload.writer, request->bodySink(), thread.reactor());
        EXPECT_EQ(request->state(), WebClientRequest::New);
        request->startStreaming();
        EXPECT_EQ(request->state(), WebClientRequest::WaitingForConnection);
    });
    ASSERT_TRUE(testing::waitUntil([&] { return upload.status != 0 || upload.error != -1; },
                                   std::chrono::seconds(15)));
    EXPECT_EQ(upload.status.load(), 200);
    // The request belongs to the reactor thread, so the test's reference is dropped there.
    thread.runSync([&] { request.reset(); });
    const auto seen = peer->requestsTo("/apix/upload");
    ASSERT_EQ(seen.size(), 1u);
    // The length is unknown when the head goes out, so the two pieces travel chunked and arrive
    // joined.
    EXPECT_EQ(seen[0].header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(seen[0].body, "streamed");
    EXPECT_TRUE(peer->requestsTo("/api/device/login/").size() == 1);
}

TEST_F(RelayPeerTest, SignallingCarriesSessionDescriptionsBothWays) {
    auto local = std::make_shared<ice::Candidate>(ice::CandidateType::Host,
                                                  SocketAddress(inet::IPv4, "127.0.0.1", 5000));
    local->priority = 2130706431;
    local->foundation = "bG9j";
    const std::string offer =
        ice::writeSessionDescription({local}, "abcdefgh", "0123456789abcdef01234567", {1});
    const auto outcome =
        run(*deviceClient, "POST", "/apix/sg/sessions", offer, [](WebClientRequest& r) {
            r.headers().addField(sectionOf("Content-Type"), sectionOf("text/plain"));
        });
    ASSERT_EQ(outcome.status, 200);
    ice::SessionDescription answer;
    ASSERT_TRUE(ice::parseSessionDescription(sectionOf(outcome.body), answer, {}));
    ASSERT_EQ(answer.candidates.size(), 1u);
    EXPECT_EQ(answer.candidates[0]->address.port(), 40000);
    EXPECT_EQ(answer.ufrag, "devfrag1");
    EXPECT_EQ(answer.obfuscationTypes, std::vector<int>{1});
}

}  // namespace
}  // namespace quorvel
