#pragma once

#include <memory>
#include <string>

#include "foundation/base/string_section.h"
#include "foundation/base/time.h"
#include "httpserver/proxy/address_text_cache.h"
#include "httpserver/server/web_request_handler.h"

namespace quorvel {

class HttpForwarder;
class NetHttpClient;
class Reactor;
class RelayFailureHandler;
class SocketAddress;
class WebRequest;

// The request handler of a loopback HTTP server that relays every request to one
// target device through an HTTP client holding the device's credentials and
// cookies. Only requests whose Host names the server itself (its loopback address
// or localhost, with the port it listens on) are relayed: a web page that rebinds
// another name to the loopback address gets 421 and never borrows the device's
// credentials. Reactor thread only.
class HttpReverseProxy : public WebRequestHandler {
public:
    HttpReverseProxy(std::shared_ptr<Reactor> reactor, std::shared_ptr<NetHttpClient> client,
                     std::string targetAuthority, std::string targetScheme);
    ~HttpReverseProxy() override;

    // Always true: a request that cannot be relayed gets its error answer here.
    bool handleRequest(const std::shared_ptr<WebRequest>& request) override;

    void enableProxyBehavior(bool enable);
    void enableEatCookies(bool enable);
    void setRelayFailureHandler(std::shared_ptr<RelayFailureHandler> handler);
    // See HttpForwarder::kDefaultBodyTimeout.
    void setBodyTimeout(const Duration& timeout);

    HttpForwarder& forwarder() { return *forwarder_; }

private:
    std::shared_ptr<HttpForwarder> forwarder_;
    std::string targetAuthority_;
    std::string targetScheme_;
    AddressTextCache localText_;
};

// Whether `host` (a Host field value) names the server that took the request at
// `local`: its own loopback address or "localhost", with its port.
bool namesLoopbackServer(StringSection host, const SocketAddress& local);
// The same with the numeric text of `local` given.
bool namesLoopbackServer(StringSection host, const SocketAddress& local,
                         const std::string& localText);

}  // namespace quorvel
