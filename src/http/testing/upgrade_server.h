#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/async_handle.h"
#include "foundation/net/async_listener.h"
#include "foundation/net/async_socket.h"
#include "foundation/net/async_socket_factory.h"
#include "http/message/message_headers.h"
#include "http/message/web_response.h"
#include "http/testing/head_only_request.h"
#include "http/websocket/http_connection.h"
#include "tests/support/reactor_thread.h"

namespace quorvel::testing {

// One accepted connection whose request head has been read: the request and the
// server connection an upgrade works on. Reactor thread only.
class AcceptedRequest : public HeadOnlyRequest, public HttpConnection {
public:
    static constexpr size_t kHeadBufferBytes = 4096;

    explicit AcceptedRequest(std::shared_ptr<AsyncSocket> socket);
    ~AcceptedRequest() override;

    std::shared_ptr<AsyncSocket> detachSocket() override;
    // Sends the answer head and then its body, as the server answers on its own.
    void sendAnswer(const WebResponseInfo& answer);

private:
    friend class UpgradeServer;
    void readHead(const std::function<void(AcceptedRequest&)>& onHead);
    void onReceived(size_t bytes, int error, bool endOfStream);
    void onSent(size_t bytes, int error);

    // Tied to the socket when the request goes, for the operations still out.
    struct Buffers {
        std::vector<char> chunk = std::vector<char>(kHeadBufferBytes);
        std::string answer;
    };

    std::shared_ptr<AsyncSocket> socket_;
    std::shared_ptr<Buffers> buffers_ = std::make_shared<Buffers>();
    std::function<void(AcceptedRequest&)> onHead_;
    std::string received_;
};

// A stand-in for the HTTP server's front: accepts TCP connections on a free
// loopback port, reads each request head (bounded by AcceptedRequest's buffer) and
// calls `onHead` with it on the reactor thread; a connection that closes or sends
// no valid head is dropped. The connections live until the server goes, which must
// happen while the reactor thread runs.
class UpgradeServer {
public:
    using HeadHandler = std::function<void(AcceptedRequest&)>;

    // Listens on plain TCP unless `sockets` makes the listener (an
    // AsyncSslSocketFactory with a certificate serves TLS); the server keeps it.
    UpgradeServer(ReactorThread& reactor, HeadHandler onHead,
                  std::shared_ptr<AsyncSocketFactory> sockets = nullptr);
    ~UpgradeServer();

    int port() const { return port_; }
    std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    void startAccept();
    void onAccepted(const SocketAddress& peer, std::shared_ptr<AsyncSocket> socket, int error);

    ReactorThread& reactor_;
    HeadHandler onHead_;
    int port_;
    std::shared_ptr<AsyncSocketFactory> sockets_;
    std::shared_ptr<AsyncListener> listener_;
    std::vector<std::shared_ptr<AcceptedRequest>> connections_;
};

}  // namespace quorvel::testing
