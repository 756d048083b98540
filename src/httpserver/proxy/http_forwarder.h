#pragma once

#include <memory>
#include <string>

#include <boost/intrusive/list.hpp>
#include <boost/pool/pool.hpp>

#include "foundation/base/async_handle.h"
#include "foundation/base/string_section.h"
#include "foundation/base/time.h"
#include "httpserver/proxy/address_text_cache.h"

namespace quorvel {

class HttpClient;
class MessageHeaders;
class Reactor;
class RelayFailureHandler;
class WebClientRequest;
class WebClientResponse;
class WebRequest;
class WebResponse;

// Relays server requests to a target through an HTTP client and streams the
// answers back, one chain at a time in each direction, with the head fields
// rewritten as a proxy does. Credentials and challenges stay between the client
// and the target: the web view's own Authorization is not passed on, and the
// target's authentication challenges do not come back. Reactor thread only.
class HttpForwarder {
public:
    // The first block of the pending-request pool.
    static constexpr size_t kPoolBlock = 32;
    // How long a target may pause in the middle of its answer before the relay
    // gives up on it and cuts the answer short. The server's idle deadline: a web
    // view waits no longer for a stalled device than the server would wait for a
    // stalled web view.
    static const Duration kDefaultBodyTimeout;

    HttpForwarder(std::shared_ptr<Reactor> reactor, std::shared_ptr<HttpClient> client);
    ~HttpForwarder();
    HttpForwarder(const HttpForwarder&) = delete;
    HttpForwarder& operator=(const HttpForwarder&) = delete;

    void enableProxyBehavior(bool enable) { proxyBehavior_ = enable; }
    void enableEatCookies(bool enable) { eatCookies_ = enable; }
    void setRelayFailureHandler(std::shared_ptr<RelayFailureHandler> handler);
    // For requests forwarded from now on.
    void setBodyTimeout(const Duration& timeout) { bodyTimeout_ = timeout; }

    void forward(const std::shared_ptr<WebRequest>& request, StringSection targetAuthority,
                 StringSection targetScheme, bool anonymous);
    void forward(const std::shared_ptr<WebRequest>& request, StringSection targetAuthority,
                 StringSection targetScheme, StringSection publicAuthority,
                 StringSection pathPrefix, bool anonymous);

    unsigned pendingCount() const { return count_; }

private:
    class PendingRequest;
    using PendingList = boost::intrusive::list<PendingRequest>;

    void startTarget(PendingRequest& pending);
    void copyRequestFields(const PendingRequest& pending, const MessageHeaders& from,
                           MessageHeaders& to);
    void copyResponseFields(const PendingRequest& pending, const MessageHeaders& from,
                            MessageHeaders& to) const;
    void finish(PendingRequest& pending, bool success);
    void cleanupPendingRequest(PendingRequest* pending);
    PendingRequest* create(const std::shared_ptr<WebRequest>& request);
    void destroy(PendingRequest* pending);

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<HttpClient> client_;
    bool proxyBehavior_ = false;
    bool eatCookies_ = false;
    Duration bodyTimeout_ = kDefaultBodyTimeout;
    std::unique_ptr<PendingList> pending_;
    unsigned count_ = 0;
    AsyncHandle liveness_;
    // Memory for pending requests. Not boost::object_pool: its destroy keeps the free
    // list ordered, a walk of the whole list for every request that ends.
    std::unique_ptr<boost::pool<>> pool_;
    std::string relayErrorText_ = "Unable to relay request.";
    std::shared_ptr<RelayFailureHandler> relayFailureHandler_;
    AddressTextCache peerText_;
};

}  // namespace quorvel
