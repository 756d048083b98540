#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "foundation/base/async_handle.h"
#include "foundation/reactor/reactor.h"
#include "foundation/tls/secure_socket.h"
#include "foundation/tls/ssl_socket_state.h"

namespace quorvel {

// TLS over a transport socket, on an SslSocketState: plaintext goes straight
// between the caller's regions and OpenSSL. Made by the TLS factory for clients
// (connect, or startHandshake over an open transport) and by the TLS listener for
// accepted connections whose server handshake is done.
//
// The constructors, the destructor, send, receive and cancel take the reactor
// lock and may be called from any thread; everything else, and every completion,
// runs on the reactor thread. Completions never run inside send or receive, and
// never after cancel or destruction. One connect or handshake, one send and one
// receive at a time. A receive ends with end of stream true and error 0 at the
// peer's close_notify; a transport that ends or fails first gives the bytes
// received so far, the transport's error (SSL_ERROR_SYSCALL when it gave none) and
// end of stream false, and every later receive gets that error too. No time-outs:
// a user that needs a limit cancels or destroys the socket.
class AsyncSslSocket : public SecureSocket, private SslSocketState::Observer {
public:
    AsyncSslSocket(std::shared_ptr<Reactor> reactor, std::shared_ptr<AsyncSocket> transport,
                   SSL_CTX* context);
    // Takes over a state whose handshake is done (the listener's hand-over).
    AsyncSslSocket(std::shared_ptr<Reactor> reactor, std::shared_ptr<SslSocketState> state);
    // Sends close_notify when the connection is up and lets go of the transport.
    ~AsyncSslSocket() override;

    void bind(const SocketAddress& address) override;
    // Throws std::logic_error "Connect already in progress".
    void connect(const SocketAddress& address, const ConnectHandler& handler) override;
    // Throws std::logic_error "Unexpected send call" while a send is pending and
    // std::invalid_argument "Empty send call" for no bytes.
    void send(const ConstBuffer* buffers, size_t count, const SendHandler& handler) override;
    void sendTo(const SocketAddress& address, const ConstBuffer* buffers, size_t count) override;
    // Throws "Unexpected recv call" (std::logic_error) and "Empty recv call"
    // (std::invalid_argument) likewise.
    void receive(const MutableBuffer* buffers, size_t count, bool completeFill,
                 const ReceiveHandler& handler) override;
    void receiveFrom(const MutableBuffer* buffers, size_t count,
                     const ReceiveFromHandler& handler) override;
    void setSockOpt(int level, int name, const void* value, size_t length) override;
    size_t getSockOpt(int level, int name, void* value, size_t length) override;
    SocketAddress localAddress() override;
    SocketAddress remoteAddress() override;
    SocketAddress transportAddress() override;
    // Drops the pending connect, send and receive without calling them; the TLS
    // connection and the transport stay as they are.
    void cancel() override;
    void attach(std::shared_ptr<void> object) override;

    bool setExpectedHost(const std::string& host) override;
    void startHandshake(const ConnectHandler& handler) override;

    const std::string& name() const { return name_; }

private:
    struct PendingSend {
        std::vector<ConstBuffer> buffers;
        uint64_t total = 0;
        int error = 0;
        bool pending() const { return !buffers.empty(); }
    };
    struct PendingReceive {
        std::vector<MutableBuffer> buffers;
        uint64_t total = 0;
        bool completeFill = false;
        int error = 0;
        bool endOfStream = false;
        bool pending() const { return !buffers.empty(); }
    };

    void attachState();
    void onConnected(bool connected);
    // Each of these may run a user's completion, which may destroy this socket:
    // they return false when it did, and the caller then touches nothing.
    bool continueHandshake();
    // One SSL_connect: true done, false failed, empty while it waits for the peer.
    std::optional<bool> handshakeStep();
    bool finishSend();
    bool finishReceive();
    bool sendProgress();
    bool receiveProgress();
    void trySend();
    void tryReceive();
    int sslRead(void* buffer, size_t length, bool& wouldBlock, int& error);
    int sslWrite(const void* data, size_t length, bool& wouldBlock, int& error);
    // The common end of a failed SSL_read or SSL_write: sets the outputs, traces, -1.
    int failed(const char* call, int result, int code, bool& wouldBlock, int& error);

    void onActivity() override;
    void onSocketError(int error, bool endOfStream) override;

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<SslSocketState> state_;
    SSL* ssl_ = nullptr;
    ConnectHandler connectCompletion_;
    PendingSend pendingSend_;
    SendHandler sendCompletion_;
    PendingReceive pendingReceive_;
    ReceiveHandler receiveCompletion_;
    // The transport's failure, kept for every later receive (0 while healthy).
    int transportError_ = 0;
    bool sendFailed_ = false;
    AsyncHandle liveness_;
    std::string name_;
};

}  // namespace quorvel
