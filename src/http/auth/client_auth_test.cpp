/*
 * Checks how Basic and Digest client authentication answers challenges, at three levels: static
 * functions against fixed strings, sessions made by one scheme, and an authenticator that picks a
 * session by URL. Credentials come from a provider with a single user and client nonces from a
 * predictable source, so whole Digest values can be compared as literals. A Digest session counts
 * its requests, which makes the number and order of authorize() calls in a test part of the
 * expected values.
 */
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "foundation/base/random_source.h"
#include "foundation/log/logger.h"
#include "http/auth/basic_client_auth_scheme.h"
#include "http/auth/credentials.h"
#include "http/auth/digest_client_auth_scheme.h"
#include "http/auth/scheme_client_authenticator.h"
#include "tests/support/log_capture.h"

namespace quorvel {
namespace {

StringSection s(const char* text) {
    return StringSection(text, text + std::strlen(text));
}

// Bytes 1, 2, 3, ... so that a client nonce reads "0102030405060708".
class CountingRandomSource : public RandomSource {
public:
    // Constant, as the client nonces expected below come from fill() alone.
    uint32_t next32() override { return 0; }
    uint64_t next64() override { return 0; }
    void fill(uint8_t* buffer, uint64_t count) override {
        ++fills;
        for (uint64_t i = 0; i < count; ++i) {
            // Starts again at 1 on each call, so requests share one client nonce and their
            // responses differ through the request count.
            buffer[i] = static_cast<uint8_t>(i + 1);
        }
    }
    // Since the nonces are all alike, this count is what shows that a session asked for a new one
    // each time.
    int fills = 0;
};

// The schemes are built from mufasa and random, so those two must stay declared before them:
// members are initialized in the order of declaration.
struct AuthFixture : ::testing::Test {
    std::shared_ptr<CredentialsProvider> mufasa =
        std::make_shared<SingleUserCredentialsProvider>("Mufasa", "Circle Of Life");
    std::shared_ptr<CountingRandomSource> random = std::make_shared<CountingRandomSource>();
    DigestClientAuthScheme digest{mufasa, random};
    BasicClientAuthScheme basic{mufasa};

    std::string authorize(WebClientAuthScheme::AuthSession& session, const char* url) {
        std::string value;
        // The method is fixed to GET, and it enters the Digest response, so the response literals
        // below hold for GET only.
        EXPECT_TRUE(session.authorize(s("GET"), url, value));
        return value;
    }
};

constexpr const char* kRfcChallenge =
    "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

TEST(BasicAuthorization, EncodesUserAndPasswordWithTheirColon) {
    EXPECT_EQ(makeBasicAuthorization({"Aladdin", "open sesame"}),
              "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // With both parts empty the colon is still encoded, and ":" alone gives "Og==".
    EXPECT_EQ(makeBasicAuthorization({}), "Basic Og==");
}

TEST(DigestRequestDigest, MatchesTheRfcExamples) {
    DigestClientAuthScheme::Challenge rfc2617{
        "testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "", false, true};
    // Count and client nonce are passed in directly, so the result depends on neither a session
    // nor the random source.
    EXPECT_EQ(DigestClientAuthScheme::requestDigest({"Mufasa", "Circle Of Life"}, rfc2617, s("GET"),
                                                    "/dir/index.html", "00000001", "0a4f113b"),
              "6629fae49393a05397450978507c4ef1");
    DigestClientAuthScheme::Challenge rfc7616{
        "http-auth@example.org", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "", false, true};
    // The password here is spelled "Circle of Life" and the one above "Circle Of Life". The case
    // of that letter changes the hash, so the two must not be made alike.
    EXPECT_EQ(DigestClientAuthScheme::requestDigest({"Mufasa", "Circle of Life"}, rfc7616, s("GET"),
                                                    "/dir/index.html", "00000001",
                                                    "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"),
              "8ca523f5e9506fed4657c9700eebdbec");
}

TEST_F(AuthFixture, DigestSessionSignsEachRequestWithAFreshCountAndNonce) {
    auto session = digest.createSession("http://host.com/dir/index.html", s(kRfcChallenge));
    ASSERT_TRUE(session);
    EXPECT_EQ(authorize(*session, "http://host.com/dir/index.html"),
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
              "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
              "response=\"dba4d14f79ad745c98c4e9297793c1fa\", "
              "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", qop=auth, nc=00000001, "
              "cnonce=\"0102030405060708\"");
    // Requests 2 to 10, so that the next one is the eleventh and shows the count in hexadecimal:
    // 0000000B, not 00000011.
    for (int i = 2; i <= 10; ++i) {
        authorize(*session, "http://host.com/dir/index.html");
    }
    const std::string eleventh = authorize(*session, "http://host.com/dir/index.html");
    EXPECT_NE(eleventh.find("nc=0000000B"), std::string::npos) << eleventh;
    EXPECT_NE(eleventh.find("response=\"8ee4946bdda17a326d322c8a4390b185\""), std::string::npos);
    // One for the first request, nine in the loop and one for the eleventh.
    EXPECT_EQ(random->fills, 11);
}

TEST_F(AuthFixture, DigestWithoutQopAndWithMd5Sess) {
    auto plain = digest.createSession(
        "http://host.com",
        s("Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\""));
    ASSERT_TRUE(plain);
    // Without qop in the challenge the value carries no qop, nc or cnonce, and without opaque no
    // opaque either. The URL has no path, so uri becomes "/".
    EXPECT_EQ(authorize(*plain, "http://host.com"),
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
              "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/\", "
              "response=\"7031d615259b0fef7052f2310eb60092\"");

    auto sess = digest.createSession(
        "http://host.com/", s("Digest realm=\"testrealm@host.com\", algorithm=MD5-SESS, qop=auth, "
                              "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\""));
    ASSERT_TRUE(sess);
    const std::string value = authorize(*sess, "http://host.com/dir/index.html");
    EXPECT_NE(value.find("response=\"a1e742e1c190be931b174edccb02de70\""), std::string::npos)
        << value;
    // The algorithm is written as "MD5-sess" although the challenge spelled it "MD5-SESS".
    EXPECT_NE(value.find(", algorithm=MD5-sess, qop=auth"), std::string::npos) << value;
}

TEST_F(AuthFixture, DigestRefusesUnusableChallenges) {
    // A qop list must contain the exact token auth, at any place, and "Auth" does not count. The
    // algorithm may be MD5 or MD5-sess in any case, but not empty. The nonce must be present and
    // not empty, while the realm may be missing. The scheme word ignores case but must match as a
    // whole, so "Digestive" is refused.
    const struct {
        const char* challenge;
        bool accepted;
    } cases[] = {
        {"Digest realm=r, nonce=n, qop=\"auth-int\"", false},
        {"Digest realm=r, nonce=n, qop=\"auth,auth-int\"", true},
        {"Digest realm=r, nonce=n, qop=\"auth-int, auth\"", true},
        {"Digest realm=r, nonce=n, qop=\"Auth\"", false},
        {"Digest realm=r, nonce=n, algorithm=SHA-256", false},
        {"Digest realm=r, nonce=n, algorithm=\"\"", false},
        {"Digest realm=r, nonce=n, algorithm=md5", true},
        {"Digest realm=r, nonce=n, algorithm=Md5-Sess", true},
        {"Digest realm=r", false},
        {"Digest realm=r, nonce=\"\"", false},
        {"digest nonce=n", true},
        {"Basic realm=r, nonce=n", false},
        {"Digestive realm=r, nonce=n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(digest.createSession("http://h/", s(c.challenge)) != nullptr, c.accepted)
            << c.challenge;
    }
}

TEST_F(AuthFixture, DigestProtectsItsDomainOnTheChallengedServerOnly) {
    const struct {
        const char* challenge;
        std::vector<std::string> urls;
    } cases[] = {
        {"Digest nonce=n", {"http://h:81/"}},
        {"Digest nonce=n, domain=\"\"", {"http://h:81/"}},
        {"Digest nonce=n, domain=\"/a\"", {"http://h:81/a"}},
        {"Digest nonce=n, domain=\"/a  b/c http://h:81/d http://other/e //evil/f\"",
         {"http://h:81/a", "http://h:81/b/c", "http://h:81/d"}},
    };
    for (const auto& c : cases) {
        auto session = digest.createSession("http://h:81/x/y", s(c.challenge));
        ASSERT_TRUE(session) << c.challenge;
        // The old entry must be gone afterwards: the list is replaced, not added to.
        std::vector<std::string> urls{"stale"};
        session->protectionSpace(urls);
        EXPECT_EQ(urls, c.urls) << c.challenge;
    }
}

TEST_F(AuthFixture, DigestQuotesAndEscapesWhatItWrites) {
    auto provider = std::make_shared<SingleUserCredentialsProvider>("a\"b\\c", "p");
    DigestClientAuthScheme scheme(provider, random);
    auto session = scheme.createSession("http://h/", s(R"(Digest realm="r\"1", nonce="n")"));
    ASSERT_TRUE(session);
    const std::string value = authorize(*session, "http://h/p?q=\"x\"");
    // The user a"b\c is written as a\"b\\c. The realm arrives escaped as r\"1, is read as r"1 and
    // is escaped again on the way out. rfind() with position 0 can match at the start only, so
    // this compares the beginning and leaves the response open.
    EXPECT_EQ(value.rfind("Digest username=\"a\\\"b\\\\c\", realm=\"r\\\"1\", nonce=\"n\", "
                          "uri=\"/p?q=\\\"x\\\"\", response=",
                          0),
              0u)
        << value;
}

TEST_F(AuthFixture, BasicSessionCoversTheServer) {
    // Refused for a missing realm, an empty realm and a foreign scheme word, in that order; the
    // lower-case "basic" after them is accepted.
    EXPECT_FALSE(basic.createSession("s://h:80/a/b", s("Basic")));
    EXPECT_FALSE(basic.createSession("s://h:80/a/b", s("Basic realm=\"\"")));
    EXPECT_FALSE(basic.createSession("s://h:80/a/b", s("Digest realm=cam")));
    auto session = basic.createSession("s://h:80/a/b", s("basic realm=cam"));
    ASSERT_TRUE(session);
    std::vector<std::string> urls;
    session->protectionSpace(urls);
    EXPECT_EQ(urls, std::vector<std::string>{"s://h:80/"});
    std::string value = "untouched";
    EXPECT_TRUE(session->authorize(s("POST"), "s://h:80/x", value));
    EXPECT_EQ(value, "Basic TXVmYXNhOkNpcmNsZSBPZiBMaWZl");

    BasicClientAuthScheme nobody(std::make_shared<SingleUserCredentialsProvider>("", "p"));
    // The session is created even though the provider has no user to offer, because credentials
    // are first asked for in authorize().
    auto empty = nobody.createSession("s://h/", s("Basic realm=cam"));
    value = "untouched";
    // A refusal has to leave value alone, which the marker text makes visible.
    EXPECT_FALSE(empty->authorize(s("GET"), "s://h/", value));
    EXPECT_EQ(value, "untouched");
}

// The authenticator gets schemes of its own, which share the provider and the random source with
// the base fixture.
struct AuthenticatorFixture : AuthFixture {
    SchemeClientAuthenticator authenticator;
    AuthenticatorFixture() {
        authenticator.addScheme(std::make_shared<DigestClientAuthScheme>(mufasa, random));
        authenticator.addScheme(std::make_shared<BasicClientAuthScheme>(mufasa));
    }
    bool authorizes(const char* url, std::string& value) {
        return authenticator.authorize(s("GET"), url, value);
    }
};

TEST_F(AuthenticatorFixture, RemembersSessionsPerAuthorityAndUrlPrefix) {
    testing::LogCapture capture("schemeauthenticator");
    log::setLogLevel("schemeauthenticator", log::Debug);
    std::string value;
    // No challenge has been seen yet, so there is no session to authorize with.
    EXPECT_FALSE(authorizes("s://h:80/x", value));
    EXPECT_TRUE(authenticator.challenge("s://h:80/a/b?token=abc", s("Basic realm=cam")));
    EXPECT_TRUE(authenticator.challenge("s://u:secret@h:82/?token=abc&x", s("Basic realm=cam")));
    // Adds Digest sessions for /a and /a/b on a server whose root the first Basic challenge
    // already covers.
    EXPECT_TRUE(authenticator.challenge("s://h:80/a/b", s("Digest nonce=n, domain=\"/a /a/b\"")));
    log::resetLogLevels();

    EXPECT_TRUE(authorizes("s://h:80/x", value));
    EXPECT_EQ(value.rfind("Basic ", 0), 0u);
    // This URL lies under the root, /a and /a/b alike; the Basic session for the root was stored
    // first and is the one used.
    EXPECT_TRUE(authorizes("s://h:80/a/b/c", value));
    EXPECT_EQ(value.rfind("Basic ", 0), 0u) << "the first stored prefix wins, not the longest";
    // Ports 80 and 82 have been challenged, 81 has not: the port is part of what a session is
    // bound to.
    EXPECT_FALSE(authorizes("s://h:81/x", value));

    // The logged URL keeps the parameter's name and loses its value, and the user and password
    // before the host are left out as well.
    EXPECT_TRUE(capture.contains("Challenging s://h:80/a/b?token= - Basic"));
    EXPECT_TRUE(capture.contains("Adding session s://h:80/a"));
    EXPECT_TRUE(capture.contains("Challenging s://h:82/?token=&x - Basic"));
    // Goes through each captured line, so that a password, a token value or a challenge parameter
    // in some other message would be noticed too.
    for (const auto& text : capture.texts()) {
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        EXPECT_EQ(text.find("abc"), std::string::npos) << text;
        EXPECT_EQ(text.find("realm=cam"), std::string::npos) << text;
    }
}

TEST_F(AuthenticatorFixture, NewChallengeReplacesTheSessionForTheSameUrl) {
    ASSERT_TRUE(authenticator.challenge("s://h/", s("Digest nonce=first, qop=auth")));
    std::string first;
    // Uses up count 1 of the first session. If that session were kept and merely given the new
    // nonce, the next request would read nc=00000002.
    ASSERT_TRUE(authorizes("s://h/p", first));
    ASSERT_TRUE(authenticator.challenge("s://h/", s("Digest nonce=second, qop=auth")));
    std::string value;
    ASSERT_TRUE(authorizes("s://h/p", value));
    EXPECT_NE(value.find("nonce=\"second\""), std::string::npos);
    EXPECT_NE(value.find("nc=00000001"), std::string::npos) << "a new session counts from 1";
    // Neither scheme accepts "Negotiate", so the challenge is reported as not handled.
    EXPECT_FALSE(authenticator.challenge("s://h/", s("Negotiate abc")));
}

}  // namespace
}  // namespace quorvel
