// The opening handshake against independent implementations on loopback, over ws
// and wss: our client upgrade through the HTTP client to the ws and
// python3-websockets servers, and the ws client against our server-side upgrade
// over an accepted TCP or TLS connection.
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/pseudo_random_source.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/tls/async_ssl_socket_factory.h"
#include "http/client/http_web_socket_connector.h"
#include "http/message/section_of.h"
#include "http/message/uri.h"
#include "http/message/web_response.h"
#include "http/testing/client_harness.h"
#include "http/testing/upgrade_server.h"
#include "http/testing/websocket_messages.h"
#include "http/testing/websocket_test_peer.h"
#include "http/websocket/websocket.h"
#include "http/websocket/websocket_server_upgrade.h"
#include "tests/support/log_capture.h"
#include "tests/support/peer_process.h"
#include "tests/support/repository.h"
#include "tests/support/run_process.h"
#include "tests/support/test_pki.h"
#include "tests/support/wait.h"
#include "tests/support/websocket_test_frames.h"

namespace quorvel {
namespace {

using testing::Message;
using testing::WebSocketEchoPeer;
using testing::WebSocketPeerKind;

const std::filesystem::path kRepository = testing::repositoryRoot();

// Skips, or fails under CI=true, when the peer cannot run here; true when it can.
bool peerAvailable(WebSocketPeerKind kind) {
    const std::string missing = WebSocketEchoPeer::missing(kind);
    if (missing.empty()) {
        return true;
    }
    // The failure is recorded here and false still returned, so the caller's GTEST_SKIP only ends
    // the test body: a test with a recorded failure is reported as failed, not skipped.
    if (testing::peersRequired()) {
        ADD_FAILURE() << "WebSocket peer needs " << missing;
    } else {
        std::cout << "*** SKIPPED: WebSocket peer " << WebSocketEchoPeer::name(kind) << " needs "
                  << missing << " (install it with tools/install-deps.sh)\n";
    }
    return false;
}

enum class Scheme { Ws, Wss };

using PeerAndScheme = std::tuple<WebSocketPeerKind, Scheme>;

// Becomes part of the generated test names, which googletest limits to letters, digits and
// underscores.
std::string peerName(WebSocketPeerKind kind) {
    return kind == WebSocketPeerKind::NodeWs ? "NodeWs" : "PythonWebsockets";
}

// The peer's TLS identity for wss: the test CA's certificate for localhost.
testing::TlsIdentity localhostIdentity() {
    const testing::TestPki& pki = testing::TestPki::shared();
    return {pki.localhostCert(), pki.localhostKey()};
}

// Our client, upgrading through the HTTP client of a harness whose TLS factory
// trusts only what a test loads into it.
class UpgradingClient {
public:
    ~UpgradingClient() {
        // Runs on the reactor thread, where these objects were created and started. The sender was
        // built on *webSocket, so it goes first. The harness is a member and still whole while
        // this body runs, so its thread can take the call.
        harness.thread.runSync([this] {
            sender.reset();
            webSocket.reset();
            connector.reset();
        });
    }

    // Called for a failed handshake too, with a null result, so `connected` means that the
    // handshake has ended, not that it succeeded. The socket is stored before the flag is set: a
    // test thread that sees the flag then also sees the socket.
    void onConnected(const std::shared_ptr<WebSocket>& result) {
        webSocket = result;
        connected = true;
    }

protected:
    // Waits for the handshake to end; false when it never did.
    bool upgrade(const std::string& url) {
        // The connector is created and started on the reactor thread. Its handler is bound to this
        // object, which therefore has to outlive the attempt; the destructor drops the connector
        // for that reason.
        harness.thread.runSync([&] {
            connector = std::make_shared<HttpWebSocketConnector>(
                harness.thread.reactor(), harness.client, std::make_shared<PseudoRandomSource>(),
                Uri(url));
            connector->connect(makeDelegate<&UpgradingClient::onConnected>(this));
        });
        // Waits on the test thread, outside runSync, because the reactor thread must stay free to
        // carry out the handshake.
        return testing::waitUntil([&] { return connected.load(); });
    }

    // Declared first and so destroyed last: the members below go while the reactor thread still
    // exists.
    testing::ClientHarness harness;
    std::shared_ptr<HttpWebSocketConnector> connector;
    std::shared_ptr<WebSocket> webSocket;
    // Atomic because the handler sets it while the test thread polls it in upgrade.
    std::atomic<bool> connected{false};
    testing::MessageCollector collector;
    std::unique_ptr<testing::MessageSender> sender;
};

class ClientUpgradePeerTest : public ::testing::TestWithParam<PeerAndScheme>,
                              public UpgradingClient {
protected:
    // Over wss the URL names localhost, so the certificate's name is checked too.
    std::string url(const WebSocketEchoPeer& peer) const {
        // Looking the parameter up by type works because the tuple holds two different enum types.
        const bool secure = std::get<Scheme>(GetParam()) == Scheme::Wss;
        return std::string(secure ? "wss://localhost:" : "ws://127.0.0.1:") +
               std::to_string(peer.port()) + "/ws/ryxserver";
    }
    std::unique_ptr<WebSocketEchoPeer> startPeer() {
        const WebSocketPeerKind kind = std::get<WebSocketPeerKind>(GetParam());
        if (std::get<Scheme>(GetParam()) == Scheme::Ws) {
            return std::make_unique<WebSocketEchoPeer>(kind);
        }
        // Has to be loaded before upgrade starts the TLS handshake, since the harness's factory
        // trusts no issuer until then. A ws peer returns above and needs neither a CA nor an
        // identity.
        harness.tls->loadVerifyFile(testing::TestPki::shared().caCert());
        return std::make_unique<WebSocketEchoPeer>(kind, localhostIdentity());
    }
};

TEST_P(ClientUpgradePeerTest, UpgradesThroughTheHttpClientAndEchoesMessages) {
    if (!peerAvailable(std::get<WebSocketPeerKind>(GetParam()))) {
        GTEST_SKIP();
    }
    const std::unique_ptr<WebSocketEchoPeer> peer = startPeer();
    // A true result only says that the handshake ended; the null check after it tells success from
    // failure.
    ASSERT_TRUE(upgrade(url(*peer)));
    ASSERT_NE(webSocket, nullptr);

    // The text holds one two-byte UTF-8 character, so it is six bytes long but five characters.
    std::vector<Message> messages = {{websocket::Text, "h\xc3\xa9llo"}};
    // The sizes sit at the edges of the frame length encodings: 125 is the last that fits the
    // short form, 126 the first that needs the 16-bit one and 65536 the first that needs the
    // 64-bit one. Zero covers an empty payload. With the text this makes six messages.
    for (size_t size : {0u, 125u, 126u, 65536u, 300000u}) {
        messages.push_back(
            {websocket::Binary, testing::patternBytes(size, static_cast<unsigned>(size))});
    }
    // The collector starts before the sender so that no echo can arrive unobserved; both run in
    // one call on the reactor thread, which the socket belongs to.
    harness.thread.runSync([&] {
        collector.start(*webSocket);
        sender = std::make_unique<testing::MessageSender>(*webSocket, messages);
        sender->start();
    });
    // Also stops when the connection closes, so a peer that gives up early does not cost the full
    // ten seconds. The size check that follows then reports the close error.
    ASSERT_TRUE(testing::waitUntil(
        [&] { return collector.count() == messages.size() || collector.closed(); },
        std::chrono::seconds(10)));
    const std::vector<Message> echoed = collector.messages();
    ASSERT_EQ(echoed.size(), messages.size()) << "closed with error " << collector.closeError();
    for (size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(echoed[i].type, messages[i].type) << i;
        // Compared inside EXPECT_TRUE so that a mismatch prints the index and not up to 300000
        // bytes of payload.
        EXPECT_TRUE(echoed[i].data == messages[i].data) << i;
    }
    EXPECT_EQ(sender->failures(), 0);
}

INSTANTIATE_TEST_SUITE_P(Peers, ClientUpgradePeerTest,
                         ::testing::Combine(::testing::Values(WebSocketPeerKind::NodeWs,
                                                              WebSocketPeerKind::PythonWebsockets),
                                            ::testing::Values(Scheme::Ws, Scheme::Wss)),
                         [](const ::testing::TestParamInfo<PeerAndScheme>& param) {
                             // Two peers times two schemes give four tests, such as "NodeWs" and
                             // "NodeWsOverTls".
                             return peerName(std::get<WebSocketPeerKind>(param.param)) +
                                    (std::get<Scheme>(param.param) == Scheme::Wss ? "OverTls" : "");
                         });

// A wss server our client must not trust: one whose certificate names another
// host, or one whose issuer is not the CA the client was given.
enum class Distrust { CertificateForAnotherName, IssuerNotTrusted };

using PeerAndDistrust = std::tuple<WebSocketPeerKind, Distrust>;

// Adds nothing to the client: the CA to trust and the server's identity have to be chosen together
// for each case, so the test body does both.
class UntrustedServerPeerTest : public ::testing::TestWithParam<PeerAndDistrust>,
                                public UpgradingClient {};

TEST_P(UntrustedServerPeerTest, UpgradeFailsAtTheTlsHandshake) {
    const WebSocketPeerKind kind = std::get<WebSocketPeerKind>(GetParam());
    if (!peerAvailable(kind)) {
        GTEST_SKIP();
    }
    const testing::TestPki& pki = testing::TestPki::shared();
    std::unique_ptr<WebSocketEchoPeer> peer;
    // Each case is meant to leave a single reason for refusal. Here the client is given the test
    // CA and the name is wrong; in the other branch the server has the proper localhost
    // certificate and only the client's CA differs.
    if (std::get<Distrust>(GetParam()) == Distrust::CertificateForAnotherName) {
        harness.tls->loadVerifyFile(pki.caCert());
        peer = std::make_unique<WebSocketEchoPeer>(
            kind, testing::TlsIdentity{pki.otherNameCert(), pki.otherNameKey()});
    } else {
        harness.tls->loadVerifyFile(pki.otherCaCert());
        peer = std::make_unique<WebSocketEchoPeer>(kind, localhostIdentity());
    }
    // Must exist before the upgrade starts, since the failure is logged while that runs.
    testing::LogCapture log("websocketclient");
    const std::string url = "wss://localhost:" + std::to_string(peer->port()) + "/ws/ryxserver";
    // True is expected here as well: the handshake has to end, and the null socket shows that it
    // ended in failure.
    ASSERT_TRUE(upgrade(url));
    EXPECT_EQ(webSocket, nullptr);
    // Refused before any HTTP was spoken, not by the peer's answer.
    EXPECT_TRUE(log.contains("Websocket connection to " + url + " failed with error ConnectFailed"))
        << ::testing::PrintToString(log.texts());
}

INSTANTIATE_TEST_SUITE_P(Peers, UntrustedServerPeerTest,
                         ::testing::Combine(::testing::Values(WebSocketPeerKind::NodeWs,
                                                              WebSocketPeerKind::PythonWebsockets),
                                            ::testing::Values(Distrust::CertificateForAnotherName,
                                                              Distrust::IssuerNotTrusted)),
                         [](const ::testing::TestParamInfo<PeerAndDistrust>& param) {
                             return peerName(std::get<WebSocketPeerKind>(param.param)) +
                                    (std::get<Distrust>(param.param) ==
                                             Distrust::CertificateForAnotherName
                                         ? "CertificateForAnotherName"
                                         : "IssuerNotTrusted");
                         });

// Our server-side upgrade, answering with the sub-protocol "chat" and echoing, over
// plain TCP or over an AsyncSslListener with the test CA's localhost certificate.
class ServerUpgradePeerTest : public ::testing::TestWithParam<Scheme> {
protected:
    ~ServerUpgradePeerTest() override {
        // The echoes work on the reactor thread, so they are destroyed there, while the `reactor`
        // member still exists.
        reactor.runSync([this] { echoes.clear(); });
    }

    void onHead(testing::AcceptedRequest& request) {
        WebResponseInfo answer;
        // On refusal the check has filled `answer` with the response to send, and no echo is
        // created for that connection.
        if (!checkWebSocketUpgradeRequest(request.headers(), answer)) {
            request.sendAnswer(answer);
            return;
        }
        // Stored before it is started, and kept until the fixture ends. Holding it by pointer
        // keeps its address fixed when the vector grows with a later connection.
        echoes.push_back(std::make_unique<testing::MessageEcho>());
        echoes.back()->start(
            acceptWebSocketUpgrade(request, request, reactor.reactor(), random, sectionOf("chat")),
            reactor.reactor());
    }

    std::unique_ptr<testing::UpgradeServer> startServer() {
        // Stays null for ws, which makes the server listen on plain TCP.
        std::shared_ptr<AsyncSslSocketFactory> tls;
        if (GetParam() == Scheme::Wss) {
            const testing::TestPki& pki = testing::TestPki::shared();
            tls = std::make_shared<AsyncSslSocketFactory>(
                reactor.reactor(), std::make_shared<AsioSocketFactory>(reactor.reactor()));
            tls->loadCertificateChainFile(pki.localhostCert());
            tls->loadPrivateKeyFile(pki.localhostKey());
        }
        // The handler captures this fixture, so the server must be gone before the fixture is; the
        // tests keep it in a local variable, which ends with the test body.
        return std::make_unique<testing::UpgradeServer>(
            reactor, [this](testing::AcceptedRequest& r) { onHead(r); }, tls);
    }

    // The ws client trusts only the test CA over wss, and checks the name localhost.
    testing::ProcessResult runClient(int port, const std::string& version) {
        // The script receives the URL, then the protocol version, and over wss a third argument
        // with the CA file.
        std::vector<std::string> argv{testing::findProgram("node"),
                                      (kRepository / "tools/node/ws_client_peer.js").string()};
        if (GetParam() == Scheme::Wss) {
            argv.insert(argv.end(), {"wss://localhost:" + std::to_string(port) + "/ws/ryxserver",
                                     version, testing::TestPki::shared().caCert()});
        } else {
            argv.insert(argv.end(),
                        {"ws://127.0.0.1:" + std::to_string(port) + "/ws/ryxserver", version});
        }
        // Blocks the test thread until the client is done; the server goes on answering because it
        // runs on the reactor thread.
        return testing::runProcess(argv);
    }

    // Declared first so that it is destroyed after the other members.
    testing::ReactorThread reactor;
    std::shared_ptr<PseudoRandomSource> random = std::make_shared<PseudoRandomSource>();
    std::vector<std::unique_ptr<testing::MessageEcho>> echoes;
};

TEST_P(ServerUpgradePeerTest, WsClientUpgradesAndExchangesMessages) {
    if (!peerAvailable(WebSocketPeerKind::NodeWs)) {
        GTEST_SKIP();
    }
    const auto server = startServer();
    // The output is compared as a whole, so a missing echo, a changed order or another
    // sub-protocol fails the test.
    const testing::ProcessResult result = runClient(server->port(), "13");
    // The close reply carries no status, which ws reports as 1005.
    EXPECT_EQ(result.output, "protocol chat\necho 0 ok\necho 1 ok\necho 2 ok\nclosed 1005\n");
}

TEST_P(ServerUpgradePeerTest, WsClientOfAnotherVersionIsToldToUse13) {
    if (!peerAvailable(WebSocketPeerKind::NodeWs)) {
        GTEST_SKIP();
    }
    const auto server = startServer();
    // Version 8 fails the check in onHead, which sends the prepared refusal; the script prints its
    // status and the version it names.
    const testing::ProcessResult result = runClient(server->port(), "8");
    EXPECT_EQ(result.output, "status 426 version 13\n");
}

INSTANTIATE_TEST_SUITE_P(Schemes, ServerUpgradePeerTest, ::testing::Values(Scheme::Ws, Scheme::Wss),
                         [](const ::testing::TestParamInfo<Scheme>& param) {
                             return std::string(param.param == Scheme::Wss ? "OverTls" : "Plain");
                         });

}  // namespace
}  // namespace quorvel
