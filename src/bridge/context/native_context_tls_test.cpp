/*
 * Sends real HTTPS requests from a context to OpenSSL and nginx servers on this machine. It checks
 * that certificates are verified and that a kept-alive connection does not keep the reactor from
 * being released. The loop runs on a thread of its own, so fetch posts its work there and waits on
 * atomic flags. Each test stops the loop and joins its thread before the context goes.
 */
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/context/native_context.h"
#include "foundation/reactor/reactor.h"
#include "http/client/http_client.h"
#include "http/client/http_exchange.h"
#include "http/client/web_client_request.h"
#include "http/client/web_client_response.h"
#include "http/message/message_headers.h"
#include "http/message/section_of.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/peer_process.h"
#include "tests/support/peer_required.h"
#include "tests/support/test_pki.h"
#include "tests/support/tls_peers.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

// The defaults stand for no success: result becomes 0 only if the exchange reports it, and status
// stays 0 when no response arrived.
struct Outcome {
    int32_t result = -1;
    int status = 0;
};

// One GET through the context's HTTP client, on the context's own loop.
Outcome fetch(NativeContext& context, int port) {
    // The tasks posted below capture these locals by reference, which is why fetch waits for done
    // and then for read before it returns.
    std::atomic<bool> done{false};
    std::shared_ptr<HttpExchange> exchange;
    AsyncHandle owner;
    // The delegate carries a raw pointer to done, so done must outlive the exchange's completion.
    Delegate<void()> completion(
        [](void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }, &done);
    const std::string authority = "localhost:" + std::to_string(port);
    context.getReactor()->post(owner, [&] {
        auto request = context.getHttpClient()->createRequest(sectionOf("GET"), sectionOf("https"),
                                                              sectionOf(authority), sectionOf("/"));
        exchange = std::make_shared<HttpExchange>(context.getReactor(), request);
        exchange->start(completion, "");
    });
    EXPECT_TRUE(testing::waitUntil([&] { return done.load(); }, std::chrono::seconds(20)));
    Outcome outcome;
    std::atomic<bool> read{false};
    // The exchange was made on the loop thread, so its result is read and its last reference
    // dropped there too, in a second task.
    context.getReactor()->post(owner, [&] {
        outcome.result = exchange->result();
        // There is no response when the connection failed earlier, for instance in the TLS
        // handshake.
        if (exchange->response()) {
            outcome.status = exchange->response()->headers().status();
        }
        exchange.reset();
        read = true;
    });
    EXPECT_TRUE(testing::waitUntil([&] { return read.load(); }));
    return outcome;
}

}  // namespace

TEST(NativeContextTls, HttpsClientsVerifyTheServerUntilTheHostTrustsItsAuthority) {
    TARVO_REQUIRE_PEER("openssl");
    const auto& pki = testing::TestPki::shared();
    int port = 0;
    // With -www the server answers a GET with a status page, which gives the 200 expected below.
    auto server =
        testing::TlsPeers::opensslServer(pki.localhostCert(), pki.localhostKey(), {"-www"}, port);
    NativeContext context;
    std::thread loop([&] { context.run(); });

    const auto untrusted = fetch(context, port);
    EXPECT_NE(untrusted.result, 0) << "a certificate of an unknown authority must be refused";
    EXPECT_EQ(untrusted.status, 0);

    // Added while the loop runs and after a refused attempt: the same HTTP client must use the new
    // anchor for its next connection.
    context.addTrustAnchors(pki.caCert());
    const auto trusted = fetch(context, port);
    EXPECT_EQ(trusted.result, 0);
    EXPECT_EQ(trusted.status, 200);

    context.stop();
    loop.join();
}

// A host stops the loop and then lets go of its context while the HTTPS client
// still keeps a connection to the server alive: the context takes its reactor, and
// all that hangs on it, with it.
TEST(NativeContextTls, AContextReleasedAfterItsLoopWithAKeptAliveConnectionTakesItsReactor) {
    const auto& pki = testing::TestPki::shared();
    auto nginx = testing::NginxPeer::start(3000, pki.localhostCert(), pki.localhostKey());
    TARVO_REQUIRE_AVAILABLE(nginx, "nginx");
    const std::string authority = nginx->tlsAuthority();
    // Takes what follows the last colon, so "localhost:8443" gives 8443.
    const int port = std::stoi(authority.substr(authority.rfind(':') + 1));
    auto context = std::make_unique<NativeContext>();
    context->addTrustAnchors(pki.caCert());
    std::thread loop([&] { context->run(); });
    EXPECT_EQ(fetch(*context, port).result, 0);
    context->stop();
    loop.join();
    // Taken as a weak pointer just before the release, so that the context's own holders decide
    // whether the reactor lives.
    const std::weak_ptr<Reactor> reactor = context->getReactor();
    context.reset();
    // A connection and a reactor that held each other would keep this from expiring.
    EXPECT_TRUE(reactor.expired());
}

}  // namespace quorvel
