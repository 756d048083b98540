/*
 * Relays requests that name this server's own loopback address and port to one fixed target, and
 * answers others with 421. handleRequest() compares the Host field with the local address the
 * connection came in on, then hands the request to an HttpForwarder. It passes no public
 * authority, so Location fields come back unchanged. The setters go straight to that forwarder.
 */
#include "httpserver/proxy/http_reverse_proxy.h"

#include "foundation/log/logger.h"
#include "foundation/net/socket_address.h"
#include "http/client/net_http_client.h"
#include "http/message/http_constants.h"
#include "http/message/lexical.h"
#include "http/message/message_headers.h"
#include "http/message/section_of.h"
#include "http/message/web_response.h"
#include "httpserver/proxy/http_forwarder.h"

namespace quorvel {

namespace {

const Logger kLog("revproxy");

constexpr HttpStatus kMisdirected{421, "Misdirected Request"};

void refuse(WebRequest& request, const HttpStatus& status, const char* text) {
    const auto response = request.createResponse(status, StringSection());
    response->headers().addField(sectionOf(httpheader::ContentType), sectionOf("text/plain"));
    response->send(text, std::char_traits<char>::length(text));
}

}  // namespace

bool namesLoopbackServer(StringSection host, const SocketAddress& local) {
    return namesLoopbackServer(host, local, local.addressString());
}

bool namesLoopbackServer(StringSection host, const SocketAddress& local,
                         const std::string& localText) {
    // The connection itself must have arrived on a loopback address; a matching Host is not
    // enough.
    if (!local.isValid() || !local.isLoopback()) {
        return false;
    }
    // The last colon is taken because an IPv6 name has colons of its own: "[::1]:8080" splits at 5
    // into "[::1]" and 8080. A Host without a port is refused, whatever the local port is.
    const uint64_t colon = host.rfind(':');
    if (colon == StringSection::npos || colon == 0) {
        return false;
    }
    uint64_t port = 0;
    if (!host.substr(colon + 1).tryParseNumber(port, false) ||
        port != static_cast<uint64_t>(local.port())) {
        return false;
    }
    const StringSection name = host.substr(0, colon);
    if (equalsIgnoreCase(name, "localhost")) {
        return true;
    }
    if (local.addressType() == inet::IPv6) {
        // The brackets account for the two extra characters: "::1" has 3 and "[::1]" has 5.
        // Checking the size first also keeps front() and back() off an empty name.
        const std::string_view text = name.view();
        return text.size() == localText.size() + 2 && text.front() == '[' && text.back() == ']' &&
               text.substr(1, localText.size()) == localText;
    }
    return name.view() == localText;
}

HttpReverseProxy::HttpReverseProxy(std::shared_ptr<Reactor> reactor,
                                   std::shared_ptr<NetHttpClient> client,
                                   std::string targetAuthority, std::string targetScheme)
    : forwarder_(std::make_shared<HttpForwarder>(std::move(reactor), std::move(client))),
      targetAuthority_(std::move(targetAuthority)),
      targetScheme_(std::move(targetScheme)) {
    logf(kLog, log::Info, "Created HTTP reverse proxy, target is %s", targetAuthority_);
}

HttpReverseProxy::~HttpReverseProxy() = default;

bool HttpReverseProxy::handleRequest(const std::shared_ptr<WebRequest>& request) {
    const MessageHeaders& head = request->headers();
    const auto host = head.find(httpheader::Host);
    const SocketAddress& local = request->peer().localAddress;
    // The missing-field test comes first, since host.value() needs a field. A foreign name that
    // merely resolves to loopback is refused as well, because the name itself is compared.
    if (host == head.end() || !namesLoopbackServer(host.value(), local, localText_.textOf(local))) {
        logf(kLog, log::Notice, "Refusing request for another host: %s",
             host == head.end() ? std::string("(none)") : host.value().str());
        refuse(*request, kMisdirected, "This proxy serves only its own loopback address.");
        // True is returned here too, since the refusal has already answered the request.
        return true;
    }
    forwarder_->forward(request, sectionOf(targetAuthority_), sectionOf(targetScheme_), false);
    return true;
}

void HttpReverseProxy::enableProxyBehavior(bool enable) {
    forwarder_->enableProxyBehavior(enable);
}

void HttpReverseProxy::enableEatCookies(bool enable) {
    forwarder_->enableEatCookies(enable);
}

void HttpReverseProxy::setRelayFailureHandler(std::shared_ptr<RelayFailureHandler> handler) {
    forwarder_->setRelayFailureHandler(std::move(handler));
}

void HttpReverseProxy::setBodyTimeout(const Duration& timeout) {
    forwarder_->setBodyTimeout(timeout);
}

}  // namespace quorvel
