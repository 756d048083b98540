/*
 * Drives the proxy's C functions end to end over real loopback sockets. The fixture runs a
 * context's loop on its own thread, while the test thread makes the natives, changes them and
 * sends plain HTTP requests. Calls on the natives are made with the reactor lock held, and the
 * lock is let go before a request is sent, so that the loop can answer it. The tests cover
 * relaying to an nginx peer, a port that is already taken, and the status and message for bad
 * arguments.
 */
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "bridge/abi/tarvo_abi.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/peer_required.h"

namespace quorvel {
namespace {

// One request on a new loopback connection; everything that comes back within the
// time-out, up to the end of the stream or `enough` when it is seen.
std::string exchange(int port, const std::string& request, const std::string& enough) {
    // A refused connection, a failed send and a peer that closes without a word all give an empty
    // string, which the check after a release relies on.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The ten seconds apply to each recv, not to the whole exchange. When they run out, recv
    // returns -1 and the loop ends with what has arrived so far.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string received;
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t count = 0;
        // The whole text is searched after each read, so an end marker split over two reads is
        // still found. Without the marker, a connection the server keeps open would hold the test
        // until the time-out.
        while (received.find(enough) == std::string::npos &&
               (count = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            received.append(buffer, static_cast<size_t>(count));
        }
    }
    ::close(fd);
    return received;
}

// A context whose loop runs on its own thread, and the three natives of one proxy,
// made and released from the test thread under the reactor lock as the host does.
class ProxyExportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The create functions fill a cell that already exists, so all the cells are made before
        // the first native.
        for (auto** cell : {&context, &reactor, &server, &client, &proxy}) {
            ASSERT_EQ(tarvo_shared_new(cell, nullptr), TARVO_OK);
        }
        ASSERT_EQ(tarvo_context_create(context, nullptr), TARVO_OK);
        ASSERT_EQ(tarvo_context_get_reactor(context, reactor, nullptr), TARVO_OK);
        // The loop starts last, when the context and the reactor's cell are ready.
        loop = std::thread([this] { tarvo_context_run(context, nullptr); });
    }
    // The natives go first, while the loop still runs, then the loop is stopped and joined, and
    // only then are the cells freed, the context's last. After a test that has called release
    // itself, the cells are reset a second time here, so resetting an empty cell has to be
    // allowed.
    void TearDown() override {
        release();
        tarvo_context_stop(context, nullptr);
        loop.join();
        for (auto* cell : {proxy, client, server, reactor, context}) {
            tarvo_shared_free(cell);
        }
    }

    void lock() {
        ASSERT_EQ(tarvo_reactor_lock(reactor, &held, nullptr), TARVO_OK);
        ASSERT_NE(held, nullptr);
    }
    void unlock() {
        tarvo_reactor_unlock(held, nullptr);
        held = nullptr;
    }

    // The hold given by lock and needed by unlock, null in between. There is room for one only, so
    // lock must not be called twice without an unlock.
    tarvo_reactor_hold* held = nullptr;

    // The natives of a proxy to `authority`, listening on `port`.
    void make(int port, const std::string& authority) {
        // The order matters: the proxy is made from the client, and the handler needs both the
        // server and the proxy. The checks are EXPECT, not ASSERT, because an ASSERT would return
        // with the reactor lock still held.
        lock();
        EXPECT_EQ(tarvo_http_server_create(context, port, server, nullptr), TARVO_OK);
        EXPECT_EQ(tarvo_http_client_create(context, client, nullptr), TARVO_OK);
        EXPECT_EQ(tarvo_http_reverse_proxy_create(context, client, authority.c_str(), "http", proxy,
                                                  nullptr),
                  TARVO_OK);
        EXPECT_EQ(tarvo_http_server_set_request_handler(server, proxy, nullptr), TARVO_OK);
        unlock();
    }
    void release() {
        lock();
        for (auto* cell : {client, proxy, server}) {
            tarvo_shared_reset(cell, nullptr);
        }
        unlock();
    }

    tarvo_shared* context = nullptr;
    tarvo_shared* reactor = nullptr;
    tarvo_shared* server = nullptr;
    tarvo_shared* client = nullptr;
    tarvo_shared* proxy = nullptr;
    std::thread loop;
};

// Stops reading at the blank line after the headers, so the result is good for the status line,
// but the body may be missing.
std::string get(int port, const std::string& path) {
    return exchange(
        port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n",
        "\r\n\r\n");
}

}  // namespace

TEST_F(ProxyExportsTest, RelaysWithTheCredentialsSetWhileTheLoopRunsAndClosesOnRelease) {
    auto nginx = testing::NginxPeer::start();
    TARVO_REQUIRE_AVAILABLE(nginx, "nginx");
    const int port = testing::freePort(testing::Transport::Tcp);
    make(port, nginx->authority());
    // With no credentials set, the peer's refusal comes back through the proxy, which shows that
    // the later 200 is due to them.
    EXPECT_NE(get(port, "/basic/").find("HTTP/1.1 401"), std::string::npos);
    // The loop is running and has already served a request through this client, so the changes are
    // made under the lock.
    lock();
    ASSERT_EQ(tarvo_http_client_set_credentials(context, client, "bob", "b0b-pass", nullptr),
              TARVO_OK);
    ASSERT_EQ(tarvo_http_client_use_cookie_store(context, client, proxy, nullptr), TARVO_OK);
    ASSERT_EQ(tarvo_http_client_store_session_cookie(client, "127.0.0.1", "sid", "v", nullptr),
              TARVO_OK);
    unlock();
    // Calls exchange directly to wait for the body's text, since get may return before the body
    // has come.
    const std::string page = exchange(
        port, "GET /basic/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n",
        "basic ok\n");
    EXPECT_NE(page.find("HTTP/1.1 200"), std::string::npos) << page;
    EXPECT_NE(page.find("basic ok\n"), std::string::npos) << page;
    release();
    EXPECT_EQ(get(port, "/basic/"), "") << "a released server must refuse connections";
}

TEST_F(ProxyExportsTest, APortHeldByALiveListenerCannotBeShared) {
    const int port = testing::freePort(testing::Transport::Tcp);
    make(port, "127.0.0.1:9");
    // This cell is not one of the fixture's, so the test has to free it itself.
    tarvo_shared* second = nullptr;
    ASSERT_EQ(tarvo_shared_new(&second, nullptr), TARVO_OK);
    lock();
    // Elsewhere a null is passed for the message; a test that asks for the text owns it and frees
    // it with tarvo_message_free.
    char* message = nullptr;
    EXPECT_EQ(tarvo_http_server_create(context, port, second, &message), TARVO_NATIVE_ERROR);
    ASSERT_NE(message, nullptr);
    tarvo_message_free(message);
    int32_t isNull = 0;
    tarvo_shared_is_null(second, &isNull, nullptr);
    EXPECT_EQ(isNull, 1) << "a failed server leaves its cell empty";
    unlock();
    tarvo_shared_free(second);
    // Searching backwards from position 0 can match only at the start, so this accepts any 5xx
    // status line. An answer of any kind shows that the failed second server did not disturb the
    // first.
    EXPECT_EQ(get(port, "/").rfind("HTTP/1.1 5", 0), 0u)
        << "the first server still answers on its port (the device is unreachable)";
}

TEST_F(ProxyExportsTest, NullReleasedOrMistypedArgumentsAreArgumentErrorsWithTheirReason) {
    make(testing::freePort(testing::Transport::Tcp), "127.0.0.1:9");
    // Each case has one bad argument among good ones, so the exact text shows which check refused
    // it.
    const struct {
        const char* what;
        std::function<tarvo_status(char**)> function;
        const char* message;
    } cases[] = {
        {"null client cell",
         [&](char** m) { return tarvo_http_client_create(context, nullptr, m); },
         "Null argument: client"},
        {"null user name",
         [&](char** m) {
             return tarvo_http_client_set_credentials(context, client, nullptr, "p", m);
         },
         "Null argument: username"},
        {"null authority",
         [&](char** m) {
             return tarvo_http_reverse_proxy_create(context, client, nullptr, "http", proxy, m);
         },
         "Null argument: authority"},
        {"handler of another type",
         [&](char** m) { return tarvo_http_server_set_request_handler(server, client, m); },
         "Native object of another type"},
        {"cookie value missing",
         [&](char** m) {
             return tarvo_http_client_store_session_cookie(client, "h", "n", nullptr, m);
         },
         "Null argument: value"},
    };
    lock();
    for (const auto& c : cases) {
        char* message = nullptr;
        EXPECT_EQ(c.function(&message), TARVO_ARGUMENT_ERROR) << c.what;
        ASSERT_NE(message, nullptr) << c.what;
        EXPECT_STREQ(message, c.message) << c.what;
        tarvo_message_free(message);
    }
    unlock();
    release();
    // After the release the client's cell still exists but is empty, which has a message of its
    // own, unlike a null cell pointer.
    lock();
    char* message = nullptr;
    EXPECT_EQ(tarvo_http_client_set_credentials(context, client, "u", "p", &message),
              TARVO_ARGUMENT_ERROR);
    EXPECT_STREQ(message, "Native object released");
    tarvo_message_free(message);
    unlock();
}

}  // namespace quorvel
