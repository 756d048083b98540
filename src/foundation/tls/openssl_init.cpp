/*
 * Runs OpenSSL's library set-up once per process, however many objects are constructed and on
 * whichever threads.
 */
#include "foundation/tls/openssl_init.h"

#include <mutex>

#include <openssl/ssl.h>

namespace quorvel {

OpensslInit::OpensslInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(0, nullptr);
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    });
}

}  // namespace quorvel
