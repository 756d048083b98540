// The pieces of the host's local reverse proxy to one device in the C ABI: the
// loopback server, the proxy's own HTTP client with the device's credentials and
// cookies, and the reverse proxy between them. The managed proxy holds all three.
#include "bridge/abi/abi_guard.h"
#include "bridge/abi/shared_cell.h"
#include "bridge/context/locked_release.h"
#include "bridge/context/native_context.h"
#include "foundation/base/pseudo_random_source.h"
#include "foundation/net/socket_address.h"
#include "foundation/reactor/reactor.h"
#include "http/auth/basic_client_auth_scheme.h"
#include "http/auth/credentials.h"
#include "http/auth/digest_client_auth_scheme.h"
#include "http/auth/scheme_client_authenticator.h"
#include "http/client/net_http_client.h"
#include "http/client/net_http_connector.h"
#include "http/cookies/memory_cookie_store.h"
#include "http/message/section_of.h"
#include "httpserver/proxy/http_reverse_proxy.h"
#include "httpserver/server/http_server.h"

using namespace quorvel;
using namespace quorvel::abi;

extern "C" {

tarvo_status tarvo_http_server_create(const tarvo_shared* context, int32_t port,
                                      tarvo_shared* server, char** message) {
    return guarded("tarvo_http_server_create", message, [&] {
        // The output cell is checked before the server is made, so a call with no place for the
        // result never gets as far as the port.
        required(server, "server");
        auto native = take<NativeContext>(context);
        // The address is the IPv4 loopback, so only clients on this machine can reach the server.
        const SocketAddress address(inet::IPv4, inet::Loopback, port);
        // The wrapper concerns the last release, which may come from a thread that does not hold
        // the reactor lock, such as a host's finalizer, and must then wait for it. It does not
        // cover the making, so the host holds the lock around this call. When the constructor
        // throws, for instance because the port is taken, store is never reached and the cell
        // stays empty.
        store(server, releasedUnderReactorLock(
                          native->getReactor(),
                          std::make_shared<HttpServer>(native->getReactor(), native->getAllocator(),
                                                       native->getSocketFactory(),
                                                       native->getRandomSource(), address)));
    });
}

tarvo_status tarvo_http_server_set_request_handler(const tarvo_shared* server,
                                                   const tarvo_shared* proxy, char** message) {
    return guarded("tarvo_http_server_set_request_handler", message, [&] {
        // Both cells must already be filled, so this comes after the server and the proxy have
        // been created. A cell that holds another type, such as the client's, is an argument
        // error.
        take<HttpServer>(server)->setRequestHandler(take<HttpReverseProxy>(proxy));
    });
}

tarvo_status tarvo_http_client_create(const tarvo_shared* context, tarvo_shared* client,
                                      char** message) {
    return guarded("tarvo_http_client_create", message, [&] {
        required(client, "client");
        auto native = take<NativeContext>(context);
        // The connectors are built from the context's own socket factory, secure socket wrapper
        // and name resolver, then moved into the client, so no reference to them remains here.
        auto connectors = std::make_shared<NetHttpConnectorFactory>(
            native->getReactor(), native->getSocketFactory(), native->getSecureSocketWrapper(),
            native->getNameResolver());
        // The last release of the client follows the same rule as the server's: it happens under
        // the reactor lock, whichever thread lets go.
        store(client, releasedUnderReactorLock(native->getReactor(),
                                               std::make_shared<NetHttpClient>(
                                                   native->getReactor(), native->getAllocator(),
                                                   std::move(connectors), 0, 0)));
    });
}

tarvo_status tarvo_http_client_set_credentials(const tarvo_shared* context,
                                               const tarvo_shared* client, const char* username,
                                               const char* password, char** message) {
    return guarded("tarvo_http_client_set_credentials", message, [&] {
        auto native = take<NativeContext>(context);
        auto target = take<NetHttpClient>(client);
        // One provider serves both schemes below, so they answer with the same user and password.
        // A null name or password throws here, before the client is touched, and leaves its
        // present authenticator in place.
        auto credentials = std::make_shared<SingleUserCredentialsProvider>(
            required(username, "username"), required(password, "password"));
        // Digest answers can carry a nonce chosen by the client, hence the random source; Basic
        // only encodes the name and password and needs none.
        auto random = std::make_shared<PseudoRandomSource>(*native->getReactor()->timeProvider());
        auto authenticator = std::make_shared<SchemeClientAuthenticator>();
        authenticator->addScheme(std::make_shared<DigestClientAuthScheme>(credentials, random));
        authenticator->addScheme(std::make_shared<BasicClientAuthScheme>(credentials));
        // The authenticator is handed over only once both schemes are in it. The client may
        // already be in use on the loop's thread, so the host makes this call under the reactor
        // lock.
        target->setAuthenticator(std::move(authenticator));
    });
}

tarvo_status tarvo_http_client_use_cookie_store(const tarvo_shared* context,
                                                const tarvo_shared* client,
                                                const tarvo_shared* proxy, char** message) {
    return guarded("tarvo_http_client_use_cookie_store", message, [&] {
        // All three cells are taken before anything changes, so a released or mistyped one fails
        // the call with neither the client nor the proxy altered.
        auto native = take<NativeContext>(context);
        auto target = take<NetHttpClient>(client);
        auto reverseProxy = take<HttpReverseProxy>(proxy);
        // The client gets a new store, so this call comes before
        // tarvo_http_client_store_session_cookie. The store reads the time from the reactor's own
        // time provider.
        target->setCookieStore(
            std::make_shared<MemoryCookieStore>(native->getReactor()->timeProvider()));
        // The proxy's setting changes together with the client's store, so a host cannot set up
        // one and forget the other.
        reverseProxy->enableEatCookies(true);
    });
}

tarvo_status tarvo_http_client_store_session_cookie(const tarvo_shared* client, const char* domain,
                                                    const char* name, const char* value,
                                                    char** message) {
    return guarded("tarvo_http_client_store_session_cookie", message, [&] {
        // Each string is checked under its own name, so the message tells which one is null. The
        // language does not fix the order in which the three arguments are evaluated, so with
        // several nulls any one of them may be named.
        take<NetHttpClient>(client)->storeSessionCookie(sectionOf(required(domain, "domain")),
                                                        sectionOf(required(name, "name")),
                                                        sectionOf(required(value, "value")));
    });
}

tarvo_status tarvo_http_reverse_proxy_create(const tarvo_shared* context,
                                             const tarvo_shared* client, const char* authority,
                                             const char* scheme, tarvo_shared* proxy,
                                             char** message) {
    return guarded("tarvo_http_reverse_proxy_create", message, [&] {
        required(proxy, "proxy");
        auto native = take<NativeContext>(context);
        // The proxy is built around the client, so the client's cell has to be filled first. A
        // null authority or scheme throws here, before the output cell is written.
        auto made = std::make_shared<HttpReverseProxy>(
            native->getReactor(), take<NetHttpClient>(client), required(authority, "authority"),
            required(scheme, "scheme"));
        // This is set before the proxy is stored, so the host never gets hold of one without it.
        made->enableProxyBehavior(true);
        store(proxy, releasedUnderReactorLock(native->getReactor(), std::move(made)));
    });
}

}  // extern "C"
