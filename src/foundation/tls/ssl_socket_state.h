#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "foundation/base/time.h"
#include "foundation/buffers/socket_buffer.h"
#include "foundation/net/async_socket.h"
#include "foundation/reactor/reactor.h"

namespace quorvel {

// Joins one OpenSSL SSL object to one transport socket. OpenSSL reads and writes
// ciphertext through a BIO over two rings; the state keeps at most one receive
// and one send outstanding on the transport to move ciphertext between the rings
// and the socket, and tells its observer whenever something moved, so that the
// observer can retry its handshake, SSL_read or SSL_write. The observer, not the
// state, makes every TLS call.
//
// Reactor thread only (or under the reactor lock); no lock of its own. Held by one
// owner at a time; the transport's completions and the BIO reach it by plain
// pointer, which shutdown() makes safe by cancelling the transport. An observer may
// destroy the state from inside its callbacks: the state touches nothing after.
class SslSocketState {
public:
    class Observer {
    public:
        virtual ~Observer() = default;
        // Ciphertext arrived in the input ring, or a send from the output ring
        // completed. Called only while the SSL object exists.
        virtual void onActivity() = 0;
        // The transport failed or ended its stream; reading has stopped.
        virtual void onSocketError(int error, bool endOfStream) = 0;
    };

    // Each ring starts with room for one full record and headroom, which the
    // handshake needs. Once the handshake is done each grows, when no transport
    // operation holds it, to eight records: one receive or send then carries many
    // records, so bulk data does not turn the reactor once per record.
    static constexpr uint64_t kHandshakeRingCapacity = 0x4400;
    static constexpr uint64_t kRingCapacity = 8 * kHandshakeRingCapacity;
    // How long shutdown keeps a transport open for the close_notify to go out.
    static constexpr Duration kCloseNotifyLinger = Duration::seconds(5);

    // Throws std::runtime_error "Failed to create new SSL state" or "Failed to
    // create SSL BIO pair"; nothing stays allocated then. The reactor, when given,
    // bounds how long the close_notify may wait for a peer that does not read.
    SslSocketState(std::shared_ptr<AsyncSocket> socket, SSL_CTX* context,
                   std::shared_ptr<Reactor> reactor = nullptr);
    ~SslSocketState();
    SslSocketState(const SslSocketState&) = delete;
    SslSocketState& operator=(const SslSocketState&) = delete;

    // Starts a receive into the input ring unless one is outstanding, the ring is
    // full or the transport is gone.
    void startRead();
    // Server Name Indication and the name the peer certificate must match. An IP
    // literal (bare, or an IPv6 one in brackets) is matched against the
    // certificate's IP addresses and sent without SNI. False when OpenSSL refuses.
    bool setExpectedHost(const std::string& host);
    // "local <-> remote" from the transport's addresses, or "unconnected".
    void updateName();
    // Sends close_notify when the handshake is done and the transport is healthy
    // (keeping the transport open until it is out, at most kCloseNotifyLinger),
    // frees the SSL object and lets go of the transport; later events cannot reach
    // the state. Idempotent; the destructor calls it.
    void shutdown();

    SSL* ssl() const { return ssl_; }
    const std::string& name() const { return name_; }
    const std::string& expectedHost() const { return expectedHost_; }
    void setObserver(Observer* observer) { observer_ = observer; }
    const std::shared_ptr<AsyncSocket>& socket() const { return socket_; }
    const SocketBuffer& input() const { return rings_->input; }
    const SocketBuffer& output() const { return rings_->output; }
    bool readPending() const { return readPending_; }
    bool sendPending() const { return sendPending_; }

    // The BIO's side, called by OpenSSL from inside the observer's TLS calls.
    int readInput(char* buffer, int length);
    int writeOutput(const char* data, int length);

private:
    struct Rings {
        SocketBuffer input{kHandshakeRingCapacity};
        SocketBuffer output{kHandshakeRingCapacity};
    };

    void sendOutput();
    // Grows a ring that no transport operation holds once the handshake is done.
    void growRings();
    void onSent(size_t bytes, int error);
    void onReceived(size_t bytes, int error, bool endOfStream);
    void traceMessage(int writing, int version, int contentType, const void* data, size_t length);
    static void messageCallback(int writing, int version, int contentType, const void* data,
                                size_t length, SSL* ssl, void* arg);

    std::shared_ptr<AsyncSocket> socket_;
    std::shared_ptr<Reactor> reactor_;
    SSL* ssl_ = nullptr;
    BIO* bio_ = nullptr;
    Observer* observer_ = nullptr;
    std::string expectedHost_;
    std::shared_ptr<Rings> rings_;
    bool readPending_ = false;
    bool sendPending_ = false;
    bool closing_ = false;
    bool transportFailed_ = false;
    bool readEnded_ = false;
    MutableBuffer receiveRegions_[2]{};
    ConstBuffer sendRegions_[2]{};
    std::string name_ = "unconnected";
    // Dropped on destruction; callbacks that call out test it before going on.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace quorvel
