/*
 * Lets a test run HTTP exchanges as plain blocking calls. The client and its exchanges work on a
 * reactor thread, and the test thread reaches them through runSync, waits for completion by
 * polling a flag, and gets the result as copied values. Calls belong on the test thread, since
 * waiting on the reactor thread would stop the very exchange being waited for.
 */
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/buffers/buffer_pool.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/net/net_name_resolver.h"
#include "foundation/tls/async_ssl_socket_factory.h"
#include "http/client/http_connection_pool.h"
#include "http/client/http_exchange.h"
#include "http/client/net_http_client.h"
#include "http/client/net_http_connector.h"
#include "http/client/web_client_request.h"
#include "http/client/web_client_response.h"
#include "http/message/message_headers.h"
#include "http/message/section_of.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/wait.h"

namespace quorvel::testing {

// What one exchange ended with, read on the test thread.
struct Outcome {
    // Stays -1 only until fetch stores the exchange's own result.
    int result = -1;
    // Remains 0, with an empty head, when the exchange ended without a response.
    int status = 0;
    std::string body;
    std::string head;
};

// A NetHttpClient with real connectors on its own reactor thread, and a blocking
// fetch for tests.
class ClientHarness {
public:
    ClientHarness() {
        client = std::make_shared<NetHttpClient>(thread.reactor(), buffers, connectors);
    }
    ~ClientHarness() {
        // The client is released on the reactor thread while that thread still runs, before the
        // members are destroyed.
        thread.runSync([this] { client.reset(); });
    }

    // One exchange through HttpExchange; `configure` runs before the start, on the
    // reactor thread.
    Outcome fetch(const std::string& authority, const std::string& path,
                  const std::function<void(WebClientRequest&)>& configure = {},
                  const std::string& method = "GET", const std::string& body = "",
                  const std::string& scheme = "http") {
        DoneFlag flag;
        std::shared_ptr<HttpExchange> exchange;
        thread.runSync([&] {
            auto request = client->createRequest(sectionOf(method), sectionOf(scheme),
                                                 sectionOf(authority), sectionOf(path));
            if (configure) {
                configure(*request);
            }
            exchange = std::make_shared<HttpExchange>(thread.reactor(), request);
            // Starting inside runSync keeps the exchange on the reactor thread from its first
            // step.
            exchange->start(makeDelegate<&DoneFlag::onDone>(&flag), body);
        });
        // A non-fatal expectation, so a timeout is recorded as a test failure and the fetch still
        // returns an Outcome.
        EXPECT_TRUE(waitUntil([&] { return flag.done.load(); }, std::chrono::seconds(10)))
            << "exchange for " << path << " never ended";
        Outcome outcome;
        thread.runSync([&] {
            outcome.result = exchange->result();
            if (exchange->response()) {
                const MessageHeaders& head = exchange->response()->headers();
                outcome.status = head.status();
                // Copied into strings, because the response's memory need not outlive the exchange
                // released below.
                outcome.head.assign(head.data(), head.size());
            }
            outcome.body = exchange->bodyText();
            // Drops this reference on the reactor thread, so that the exchange is not torn down on
            // the test thread.
            exchange.reset();
        });
        return outcome;
    }

    uint64_t freeConnections() {
        uint64_t count = 0;
        // The pool is read on the reactor thread, where it is also changed, so the count needs no
        // lock. It is a snapshot and may be out of date by the time the test compares it.
        thread.runSync([&] { count = client->pool()->freeCount(); });
        return count;
    }
    uint64_t usedConnections() {
        uint64_t count = 0;
        thread.runSync([&] { count = client->pool()->usedCount(); });
        return count;
    }
    // Waits until the posted release of the last exchange has landed in the pool.
    void waitForFreeConnections(uint64_t count) {
        waitUntil([&] { return freeConnections() >= count; });
    }

    // Declared first because the initialisers below call thread.reactor(), and members are built
    // in declaration order. Destruction runs in reverse, so the thread outlasts the socket
    // factories and connectors.
    ReactorThread thread;
    std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>(1024);
    std::shared_ptr<AsioSocketFactory> sockets =
        std::make_shared<AsioSocketFactory>(thread.reactor());
    // Trusts the system's anchors; tests add their own CA with loadVerifyFile.
    std::shared_ptr<AsyncSslSocketFactory> tls =
        std::make_shared<AsyncSslSocketFactory>(thread.reactor(), sockets);
    std::shared_ptr<NetHttpConnectorFactory> connectors = std::make_shared<NetHttpConnectorFactory>(
        thread.reactor(), sockets, tls, std::make_shared<NetNameResolver>(thread.reactor()));
    std::shared_ptr<NetHttpClient> client;

private:
    struct DoneFlag {
        void onDone() { done = true; }
        // Atomic because the test thread polls it while the exchange finishes on the reactor
        // thread.
        std::atomic<bool> done{false};
    };
};

}  // namespace quorvel::testing
