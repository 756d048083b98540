/*
 * Sets up one OpenSSL context for clients and one for servers in the constructor, then passes them
 * as raw pointers to the sockets and listeners it makes. Trust anchors go into the client context,
 * the certificate chain and private key into the server one. Load them before making endpoints:
 * SSL_new copies the verify mode and the certificate out of the context, so a later change does
 * not reach SSL objects that already exist.
 */
#include "foundation/tls/async_ssl_socket_factory.h"

#include <stdexcept>

#include <openssl/err.h>

#include "foundation/log/logger.h"
#include "foundation/reactor/scoped_reactor_lock.h"
#include "foundation/tls/async_ssl_listener.h"
#include "foundation/tls/async_ssl_socket.h"

namespace quorvel {
namespace {
const Logger logger("sslfactory");
}

AsyncSslSocketFactory::AsyncSslSocketFactory(std::shared_ptr<Reactor> reactor,
                                             std::shared_ptr<AsyncSocketFactory> inner,
                                             bool verifyPeer, bool allowTls11)
    : reactor_(std::move(reactor)), inner_(std::move(inner)) {
    ScopedReactorLock lock(reactor_);
    clientContext_ = SSL_CTX_new(TLS_client_method());
    if (clientContext_ == nullptr) {
        throw std::runtime_error("Failed to create SSL client context");
    }
    serverContext_ = SSL_CTX_new(TLS_server_method());
    if (serverContext_ == nullptr) {
        // The destructor does not run when a constructor throws, so the first context has to be
        // freed by hand.
        SSL_CTX_free(clientContext_);
        throw std::runtime_error("Failed to create SSL server context");
    }
    SSL_CTX_set_min_proto_version(clientContext_, TLS1_2_VERSION);
    if (verifyPeer) {
        // A missing system store leaves only the host's own anchors: nothing
        // verifies until they are loaded, which fails closed.
        SSL_CTX_set_default_verify_paths(clientContext_);
        // OpenSSL's error queue belongs to the thread; an entry left here could make SSL_get_error
        // misjudge a later call on another connection.
        ERR_clear_error();
        verifyPeers();
    } else {
        // SSL_CTX_set_verify replaces mode and callback together, so the present callback is
        // passed back in to keep it.
        SSL_CTX_set_verify(clientContext_, SSL_VERIFY_NONE,
                           SSL_CTX_get_verify_callback(clientContext_));
    }
    uint64_t options = SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_COMPRESSION;
    if (!allowTls11) {
        options |= SSL_OP_NO_TLSv1_1;
    }
    SSL_CTX_set_options(serverContext_, options);
    logf(logger, log::Debug, "Setting server cipher list to %s", kServerCipherList);
    // This list governs TLS 1.2 and below; OpenSSL keeps the TLS 1.3 suites in a separate setting.
    SSL_CTX_set_cipher_list(serverContext_, kServerCipherList);
}

AsyncSslSocketFactory::~AsyncSslSocketFactory() {
    ScopedReactorLock lock(reactor_);
    // Contexts are reference counted and an SSL object holds its own count, so a connection still
    // open can outlive the factory.
    SSL_CTX_free(clientContext_);
    SSL_CTX_free(serverContext_);
}

void AsyncSslSocketFactory::verifyPeers() {
    SSL_CTX_set_verify(clientContext_, SSL_VERIFY_PEER,
                       SSL_CTX_get_verify_callback(clientContext_));
}

std::shared_ptr<AsyncSocket> AsyncSslSocketFactory::createSocket(inet::AddressType family,
                                                                 inet::SocketType type,
                                                                 int protocol) {
    return std::make_shared<AsyncSslSocket>(reactor_, inner_->createSocket(family, type, protocol),
                                            clientContext_);
}

std::shared_ptr<AsyncListener> AsyncSslSocketFactory::createListener(inet::AddressType family,
                                                                     inet::SocketType type,
                                                                     int protocol) {
    return std::make_shared<AsyncSslListener>(
        reactor_, inner_->createListener(family, type, protocol), serverContext_);
}

// Does not touch inner_, which may therefore be null in a factory used just for wrapping.
std::shared_ptr<SecureSocket> AsyncSslSocketFactory::wrap(std::shared_ptr<AsyncSocket> socket) {
    return std::make_shared<AsyncSslSocket>(reactor_, std::move(socket), clientContext_);
}

void AsyncSslSocketFactory::loadVerifyFile(const std::string& path) {
    ScopedReactorLock lock(reactor_);
    if (SSL_CTX_load_verify_locations(clientContext_, path.c_str(), nullptr) != 1) {
        ERR_clear_error();
        throw std::runtime_error("Failed to load verify file");
    }
    // Reached after a successful load alone; from here on even a factory built with verifyPeer
    // false verifies.
    verifyPeers();
}

void AsyncSslSocketFactory::loadVerifyDirectory(const std::string& path) {
    ScopedReactorLock lock(reactor_);
    if (SSL_CTX_load_verify_locations(clientContext_, nullptr, path.c_str()) != 1) {
        ERR_clear_error();
        throw std::runtime_error("Failed to load verify directory");
    }
    verifyPeers();
}

void AsyncSslSocketFactory::loadCertificateChainFile(const std::string& path) {
    ScopedReactorLock lock(reactor_);
    if (SSL_CTX_use_certificate_chain_file(serverContext_, path.c_str()) != 1) {
        ERR_clear_error();
        throw std::runtime_error("Failed to load certificate chain file");
    }
}

void AsyncSslSocketFactory::loadPrivateKeyFile(const std::string& path) {
    ScopedReactorLock lock(reactor_);
    if (SSL_CTX_use_PrivateKey_file(serverContext_, path.c_str(), SSL_FILETYPE_PEM) != 1) {
        ERR_clear_error();
        throw std::runtime_error("Failed to load private key file");
    }
}

}  // namespace quorvel
