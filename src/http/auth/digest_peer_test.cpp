/*
 * Checks the Digest client code against real web servers, with curl as the transport. fetchHead
 * gets the 401 response, answerChallenges feeds its fields to an authenticator, authorize computes
 * the header value and statusWith sends it and reports the server's verdict. That order matters,
 * because authorize finds no session until a challenge has been accepted. The hashing is thus
 * judged by independent implementations and not by our own expectations.
 */
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "foundation/base/pseudo_random_source.h"
#include "http/auth/basic_client_auth_scheme.h"
#include "http/auth/digest_client_auth_scheme.h"
#include "http/auth/scheme_client_authenticator.h"
#include "http/message/http_constants.h"
#include "http/message/message_headers.h"
#include "tests/support/digest_http_peers.h"
#include "tests/support/peer_process.h"
#include "tests/support/peer_required.h"
#include "tests/support/run_process.h"

namespace quorvel {
namespace {

using testing::DigestHttpPeer;

constexpr const char* kGetText = "GET";
const StringSection kGet(kGetText, kGetText + 3);
// The password holds a double quote, which must enter the hash unescaped; the Digest header never
// shows the password itself.
const DigestHttpPeer::Account kAccount{"alice", "tarvo cameras", "s3cr\"et"};

// `name` is reported when the peer cannot be started, `label` ends the test's name, and `start`
// may return null.
struct PeerCase {
    const char* name;
    const char* label;
    std::function<std::unique_ptr<DigestHttpPeer>(const DigestHttpPeer::Account&)> start;
};

class DigestAgainstServer : public ::testing::TestWithParam<PeerCase> {
protected:
    std::string curl = testing::findProgram("curl");

    // The head of a plain GET, parsed by our own response parser.
    MessageHeaders fetchHead(const std::string& url) {
        // With -i curl prints the response head before the body, and -s keeps progress output
        // away.
        const auto result = testing::runProcess({curl, "-s", "-i", url});
        EXPECT_EQ(result.exitCode, 0);
        const size_t end = result.output.find("\r\n\r\n");
        EXPECT_NE(end, std::string::npos) << result.output;
        // The four extra bytes take in the blank line that ends the head. Without one the length
        // is 0, because npos + 4 would wrap round to 3.
        return MessageHeaders(result.output.data(), end == std::string::npos ? 0 : end + 4, true);
    }

    std::string statusWith(const std::string& url, const std::string& authorization) {
        // The body is thrown away and -w prints the status code, so the output is exactly "200" or
        // "401".
        const auto result =
            testing::runProcess({curl, "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                 "Authorization: " + authorization, url});
        return result.output;
    }

    // Both schemes share one provider. Digest is added first and so gets the first look at each
    // challenge.
    static std::unique_ptr<SchemeClientAuthenticator> authenticatorFor(
        const std::string& password) {
        auto provider = std::make_shared<SingleUserCredentialsProvider>(kAccount.user, password);
        auto authenticator = std::make_unique<SchemeClientAuthenticator>();
        authenticator->addScheme(std::make_shared<DigestClientAuthScheme>(
            provider, std::make_shared<PseudoRandomSource>()));
        authenticator->addScheme(std::make_shared<BasicClientAuthScheme>(provider));
        return authenticator;
    }

    static bool answerChallenges(SchemeClientAuthenticator& authenticator, const std::string& url,
                                 const MessageHeaders& head) {
        // A server may send several WWW-Authenticate fields; the first that yields a session ends
        // the search.
        for (const auto& field : head) {
            if (field.name() == httpheader::WwwAuthenticate &&
                authenticator.challenge(url, field.value())) {
                return true;
            }
        }
        return false;
    }
};

TEST_P(DigestAgainstServer, AnswersARealChallenge) {
    TARVO_REQUIRE_AVAILABLE(!curl.empty(), "curl");
    const auto peer = GetParam().start(kAccount);
    TARVO_REQUIRE_AVAILABLE(peer != nullptr, GetParam().name);
    const std::string url = peer->protectedUrl();

    const MessageHeaders challenge = fetchHead(url);
    ASSERT_TRUE(challenge.isValid());
    ASSERT_EQ(challenge.status(), 401);

    auto good = authenticatorFor(kAccount.password);
    ASSERT_TRUE(answerChallenges(*good, url, challenge));
    std::string authorization;
    ASSERT_TRUE(good->authorize(kGet, url, authorization));
    EXPECT_EQ(authorization.rfind("Digest ", 0), 0u);
    EXPECT_EQ(statusWith(url, authorization), "200") << authorization;
    // Same session and nonce, but the count goes from 00000001 to 00000002, so this checks that
    // the server accepts the counting as well.
    ASSERT_TRUE(good->authorize(kGet, url, authorization));
    EXPECT_EQ(statusWith(url, authorization), "200") << "second request, nc 2: " << authorization;

    // A fresh challenge gives this authenticator a nonce of its own. The 401 shows that the server
    // really checks the digest, which gives the 200s above their meaning.
    auto wrong = authenticatorFor("not the password");
    ASSERT_TRUE(answerChallenges(*wrong, url, fetchHead(url)));
    ASSERT_TRUE(wrong->authorize(kGet, url, authorization));
    EXPECT_EQ(statusWith(url, authorization), "401");
}

// The labels end the test names and hold only letters, as GoogleTest allows no spaces or dashes
// there.
INSTANTIATE_TEST_SUITE_P(
    Peers, DigestAgainstServer,
    ::testing::Values(PeerCase{"apache2", "Apache", &DigestHttpPeer::startApache},
                      PeerCase{"lighttpd", "Lighttpd", &DigestHttpPeer::startLighttpd}),
    [](const auto& peerCase) { return std::string(peerCase.param.label); });

}  // namespace
}  // namespace quorvel
