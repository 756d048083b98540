#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/net/async_socket.h"
#include "tests/support/child_process.h"
#include "tests/support/peer_process.h"
#include "tests/support/reactor_thread.h"

namespace quorvel::testing {

enum class WebSocketPeerKind { NodeWs, PythonWebsockets };

// What a peer serving over TLS presents: PEM files of its certificate chain and key.
struct TlsIdentity {
    std::string certificate;
    std::string key;
};

// One of the echo peers of tools/ (the npm ws package, or python3-websockets)
// serving on a free loopback port. Each echoes messages with their type, sends a
// fragmented text message with a ping between its first two frames on
// "fragment:<text>", reports its pongs as "pong:<payload>", starts the close
// handshake on "close-me", and writes "closed <code>" lines to its report. Given a
// TLS identity it serves wss instead of ws.
class WebSocketEchoPeer {
public:
    // Empty when the peer can run here, otherwise what is missing.
    static std::string missing(WebSocketPeerKind kind);
    static const char* name(WebSocketPeerKind kind);

    // Starts the peer and waits (at most 5 s) until it listens; throws on failure.
    explicit WebSocketEchoPeer(WebSocketPeerKind kind, const TlsIdentity& tls = {});
    ~WebSocketEchoPeer();

    int port() const { return port_; }
    // What the peer has reported so far.
    std::string report() const;

private:
    int port_;
    std::filesystem::path reportPath_;
    std::unique_ptr<ChildProcess> process_;
};

struct UpgradedConnection {
    std::shared_ptr<AsyncSocket> socket;
    // Bytes the peer sent after its 101 answer, read along with it.
    std::string readAhead;
};

// Connects a plain TCP socket to 127.0.0.1:`port` and does the client side of the
// upgrade by hand, checking the 101 status and the accept key. Waits at most 5 s per
// step on the test thread; throws std::runtime_error when the upgrade fails.
UpgradedConnection upgradeToWebSocket(ReactorThread& reactorThread, int port);

}  // namespace quorvel::testing
