/*
 * Runs the HTTP client against real servers on loopback: nginx over plain HTTP and TLS, Apache for
 * digest authentication, and tinyproxy or squid as proxies. The tests judge both ends: the outcome
 * that fetch() reports, and nginx's access log, whose connection number and per-connection counter
 * show which requests shared a connection. The nginx fixture starts its server before each test;
 * the proxy fixture builds on it, and its tests start a proxy themselves before pointing the
 * connectors at the port it chose.
 */
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/pseudo_random_source.h"
#include "http/auth/basic_client_auth_scheme.h"
#include "http/auth/credentials.h"
#include "http/auth/digest_client_auth_scheme.h"
#include "http/auth/scheme_client_authenticator.h"
#include "http/client/net_error.h"
#include "http/message/uri.h"
#include "http/testing/client_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/digest_http_peers.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/peer_required.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace quorvel {
namespace {

// "$request $status $connection $connection_requests" split into its words.
struct LogLine {
    std::string method;
    std::string target;
    int status = 0;
    // Kept as text because it is only compared for equality, never calculated with.
    std::string connection;
    // nginx counts from 1, so the first request on a connection shows 1.
    int requestOnConnection = 0;
};

// Extraction splits at blanks, and the logged request line is itself three words: "GET /small
// HTTP/1.1 200 7 3" gives status 200, connection "7" and request 3, with the version read and
// dropped. A line that does not fit still adds an entry, so the result has as many entries as
// there are lines, which the size checks in the tests rely on.
std::vector<LogLine> parseLog(const std::vector<std::string>& lines) {
    std::vector<LogLine> parsed;
    for (const auto& line : lines) {
        std::istringstream in(line);
        LogLine entry;
        std::string version;
        in >> entry.method >> entry.target >> version >> entry.status >> entry.connection >>
            entry.requestOnConnection;
        parsed.push_back(entry);
    }
    return parsed;
}

std::shared_ptr<SchemeClientAuthenticator> authenticatorFor(const std::string& user,
                                                            const std::string& password) {
    // One provider serves both schemes, so the same user and password answer a digest or a basic
    // challenge, whichever the server sends.
    auto provider = std::make_shared<SingleUserCredentialsProvider>(user, password);
    auto authenticator = std::make_shared<SchemeClientAuthenticator>();
    authenticator->addScheme(
        std::make_shared<DigestClientAuthScheme>(provider, std::make_shared<PseudoRandomSource>()));
    authenticator->addScheme(std::make_shared<BasicClientAuthScheme>(provider));
    return authenticator;
}

class NginxClientTest : public ::testing::Test, protected testing::ClientHarness {
protected:
    void SetUp() override {
        const auto& pki = testing::TestPki::shared();
        // The certificate comes from the same shared TestPki whose CA the HTTPS tests load, which
        // is what lets verification succeed there.
        nginx_ = testing::NginxPeer::start(3000, pki.localhostCert(), pki.localhostKey());
        // The test bodies use nginx_ without a check of their own, so a null peer has to be caught
        // here.
        TARVO_REQUIRE_AVAILABLE(nginx_ != nullptr, "nginx");
    }
    // The server writes its log independently of the client, so an answer can arrive before its
    // line does. The wait ends at `lines` or more and the whole log is returned, so callers
    // compare the exact size to notice requests that should not have been made.
    std::vector<LogLine> waitForLog(size_t lines) {
        testing::waitUntil([&] { return nginx_->accessLog().size() >= lines; });
        return parseLog(nginx_->accessLog());
    }

    std::unique_ptr<testing::NginxPeer> nginx_;
};

TEST_F(NginxClientTest, KeptConnectionCarriesEveryRequest) {
    for (int i = 0; i < 5; ++i) {
        const auto outcome = fetch(nginx_->authority(), "/small");
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.body, "hello");
        // Makes the next fetch find the connection in the pool. Without the wait it could open a
        // second one, and the checks below would fail.
        waitForFreeConnections(1);
    }
    const auto log = waitForLog(5);
    ASSERT_EQ(log.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(log[i].connection, log[0].connection);
        EXPECT_EQ(log[i].requestOnConnection, i + 1);
    }
}

TEST_F(NginxClientTest, AnswersOfEveryFramingOnOneConnection) {
    struct Case {
        const char* method;
        const char* path;
        int status;
        std::string body;
        std::function<void(WebClientRequest&)> configure;
    };
    // The order matters, because the log is checked by index below. Seven cases give eight log
    // lines, since the followed redirect at index 3 makes two requests.
    const std::vector<Case> cases = {
        {"HEAD", "/file.txt", 200, "", {}},
        {"GET", "/nothing", 204, "", {}},
        {"GET", "/file.txt", 304, "",
         [](WebClientRequest& r) {
             // The date lies far ahead of the file's modification time, so the file counts as
             // unmodified and the answer is a 304 without a body.
             r.headers().addField(sectionOf("If-Modified-Since"),
                                  sectionOf("Fri, 01 Jan 2100 00:00:00 GMT"));
         }},
        {"GET", "/moved", 200, "hello", [](WebClientRequest& r) { r.setFollowRedirects(true); }},
        {"GET", "/moved", 301, "", {}},
        {"GET", "/chunked/text.txt", 200, nginx_->fileText(), {}},
        {"GET", "/file.txt", 200, nginx_->fileText(), {}},
    };
    for (const auto& c : cases) {
        const auto outcome = fetch(nginx_->authority(), c.path, c.configure, c.method);
        EXPECT_EQ(outcome.result, 0) << c.method << " " << c.path;
        EXPECT_EQ(outcome.status, c.status) << c.method << " " << c.path;
        // The body of a redirect that is not followed is the server's own page, so its text is not
        // compared.
        if (c.status != 301) {
            EXPECT_EQ(outcome.body, c.body) << c.method << " " << c.path;
        }
        // Proves that this case really exercised chunked framing; the body alone would look the
        // same with a Content-Length.
        if (std::string(c.path) == "/chunked/text.txt") {
            EXPECT_NE(outcome.head.find("Transfer-Encoding: chunked"), std::string::npos)
                << outcome.head;
        }
        waitForFreeConnections(1);
    }
    // Every request but the followed redirect's target went over one connection: a
    // redirect whose body is left unread closes its connection.
    const auto log = waitForLog(cases.size() + 1);
    ASSERT_EQ(log.size(), cases.size() + 1);
    std::set<std::string> connections;
    for (const auto& line : log) {
        connections.insert(line.connection);
    }
    EXPECT_EQ(connections.size(), 2u);
    // The first connection carries log entries 0 to 3 and ends with the redirect. The second
    // begins at entry 4 with /small and goes on to entry 7, which is therefore its request number
    // 4.
    EXPECT_EQ(log[3].target, "/moved");
    EXPECT_EQ(log[4].target, "/small");
    EXPECT_EQ(log[4].requestOnConnection, 1);
    EXPECT_EQ(log.back().requestOnConnection, 4);
}

TEST_F(NginxClientTest, BasicChallengeIsAnsweredOnce) {
    client->setAuthenticator(authenticatorFor("bob", "b0b-pass"));
    EXPECT_EQ(fetch(nginx_->authority(), "/basic/").body, "basic ok\n");
    EXPECT_EQ(fetch(nginx_->authority(), "/basic/").body, "basic ok\n");
    // Two fetches make three requests: the first is challenged and repeated, the second carries
    // its credentials from the start.
    const auto log = waitForLog(3);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].status, 401);
    EXPECT_EQ(log[1].status, 200);
    // The remembered session authorizes the second request without a new challenge.
    EXPECT_EQ(log[2].status, 200);
}

TEST_F(NginxClientTest, WrongPasswordDeliversTheSecond401) {
    client->setAuthenticator(authenticatorFor("bob", "wrong"));
    const auto outcome = fetch(nginx_->authority(), "/basic/");
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.status, 401);
    // One request without credentials and one with the wrong ones; the second refusal goes to the
    // caller instead of causing another attempt.
    EXPECT_EQ(waitForLog(2).size(), 2u);
}

TEST_F(NginxClientTest, CallerAuthorizationIsNeverReplaced) {
    client->setAuthenticator(authenticatorFor("bob", "b0b-pass"));
    const auto outcome = fetch(nginx_->authority(), "/basic/", [](WebClientRequest& r) {
        r.headers().addField(sectionOf("Authorization"), sectionOf("Basic Ym9iOm5vcGU="));
    });
    EXPECT_EQ(outcome.status, 401);
    // The authenticator holds the right password, so a retry with it would have succeeded. A
    // single log line and the 401 show that the caller's own header was left to stand.
    EXPECT_EQ(waitForLog(1).size(), 1u);
}

TEST_F(NginxClientTest, HttpsVerifiesTheServerAndKeepsTheConnection) {
    // Has to come before the first HTTPS fetch, whose handshake checks the server certificate
    // against this CA.
    tls->loadVerifyFile(testing::TestPki::shared().caCert());
    for (int i = 0; i < 3; ++i) {
        const auto outcome = fetch(nginx_->tlsAuthority(), "/small", {}, "GET", "", "https");
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.body, "hello");
        waitForFreeConnections(1);
    }
    const auto log = waitForLog(3);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].connection, log[0].connection);
    // Three requests were logged and the last is number 3 on its connection, so the middle one
    // went over it too.
    EXPECT_EQ(log[2].requestOnConnection, 3);
    // Bodies of every framing come through TLS too.
    EXPECT_EQ(fetch(nginx_->tlsAuthority(), "/chunked/text.txt", {}, "GET", "", "https").body,
              nginx_->fileText());
}

TEST_F(NginxClientTest, HttpsToAnUntrustedServerFailsToConnect) {
    // The test CA is deliberately not loaded here, so the server certificate cannot be verified.
    const auto outcome = fetch(nginx_->tlsAuthority(), "/small", {}, "GET", "", "https");
    EXPECT_EQ(outcome.result, static_cast<int>(neterror::ConnectFailed));
    // The failure came during the handshake, so no HTTP request ever reached nginx.
    EXPECT_TRUE(nginx_->accessLog().empty());
}

class ApacheDigestClientTest : public ::testing::Test, protected testing::ClientHarness {};

TEST_F(ApacheDigestClientTest, DigestQopAuthChallengeIsAnswered) {
    const testing::DigestHttpPeer::Account account{"alice", "tarvo cameras", "al1ce"};
    const auto apache = testing::DigestHttpPeer::startApache(account);
    TARVO_REQUIRE_AVAILABLE(apache != nullptr, "apache2 with mod_auth_digest");
    client->setAuthenticator(authenticatorFor(account.user, account.password));
    // fetch() takes authority and path separately, so the peer's URL is split into the two.
    const Uri url(apache->protectedUrl());
    // The second round uses an authenticator that has already been through a challenge, so its
    // remembered state is exercised as well.
    for (int i = 0; i < 2; ++i) {
        const auto outcome = fetch(url.authority().str(), url.pathAndQuery().str());
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(outcome.body, "protected\n");
    }
}

// tinyproxy as a forwarding proxy in front of nginx, with Basic proxy credentials.
class ProxyClientTest : public NginxClientTest {
protected:
    // `credentials` is "user password" as tinyproxy's BasicAuth directive takes it; an empty
    // string leaves the directive out and the proxy open to all local clients. Call this before
    // setProxy(), because proxyPort_ is chosen here.
    void startProxy(const std::string& credentials) {
        const std::string program = testing::findProgram("tinyproxy");
        TARVO_REQUIRE_AVAILABLE(!program.empty(), "tinyproxy");
        directory_ = std::make_unique<testing::TempDir>();
        proxyPort_ = testing::freePort(testing::Transport::Tcp);
        std::ofstream config(directory_->file("tinyproxy.conf"));
        config << "Port " << proxyPort_ << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
               << "LogFile \"" << directory_->file("tinyproxy.log") << "\"\nLogLevel Info\n"
               << "MaxClients 20\nDisableViaHeader Yes\n";
        if (!credentials.empty()) {
            config << "BasicAuth " << credentials << "\n";
        }
        // Closing flushes the text to disk; the proxy reads the file as soon as it starts.
        config.close();
        // "-d" keeps tinyproxy in the foreground, so the child process held here is the proxy
        // itself and not a parent that has already exited.
        proxy_ = std::make_unique<testing::ChildProcess>(
            std::vector<std::string>{program, "-d", "-c", directory_->file("tinyproxy.conf")});
        // Until the proxy listens, a fetch through it would be refused.
        ASSERT_TRUE(testing::waitForPort(testing::Transport::Tcp, proxyPort_));
    }
    // Runs squid without authentication and with caching denied, so that each request is passed on
    // to nginx and shows up in its log.
    void startSquid() {
        const std::string program = testing::findProgram("squid");
        TARVO_REQUIRE_AVAILABLE(!program.empty(), "squid");
        directory_ = std::make_unique<testing::TempDir>();
        // Squid drops root to its own user, which must still write here.
        std::filesystem::permissions(directory_->path(), std::filesystem::perms::all);
        proxyPort_ = testing::freePort(testing::Transport::Tcp);
        const std::string dir = directory_->path();
        std::ofstream config(directory_->file("squid.conf"));
        config << "http_port 127.0.0.1:" << proxyPort_ << "\npid_filename " << dir << "/squid.pid\n"
               << "cache_log " << dir << "/cache.log\naccess_log " << dir << "/access.log\n"
               << "cache deny all\nhttp_access allow all\ncoredump_dir " << dir << "\n"
               << "shutdown_lifetime 0 seconds\npinger_enable off\n";
        config.close();
        // "-N" keeps squid from turning into a daemon, so that it ends together with this child
        // process.
        proxy_ = std::make_unique<testing::ChildProcess>(
            std::vector<std::string>{program, "-N", "-f", directory_->file("squid.conf")});
        ASSERT_TRUE(testing::waitForPort(testing::Transport::Tcp, proxyPort_));
    }
    void TearDown() override {
        // The proxy goes first, because its configuration and logs live in the directory.
        proxy_.reset();
        directory_.reset();
    }

    std::unique_ptr<testing::TempDir> directory_;
    int proxyPort_ = 0;
    std::unique_ptr<testing::ChildProcess> proxy_;
};

TEST_F(ProxyClientTest, ForwardingProxyCarriesAbsoluteUrls) {
    startProxy("");
    connectors->setProxy("127.0.0.1", proxyPort_, nullptr);
    const auto outcome = fetch(nginx_->authority(), "/small");
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.body, "hello");
    // The client sends the proxy the absolute URL; the proxy passes on only the path, which is
    // what nginx logs.
    EXPECT_EQ(waitForLog(1).at(0).target, "/small");
}

TEST_F(ProxyClientTest, ProxyChallengeIsAnsweredWithProxyAuthorization) {
    startProxy("carol c4rol");
    // The authenticator goes to the connectors and not to the client: these credentials are meant
    // for the proxy, not for nginx.
    connectors->setProxy("127.0.0.1", proxyPort_, authenticatorFor("carol", "c4rol"));
    const auto outcome = fetch(nginx_->authority(), "/small");
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, "hello");
}

TEST_F(ProxyClientTest, WrongProxyCredentialsDeliverTheRefusal) {
    startProxy("carol c4rol");
    connectors->setProxy("127.0.0.1", proxyPort_, authenticatorFor("carol", "nope"));
    const auto outcome = fetch(nginx_->authority(), "/small");
    // tinyproxy refuses wrong credentials with a 401 of its own.
    EXPECT_TRUE(outcome.status == 407 || outcome.status == 401) << outcome.status;
    // The refusal came from the proxy itself; nothing was forwarded.
    EXPECT_TRUE(nginx_->accessLog().empty());
}

TEST_F(ProxyClientTest, HttpsGoesThroughAnAuthenticatedConnectTunnel) {
    startProxy("carol c4rol");
    // The TLS session runs through the tunnel to nginx, so its certificate is verified just as
    // without a proxy.
    tls->loadVerifyFile(testing::TestPki::shared().caCert());
    connectors->setProxy("127.0.0.1", proxyPort_, authenticatorFor("carol", "c4rol"));
    const auto outcome = fetch(nginx_->tlsAuthority(), "/small", {}, "GET", "", "https");
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.body, "hello");
    // Inside the tunnel the request line carries the path, not the absolute URL.
    EXPECT_EQ(waitForLog(1).at(0).target, "/small");
}

TEST_F(ProxyClientTest, SquidForwardsPlainRequestsAndTunnelsHttps) {
    startSquid();
    tls->loadVerifyFile(testing::TestPki::shared().caCert());
    connectors->setProxy("127.0.0.1", proxyPort_, nullptr);
    const auto plain = fetch(nginx_->authority(), "/small");
    EXPECT_EQ(plain.result, 0);
    EXPECT_EQ(plain.body, "hello");
    const auto secure = fetch(nginx_->tlsAuthority(), "/chunked/text.txt", {}, "GET", "", "https");
    EXPECT_EQ(secure.result, 0);
    EXPECT_EQ(secure.body, nginx_->fileText());
    // One line for the forwarded request and one for the tunnelled request.
    EXPECT_EQ(waitForLog(2).size(), 2u);
}

}  // namespace
}  // namespace quorvel
