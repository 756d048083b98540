/*
 * Accepts connections on the reactor thread and reads each one until its request head is complete,
 * then hands the request to the test's handler. The server keeps one accept pending and holds the
 * accepted requests in a list, while each request drives its own reads. The handler may answer
 * through sendAnswer or take the socket away with detachSocket.
 */
#include "http/testing/upgrade_server.h"

#include "foundation/net/asio_socket_factory.h"
#include "tests/support/loopback_ports.h"

namespace quorvel::testing {

AcceptedRequest::AcceptedRequest(std::shared_ptr<AsyncSocket> socket)
    : socket_(std::move(socket)) {}

AcceptedRequest::~AcceptedRequest() {
    if (socket_) {
        socket_->cancel();
        socket_->attach(buffers_);
    }
}

std::shared_ptr<AsyncSocket> AcceptedRequest::detachSocket() {
    if (!socket_) {
        return nullptr;
    }
    // Cancels this request's operations before the new owner starts its own. A second call returns
    // null.
    socket_->cancel();
    return std::exchange(socket_, nullptr);
}

void AcceptedRequest::readHead(const std::function<void(AcceptedRequest&)>& onHead) {
    onHead_ = onHead;
    // The room shrinks with what has arrived: after 1000 bytes the region is 3096 bytes, so
    // received_ cannot grow past 4096. The chunk is filled from its start each time, because
    // onReceived has already copied the earlier bytes out.
    const MutableBuffer region{buffers_->chunk.data(), kHeadBufferBytes - received_.size()};
    socket_->receive(&region, 1, false, makeDelegate<&AcceptedRequest::onReceived>(this));
}

void AcceptedRequest::onReceived(size_t bytes, int error, bool endOfStream) {
    if (error != 0 || endOfStream || !socket_) {
        return;
    }
    received_.append(buffers_->chunk.data(), bytes);
    const size_t end = received_.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (received_.size() < kHeadBufferBytes) {
            // Hands the member to a function that assigns it to itself, which std::function allows
            // without losing its target.
            readHead(onHead_);
        }
        return;
    }
    // Adding 2 keeps the line break of the last head line and leaves out the blank line. For "GET
    // / HTTP/1.1" with nothing after it, the end is found at 14 and 16 bytes are parsed.
    head_ = MessageHeaders(received_.data(), end + 2, false);
    if (head_.isValid()) {
        onHead_(*this);
    }
}

void AcceptedRequest::sendAnswer(const WebResponseInfo& answer) {
    // The region points into this string until the send completes, so it lives in buffers_ and not
    // on the stack. Another answer must wait for that completion, as it would overwrite the bytes.
    std::string& bytes = buffers_->answer;
    bytes.assign(answer.headers.data(), answer.headers.size());
    bytes += answer.body;
    const ConstBuffer region{bytes.data(), bytes.size()};
    socket_->send(&region, 1, makeDelegate<&AcceptedRequest::onSent>(this));
}

void AcceptedRequest::onSent(size_t, int) {}

UpgradeServer::UpgradeServer(ReactorThread& reactor, HeadHandler onHead,
                             std::shared_ptr<AsyncSocketFactory> sockets)
    : reactor_(reactor),
      onHead_(std::move(onHead)),
      port_(freePort(Transport::Tcp)),
      sockets_(sockets ? std::move(sockets)
                       : std::make_shared<AsioSocketFactory>(reactor.reactor())) {
    reactor_.runSync([this] {
        listener_ = sockets_->createListener(inet::IPv4, inet::Stream, 0);
        listener_->bind(SocketAddress(inet::IPv4, "127.0.0.1", port_));
        listener_->listen(8);
        startAccept();
    });
}

UpgradeServer::~UpgradeServer() {
    reactor_.runSync([this] {
        // The listener goes first, so no new connection can join the list while it is cleared.
        listener_.reset();
        connections_.clear();
    });
}

void UpgradeServer::startAccept() {
    listener_->accept(makeDelegate<&UpgradeServer::onAccepted>(this));
}

void UpgradeServer::onAccepted(const SocketAddress&, std::shared_ptr<AsyncSocket> socket,
                               int error) {
    if (error != 0 || !socket) {
        return;
    }
    const auto connection = std::make_shared<AcceptedRequest>(std::move(socket));
    // Stored before reading starts: the receive delegate holds only a plain pointer to the
    // request, and this list keeps it alive.
    connections_.push_back(connection);
    connection->readHead(onHead_);
    startAccept();
}

}  // namespace quorvel::testing
