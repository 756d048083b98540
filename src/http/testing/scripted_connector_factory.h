/*
 * Supplies HTTP client code with connections whose incoming bytes are fixed in advance by the
 * test. On connect, a connector takes the next unused script from its factory, has play load it
 * into a ScriptedSocket, and posts the outcome to the reactor. The factory also stores each
 * socket, and the number stored selects the following script. The reactor must run for the connect
 * handlers to be called.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/base/async_handle.h"
#include "foundation/net/testing/scripted_socket.h"
#include "foundation/reactor/reactor.h"
#include "http/client/http_connector.h"
#include "http/client/net_error.h"

namespace quorvel::testing {

// Hands out a scripted socket per connect, then fails: socket i serves scripts[i]
// one piece per receive, and the end of its script is the peer's orderly close
// (with `closeWithLastPiece`, reported by the receive that takes the last piece).
class ScriptedConnectorFactory : public HttpConnectorFactory {
public:
    ScriptedConnectorFactory(std::shared_ptr<Reactor> reactor,
                             std::vector<std::vector<std::string>> scripts,
                             bool closeWithLastPiece = false)
        : reactor_(std::move(reactor)),
          scripts_(std::move(scripts)),
          closeWithLastPiece_(closeWithLastPiece) {}

    std::shared_ptr<HttpConnector> create() override { return std::make_shared<Connector>(this); }

    std::vector<std::shared_ptr<ScriptedSocket>> sockets;

private:
    // Loads the whole script before anyone holds the socket, so a receive cannot come between two
    // pieces. The end of the stream is set last, after the pieces it follows.
    std::shared_ptr<ScriptedSocket> play(const std::vector<std::string>& script) const {
        auto socket = std::make_shared<ScriptedSocket>(
            reactor_, SocketAddress(inet::IPv4, inet::Loopback, 50000),
            SocketAddress(inet::IPv4, inet::Loopback, 80));
        for (const std::string& piece : script) {
            socket->feedPiece(piece);
        }
        socket->endStream(closeWithLastPiece_);
        return socket;
    }

    class Connector : public HttpConnector {
    public:
        explicit Connector(ScriptedConnectorFactory* factory) : factory_(factory) {}
        void connect(const AsyncHandle& handle, const std::string&, const std::string&,
                     const ConnectHandler& handler) override {
            std::shared_ptr<ScriptedSocket> socket;
            // The count of sockets made so far is the next script's index. With one script, the
            // first connect plays scripts_[0] and the second gets a null socket and ConnectFailed.
            if (factory_->sockets.size() < factory_->scripts_.size()) {
                socket = factory_->play(factory_->scripts_[factory_->sockets.size()]);
                factory_->sockets.push_back(socket);
            }
            const AsyncStub stub = handle.getStub();
            // The socket is captured by value, which keeps it alive until the handler has it. The
            // stub is asked only when the task runs, since the caller may be gone by then.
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
        // A plain pointer, so the factory has to be alive whenever connect is called.
        ScriptedConnectorFactory* factory_;
        AsyncHandle handle_;
    };

    std::shared_ptr<Reactor> reactor_;
    std::vector<std::vector<std::string>> scripts_;
    bool closeWithLastPiece_;
};

}  // namespace quorvel::testing
