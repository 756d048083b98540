/*
 * Runs real connectors on a reactor thread against local scripted servers, with resolvers defined
 * here where a test needs a fixed answer or none. The fixture's connect() starts an attempt on the
 * reactor thread and its outcome lands in result_. The test thread polls result_.code until it
 * leaves -1, then inspects the socket and the connector through runSync on the reactor thread.
 * Since result_ is reused, a test that connects more than once must set the code back to -1 before
 * each further attempt.
 */
#include "http/client/net_http_connector.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "foundation/net/asio_listener.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/net/async_listener.h"
#include "foundation/net/name_resolver.h"
#include "foundation/net/net_name_resolver.h"
#include "foundation/reactor/reactor.h"
#include "foundation/tls/async_ssl_socket_factory.h"
#include "http/auth/basic_client_auth_scheme.h"
#include "http/auth/credentials.h"
#include "http/auth/scheme_client_authenticator.h"
#include "http/client/net_error.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

using testing::ScriptedHttpServer;

// Answers every lookup with fixed addresses, posted like a real resolver, and
// records what it was asked.
class FixedResolver : public NameResolver {
public:
    FixedResolver(std::shared_ptr<Reactor> reactor, std::vector<SocketAddress> answer)
        : reactor_(std::move(reactor)), answer_(std::move(answer)) {}
    void resolve(const AsyncHandle& owner, const StringSection& host, const StringSection& service,
                 const Callback& callback) override {
        // Host and service are joined by a space, so a lookup reads like localhost http and one
        // string shows both what was asked and for which service.
        asked.push_back(host.str() + " " + service.str());
        // The answer arrives after resolve() has returned and is read from this object then, so
        // the resolver must live that long; the connector holds it through a shared_ptr.
        reactor_->post(owner, [this, callback] { callback(answer_); });
    }
    std::vector<std::string> asked;

private:
    std::shared_ptr<Reactor> reactor_;
    std::vector<SocketAddress> answer_;
};

// Collects the outcome on the reactor thread for the test thread to read. A code of -1 means no
// answer yet, and 0 is success.
struct ConnectResult {
    void onConnect(unsigned c, const std::shared_ptr<AsyncSocket>& s) {
        // The socket is stored before the atomic code, so a thread that sees the new code also
        // sees the socket that belongs to it.
        socket = s;
        code = static_cast<int>(c);
    }
    std::atomic<int> code{-1};
    std::shared_ptr<AsyncSocket> socket;
};

class NetHttpConnectorTest : public ::testing::Test {
protected:
    // The connector may be used on the reactor thread only, so it and the socket it delivered are
    // released there, while thread_ is still running.
    ~NetHttpConnectorTest() override {
        thread_.runSync([this] {
            connector_.reset();
            result_.socket.reset();
        });
    }
    // An empty proxyHost means no proxy. The lambda captures the arguments by reference, which
    // relies on runSync finishing the work before it returns.
    void connect(std::shared_ptr<NameResolver> resolver, const std::string& scheme,
                 const std::string& destination, const std::string& proxyHost = "",
                 int proxyPort = 0,
                 std::shared_ptr<WebClientAuthenticator> proxyAuthenticator = nullptr) {
        thread_.runSync([&] {
            NetHttpConnectorFactory factory(thread_.reactor(), sockets_, tls_, std::move(resolver));
            factory.setProxy(proxyHost, proxyPort, std::move(proxyAuthenticator));
            factory.setConnectTimeout(connectTimeout_);
            // Replaces the connector of an earlier attempt, on the reactor thread. The local
            // factory may go away right after this, because the connector holds its own
            // references.
            connector_ = factory.create();
            connector_->connect(handle_, scheme, destination,
                                makeDelegate<&ConnectResult::onConnect>(&result_));
        });
    }

    // Declared first and therefore destroyed last, after the socket factories and the handle that
    // depend on its reactor.
    testing::ReactorThread thread_;
    std::shared_ptr<AsioSocketFactory> sockets_ =
        std::make_shared<AsioSocketFactory>(thread_.reactor());
    std::shared_ptr<AsyncSslSocketFactory> tls_ =
        std::make_shared<AsyncSslSocketFactory>(thread_.reactor(), sockets_);
    std::shared_ptr<HttpConnector> connector_;
    AsyncHandle handle_;
    ConnectResult result_;
    Duration connectTimeout_ = NetHttpConnector::kConnectTimeout;
};

// Never answers a lookup.
class SilentResolver : public NameResolver {
public:
    // The callback is dropped, so only the connector's deadline can end a connect that uses this
    // resolver.
    void resolve(const AsyncHandle&, const StringSection&, const StringSection&,
                 const Callback&) override {}
};

// Gives a reply with no content and hold set, for a peer that accepts the connection and then says
// nothing.
ScriptedHttpServer::Reply silence(const ScriptedHttpServer::Request&, int) {
    ScriptedHttpServer::Reply reply;
    reply.hold = true;
    return reply;
}

// Covers a destination as the server states it and one by name, both through the real resolver.
// The name localhost may yield addresses of both families, in which case the default preference
// for IPv4 decides.
TEST_F(NetHttpConnectorTest, ConnectsToResolvedNamesAndAddresses) {
    ScriptedHttpServer server([](const auto&, int) { return ScriptedHttpServer::Reply{}; });
    for (const std::string& destination :
         {server.authority(), "localhost:" + std::to_string(server.port())}) {
        // Without this the second wait would return at once on the first round's 0.
        result_.code = -1;
        connect(std::make_shared<NetNameResolver>(thread_.reactor()), "http", destination);
        ASSERT_TRUE(testing::waitUntil([&] { return result_.code.load() != -1; })) << destination;
        EXPECT_EQ(result_.code.load(), 0) << destination;
        thread_.runSync([&] {
            // A fatal assertion leaves only this lambda, which is enough to keep the next line
            // from using a null socket.
            ASSERT_TRUE(result_.socket);
            EXPECT_EQ(result_.socket->remoteAddress().port(), server.port());
            EXPECT_FALSE(connector_->isViaProxy());
        });
    }
}

TEST_F(NetHttpConnectorTest, FailuresCarryTheirCodes) {
    // A free port has no listener, so dialling it on the loopback address is refused. That gives a
    // TCP failure without any outside host.
    const int closedPort = testing::freePort(testing::Transport::Tcp);
    const SocketAddress nowhere(inet::IPv4, "127.0.0.1", closedPort);
    // An empty answer fails before a socket is created, so the code can come only from the lookup
    // step.
    connect(std::make_shared<FixedResolver>(thread_.reactor(), std::vector<SocketAddress>{}),
            "http", "no.such.host");
    ASSERT_TRUE(testing::waitUntil([&] { return result_.code.load() != -1; }));
    EXPECT_EQ(result_.code.load(), static_cast<int>(neterror::BadHostName));

    result_.code = -1;
    connect(std::make_shared<FixedResolver>(thread_.reactor(), std::vector<SocketAddress>{nowhere}),
            "http", "closed");
    ASSERT_TRUE(testing::waitUntil([&] { return result_.code.load() != -1; }));
    EXPECT_EQ(result_.code.load(), static_cast<int>(neterror::ConnectFailed));

    thread_.runSync([&] {
        NetHttpConnectorFactory factory(thread_.reactor(), sockets_, nullptr,
                                        std::make_shared<NetNameResolver>(thread_.reactor()));
        // The exception comes straight out of connect(), before the lookup, so the host name does
        // not matter and an empty handler is enough.
        EXPECT_THROW(factory.create()->connect(handle_, "https", "h", {}), std::runtime_error);
    });
}

TEST_F(NetHttpConnectorTest, PreferredFamilyWinsAndOnlyIpv6IsTakenAsIs) {
    ScriptedHttpServer server([](const auto&, int) { return ScriptedHttpServer::Reply{}; });
    const SocketAddress v6(inet::IPv6, "::1", server.port());
    const SocketAddress v4(inet::IPv4, "127.0.0.1", server.port());
    // IPv6 is listed first on purpose: taking simply the first address would choose ::1, so an
    // IPv4 peer shows that the preference was applied.
    auto resolver =
        std::make_shared<FixedResolver>(thread_.reactor(), std::vector<SocketAddress>{v6, v4});
    connect(resolver, "http", "dual");
    ASSERT_TRUE(testing::waitUntil([&] { return result_.code.load() != -1; }));
    EXPECT_EQ(result_.code.load(), 0);
    thread_.runSync([&] { EXPECT_EQ(result_.socket->remoteAddress().addressType(), inet::IPv4); });
}

TEST_F(NetHttpConnectorTest, ProxyIsUsedExceptForBareLocalhost) {
    ScriptedHttpServer proxy([](const auto&, int) { return ScriptedHttpServer::Reply{}; });
    const SocketAddress address(inet::IPv4, "127.0.0.1", proxy.port());
    struct Case {
        std::string destination;
        bool viaProxy;
        std::string asked;
    };
    // Only the bare name localhost skips the proxy; with a port added it is sent there like any
    // other host. The asked text tells the routes apart, since it names either the proxy or the
    // destination.
    const std::vector<Case> cases = {
        {"camera:8080", true, "127.0.0.1:" + std::to_string(proxy.port()) + " http"},
        {"localhost", false, "localhost http"},
        {"localhost:8080", true, "127.0.0.1:" + std::to_string(proxy.port()) + " http"},
    };
    for (const auto& c : cases) {
        result_.code = -1;
        // Each name resolves to the proxy's port, so even localhost without a port reaches a
        // listener and the connect can complete.
        auto resolver =
            std::make_shared<FixedResolver>(thread_.reactor(), std::vector<SocketAddress>{address});
        connect(resolver, "http", c.destination, "127.0.0.1", proxy.port());
        ASSERT_TRUE(testing::waitUntil([&] { return result_.code.load() != -1; }));
        thread_.runSync([&] {
            // The route differs between the cases but the proxy URL does not, because it reflects
            // the setting and not the path taken.
            EXPECT_EQ(connector_->isViaProxy(), c.viaProxy) << c.destination;
            EXPECT_EQ(connector_->proxyUrl(),
                      "http://127.0.0.1:" + std::to_string(proxy.port()) + "/");
            ASSERT_EQ(resolver->asked.size(), 1u);
            EXPECT_EQ(resolver->asked[0], c.asked) << c.destination;
        });
    }
}

TEST_F(NetHttpConnectorTest, ConnectRepliesOtherThan200Fail) {
    struct Case {
        const char* name;
        std::vector<std::string> replies;
        bool withAuthenticator;
        int code;
        int connections;
    };
    const std::string challenge =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
        "Content-Length: 0\r\n\r\n";
    // The connection count shows whether a retry took place. Only the 407 with an authenticator
    // leads to a second connection, and the second 407 on it ends the connect. The empty reply
    // followed by a close stands for a proxy that hangs up without answering.
    const std::vector<Case> cases = {
        {"502",
         {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"},
         false,
         neterror::ProxyConnectFailed,
         1},
        {"garbage", {"NOT HTTP AT ALL\r\n\r\n"}, false, neterror::ProxyConnectFailed, 1},
        {"407 without authenticator", {challenge}, false, neterror::ProxyAuthFailed, 1},
        {"407 twice", {challenge, challenge}, true, neterror::ProxyAuthFailed, 2},
        {"closed", {""}, false, neterror::ProxyConnectFailed, 1},
    };
    auto provider = std::make_shared<SingleUserCredentialsProvider>("u", "p");
    for (const auto& c : cases) {
        testing::LogCapture capture("httpconnector");
        ScriptedHttpServer proxy([&](const ScriptedHttpServer::Request& request, int) {
            ScriptedHttpServer::Reply reply;
            // The connection number picks the reply, limited to the last one, so a connection
            // beyond the list repeats that reply instead of making at() throw.
            reply.pieces = {
                c.replies.at(std::min<size_t>(request.connection, c.replies.size() - 1))};
            reply.close = true;
            return reply;
        });
        // Made anew for each case, so nothing learned from one proxy's challenge carries over to
        // the next. It stays null where the case wants no authenticator.
        std::shared_ptr<SchemeClientAuthenticator> authenticator;
        if (c.withAuthenticator) {
            authenticator = std::make_shared<SchemeClientAuthenticator>();
            authenticator->addScheme(std::make_shared<BasicClientAuthScheme>(provider));
        }
        result_.code = -1;
        connect(std::make_shared<NetNameResolver>(thread_.reactor()), "https", "camera",
                "127.0.0.1", proxy.port(), authenticator);
        ASSERT_TRUE(testing::waitUntil([&] { return result_.code.load() != -1; })) << c.name;
        EXPECT_EQ(result_.code.load(), c.code) << c.name;
        EXPECT_EQ(proxy.connections(), c.connections) << c.name;
        const auto requests = proxy.requests();
        ASSERT_FALSE(requests.empty()) << c.name;
        // rfind with position 0 can match only at the start, so this is a prefix test. The
        // destination has no port, so both the request line and Host must show the added 443.
        EXPECT_EQ(requests[0].head.rfind("CONNECT camera:443 HTTP/1.1\r\nHost: camera:443\r\n", 0),
                  0u)
            << requests[0].head;
        if (c.connections == 2) {
            // Basic authentication joins user and password with a colon and encodes them in
            // Base64, which turns u and p into the text expected here.
            EXPECT_NE(requests[1].head.find("Proxy-Authorization: Basic dTpw"), std::string::npos);
        }
        // The message must appear for the garbage case and be absent for the others: the 502 and
        // 407 replies are valid HTTP, and a reply cut off by the close counts as incomplete, not
        // invalid.
        EXPECT_EQ(capture.contains("Got invalid CONNECT reply from 127.0.0.1:" +
                                   std::to_string(proxy.port())),
                  std::string(c.name) == "garbage")
            << c.name;
    }
}

TEST_F(NetHttpConnectorTest, ProxyChallengeFieldIsFoundWhateverItsCase) {
    auto provider = std::make_shared<SingleUserCredentialsProvider>("u", "p");
    for (const std::string name :
         {"proxy-authenticate", "PROXY-AUTHENTICATE", "Proxy-authenticate"}) {
        const std::string challenge = "HTTP/1.1 407 Proxy Authentication Required\r\n" + name +
                                      ": Basic realm=\"p\"\r\ncontent-length: 0\r\n\r\n";
        ScriptedHttpServer proxy([&](const ScriptedHttpServer::Request&, int) {
            ScriptedHttpServer::Reply reply;
            reply.pieces = {challenge};
            reply.close = true;
            return reply;
        });
        auto authenticator = std::make_shared<SchemeClientAuthenticator>();
        authenticator->addScheme(std::make_shared<BasicClientAuthScheme>(provider));
        result_.code = -1;
        connect(std::make_shared<NetNameResolver>(thread_.reactor()), "https", "camera",
                "127.0.0.1", proxy.port(), authenticator);
        ASSERT_TRUE(testing::waitUntil([&] { return result_.code.load() != -1; })) << name;
        // The challenge was answered once on a new connection; the second 407 ends it.
        EXPECT_EQ(result_.code.load(), static_cast<int>(neterror::ProxyAuthFailed)) << name;
        // The code alone proves little, because a challenge field that was overlooked would also
        // end in ProxyAuthFailed. The second connection and the credentials on it show that the
        // field was found.
        ASSERT_EQ(proxy.connections(), 2) << name;
        const auto requests = proxy.requests();
        ASSERT_EQ(requests.size(), 2u) << name;
        EXPECT_NE(requests[1].head.find("Proxy-Authorization: Basic dTpw"), std::string::npos)
            << name;
    }
}

// Each case stalls the connect in a different step, lookup, TLS handshake or CONNECT reply, and
// expects the code belonging to that step.
TEST_F(NetHttpConnectorTest, SilentPeerFailsTheConnectAtItsDeadline) {
    struct Case {
        const char* name;
        bool silentResolver;
        bool viaProxy;
        int code;
    };
    const std::vector<Case> cases = {
        {"lookup never answered", true, false, neterror::ConnectFailed},
        {"TLS server accepts and stays silent", false, false, neterror::NegotiationFailed},
        {"proxy never answers CONNECT", false, true, neterror::ProxyConnectFailed},
    };
    // Replaces the 30 second default, so that three connects which must run into their deadline
    // still finish quickly.
    connectTimeout_ = Duration::milliseconds(200);
    for (const auto& c : cases) {
        ScriptedHttpServer peer(silence);
        std::shared_ptr<NameResolver> resolver;
        if (c.silentResolver) {
            resolver = std::make_shared<SilentResolver>();
        } else {
            resolver = std::make_shared<NetNameResolver>(thread_.reactor());
        }
        result_.code = -1;
        if (c.viaProxy) {
            connect(resolver, "https", "camera", "127.0.0.1", peer.port());
        } else {
            connect(resolver, "https", peer.authority());
        }
        ASSERT_TRUE(testing::waitUntil([&] { return result_.code.load() != -1; })) << c.name;
        EXPECT_EQ(result_.code.load(), c.code) << c.name;
        thread_.runSync([&] { EXPECT_FALSE(result_.socket) << c.name; });
        // Shows where the connect stalled: with the silent resolver no socket was opened, while in
        // the other two cases TCP succeeded once and the peer then stayed quiet.
        EXPECT_EQ(peer.connections(), c.silentResolver ? 0 : 1) << c.name;
    }
}

TEST_F(NetHttpConnectorTest, RenewedCallerHandleGetsNoAnswer) {
    ScriptedHttpServer server([](const auto&, int) { return ScriptedHttpServer::Reply{}; });
    thread_.runSync([&] {
        NetHttpConnectorFactory factory(thread_.reactor(), sockets_, nullptr,
                                        std::make_shared<NetNameResolver>(thread_.reactor()));
        connector_ = factory.create();
        connector_->connect(handle_, "http", server.authority(),
                            makeDelegate<&ConnectResult::onConnect>(&result_));
        // Renewed in the same reactor call that started the connect, so no completion posted to
        // the reactor can run in between. The connector works under its own handle and carries on;
        // only the report to the caller is suppressed.
        handle_ = AsyncHandle();
    });
    // Waiting for the server to see the connection first shows that the connect really got that
    // far. The check that follows passes only after a full 300 ms without an answer.
    EXPECT_TRUE(testing::waitUntil([&] { return server.connections() == 1; }));
    EXPECT_FALSE(testing::waitUntil([&] { return result_.code.load() != -1; },
                                    std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace quorvel
