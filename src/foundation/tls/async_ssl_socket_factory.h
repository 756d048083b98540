#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "foundation/net/async_socket_factory.h"
#include "foundation/reactor/reactor.h"
#include "foundation/tls/openssl_init.h"
#include "foundation/tls/secure_socket_wrapper.h"

namespace quorvel {

// Makes TLS endpoints out of an inner factory's plain ones, all sharing one client
// and one server OpenSSL context.
//
// Client sockets verify the server by default: its chain against the system's
// trust store (plus what loadVerifyFile and loadVerifyDirectory add) and its name
// or IP address against the expected host, which must be set before the handshake.
// verifyPeer = false turns this off, for a host that trusts its device by other
// means. Clients speak TLS 1.2 or later; the server refuses SSL 3 and TLS 1.0
// always and TLS 1.1 unless allowTls11.
//
// Construction, destruction and the loading operations take the reactor lock and
// may be called from any thread; the create and wrap calls take none themselves.
class AsyncSslSocketFactory : public AsyncSocketFactory,
                              public SecureSocketWrapper,
                              private OpensslInit {
public:
    static constexpr const char* kServerCipherList =
        "HIGH:!LOW:!ADH:!MD5:!RC4:!SRP:!PSK:!DSS:!3DES:!RSA";

    // Throws std::runtime_error "Failed to create SSL client context" or "Failed to
    // create SSL server context".
    AsyncSslSocketFactory(std::shared_ptr<Reactor> reactor,
                          std::shared_ptr<AsyncSocketFactory> inner, bool verifyPeer = true,
                          bool allowTls11 = false);
    ~AsyncSslSocketFactory() override;
    AsyncSslSocketFactory(const AsyncSslSocketFactory&) = delete;
    AsyncSslSocketFactory& operator=(const AsyncSslSocketFactory&) = delete;

    // A client socket (an AsyncSslSocket, so a SecureSocket) over an inner socket.
    std::shared_ptr<AsyncSocket> createSocket(inet::AddressType family, inet::SocketType type,
                                              int protocol) override;
    // A TLS listener over an inner listener, with the server context.
    std::shared_ptr<AsyncListener> createListener(inet::AddressType family, inet::SocketType type,
                                                  int protocol) override;
    std::shared_ptr<SecureSocket> wrap(std::shared_ptr<AsyncSocket> socket) override;

    // Trust anchors for clients, PEM. Failure throws std::runtime_error "Failed to
    // load verify file" / "Failed to load verify directory" and changes nothing;
    // success turns verification on.
    void loadVerifyFile(const std::string& path);
    void loadVerifyDirectory(const std::string& path);
    // The server's certificate chain and PEM private key. Failure throws
    // "Failed to load certificate chain file" / "Failed to load private key file".
    void loadCertificateChainFile(const std::string& path);
    void loadPrivateKeyFile(const std::string& path);

    SSL_CTX* clientContext() const { return clientContext_; }
    SSL_CTX* serverContext() const { return serverContext_; }

private:
    void verifyPeers();

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<AsyncSocketFactory> inner_;
    SSL_CTX* clientContext_ = nullptr;
    SSL_CTX* serverContext_ = nullptr;
};

}  // namespace quorvel
