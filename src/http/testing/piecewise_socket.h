/*
 * Plays the peer's side of HTTP connections from strings in memory, so that tests decide how the
 * incoming bytes are cut up. The factory's connectors each ask it for the next script, wrap that
 * in a socket and post the result to the caller. The socket then consumes its pieces as receives
 * arrive and gathers what is sent in one string. Results travel through the reactor, so it has to
 * run before a handler sees anything. The factory keeps the sockets it made, which lets a test
 * look at them after the client has let go.
 */
#pragma once

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/base/async_handle.h"
#include "foundation/net/async_socket.h"
#include "foundation/reactor/reactor.h"
#include "http/client/http_connector.h"
#include "http/client/net_error.h"

namespace quorvel::testing {

// An in-memory stream socket that serves one scripted piece per receive (one
// piece per receive, at most what the regions hold), the end of the script is the
// peer's orderly close, and sends are recorded. Completions are posted to the
// reactor, never run inside the call; cancel drops them.
class PiecewiseSocket : public AsyncSocket {
public:
    // With `closeWithLastPiece`, the receive that takes the last piece also reports
    // the close, as a TLS socket does when the close arrives in the same record run.
    PiecewiseSocket(std::shared_ptr<Reactor> reactor, std::vector<std::string> pieces,
                    bool closeWithLastPiece = false)
        : reactor_(std::move(reactor)),
          pieces_(std::move(pieces)),
          closeWithLastPiece_(closeWithLastPiece) {}

    void bind(const SocketAddress&) override {}
    void connect(const SocketAddress&, const ConnectHandler& handler) override {
        // The handler is captured by copy, since the caller's reference need not last until the
        // reactor runs the task. Connecting succeeds whatever the address is.
        reactor_->post(handle_, [handler] { handler(true); });
    }
    // Copies the regions one after the other into the record before returning, so the caller's
    // buffers are not needed afterwards. The completion reports the full total with error 0; there
    // are no partial sends.
    void send(const ConstBuffer* buffers, size_t count, const SendHandler& handler) override {
        size_t total = 0;
        for (size_t i = 0; i < count; ++i) {
            sent.append(static_cast<const char*>(buffers[i].data), buffers[i].size);
            total += buffers[i].size;
        }
        reactor_->post(handle_, [handler, total] { handler(total, 0); });
    }
    void sendTo(const SocketAddress&, const ConstBuffer*, size_t) override {
        throw std::logic_error("Unexpected call");
    }
    // Fills the caller's regions at once, during the call, and posts only the result. With pieces
    // "abc" and "de" and one region of 4 bytes, a plain receive gives "abc" and the next one "de".
    // With completeFill the first gives "abcd", and "e" is left for the second.
    void receive(const MutableBuffer* buffers, size_t count, bool completeFill,
                 const ReceiveHandler& handler) override {
        size_t room = 0;
        for (size_t i = 0; i < count; ++i) {
            room += buffers[i].size;
        }
        size_t copied = 0;
        size_t region = 0;
        size_t offset = 0;
        // A complete fill takes pieces until the regions are full or the script ends.
        do {
            if (next_ >= pieces_.size()) {
                break;
            }
            std::string& piece = pieces_[next_];
            // Spreads one piece over as many regions as it needs; region and offset mark the next
            // free byte. A region of size 0 yields n = 0 and is stepped over at once, so the loop
            // still moves on.
            while (!piece.empty() && region < count) {
                const size_t n = std::min(piece.size(), buffers[region].size - offset);
                std::copy_n(piece.data(), n, static_cast<char*>(buffers[region].data) + offset);
                // What did not fit stays at the front of the piece for the next receive.
                piece.erase(0, n);
                copied += n;
                offset += n;
                if (offset == buffers[region].size) {
                    ++region;
                    offset = 0;
                }
            }
            // An empty piece in the script also gets here, so a plain receive can complete with 0
            // bytes without reporting the end when more pieces follow.
            if (piece.empty()) {
                ++next_;
            }
        } while (completeFill && copied < room);
        // The end needs an exhausted script and a reason to report it now. For the script "abc"
        // and a region of 10 bytes, a plain receive returns 3 bytes with no end, and the next
        // returns 0 bytes with the end. With completeFill, or with closeWithLastPiece_, the first
        // receive already reports both the 3 bytes and the end.
        const bool ended =
            next_ >= pieces_.size() &&
            (closeWithLastPiece_ || (copied < room && (completeFill || copied == 0)));
        reactor_->post(handle_,
                       [handler, copied, ended] { handler(copied, ended ? 2 : 0, ended); });
    }
    void receiveFrom(const MutableBuffer*, size_t, const ReceiveFromHandler&) override {
        throw std::logic_error("Unexpected call");
    }
    void setSockOpt(int, int, const void*, size_t) override {}
    size_t getSockOpt(int, int, void*, size_t) override { return 0; }
    SocketAddress localAddress() override {
        return SocketAddress(inet::IPv4, inet::Loopback, 50000);
    }
    SocketAddress remoteAddress() override { return SocketAddress(inet::IPv4, inet::Loopback, 80); }
    SocketAddress transportAddress() override { return remoteAddress(); }
    // Replacing the handle drops the completions posted under the old one. Operations started
    // afterwards are posted under the new handle and complete as usual.
    void cancel() override { handle_ = AsyncHandle(); }
    void attach(std::shared_ptr<void> object) override { attached_.push_back(std::move(object)); }

    std::string sent;

private:
    std::shared_ptr<Reactor> reactor_;
    std::vector<std::string> pieces_;
    size_t next_ = 0;
    bool closeWithLastPiece_;
    AsyncHandle handle_;
    std::vector<std::shared_ptr<void>> attached_;
};

// Hands out the scripted sockets of `scripts`, one per connect, then fails.
class PiecewiseConnectorFactory : public HttpConnectorFactory {
public:
    PiecewiseConnectorFactory(std::shared_ptr<Reactor> reactor,
                              std::vector<std::vector<std::string>> scripts,
                              bool closeWithLastPiece = false)
        : reactor_(std::move(reactor)),
          scripts_(std::move(scripts)),
          closeWithLastPiece_(closeWithLastPiece) {}

    std::shared_ptr<HttpConnector> create() override { return std::make_shared<Connector>(this); }

    // In connect order, so sockets[i] plays scripts_[i]. The size doubles as the index of the next
    // script, so tests must not add or remove entries while connects may follow.
    std::vector<std::shared_ptr<PiecewiseSocket>> sockets;

private:
    class Connector : public HttpConnector {
    public:
        explicit Connector(PiecewiseConnectorFactory* factory) : factory_(factory) {}
        void connect(const AsyncHandle& handle, const std::string&, const std::string&,
                     const ConnectHandler& handler) override {
            std::shared_ptr<PiecewiseSocket> socket;
            // With two scripts, the connects at sizes 0 and 1 get a socket; the third finds size 2
            // and leaves the pointer null, which the handler sees as ConnectFailed.
            if (factory_->sockets.size() < factory_->scripts_.size()) {
                socket = std::make_shared<PiecewiseSocket>(
                    factory_->reactor_, factory_->scripts_[factory_->sockets.size()],
                    factory_->closeWithLastPiece_);
                factory_->sockets.push_back(socket);
            }
            // Taken now but checked when the task runs, so a caller that has gone in the meantime
            // is not called back.
            const AsyncStub stub = handle.getStub();
            factory_->reactor_->post(handle_, [stub, handler, socket] {
                if (stub.canCall()) {
                    handler(socket ? neterror::NoError : neterror::ConnectFailed, socket);
                }
            });
        }
        bool isViaProxy() override { return false; }
        std::shared_ptr<WebClientAuthenticator> proxyAuthenticator() override { return nullptr; }
        std::string proxyUrl() override { return {}; }

    private:
        // Not owned: the factory must outlive the connectors that still get connect calls.
        PiecewiseConnectorFactory* factory_;
        AsyncHandle handle_;
    };

    std::shared_ptr<Reactor> reactor_;
    std::vector<std::vector<std::string>> scripts_;
    bool closeWithLastPiece_;
};

}  // namespace quorvel::testing
