#pragma once

#include <memory>
#include <string>

#include <boost/intrusive/list.hpp>
#include <boost/pool/object_pool.hpp>

#include "foundation/base/async_handle.h"
#include "foundation/base/string_section.h"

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

    HttpForwarder(std::shared_ptr<Reactor> reactor, std::shared_ptr<HttpClient> client);
    ~HttpForwarder();
    HttpForwarder(const HttpForwarder&) = delete;
    HttpForwarder& operator=(const HttpForwarder&) = delete;

    void enableProxyBehavior(bool enable) { proxyBehavior_ = enable; }
    void enableEatCookies(bool enable) { eatCookies_ = enable; }
    void setRelayFailureHandler(std::shared_ptr<RelayFailureHandler> handler);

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
                           MessageHeaders& to) const;
    void copyResponseFields(const PendingRequest& pending, const MessageHeaders& from,
                            MessageHeaders& to) const;
    void finish(PendingRequest& pending, bool success);
    void cleanupPendingRequest(PendingRequest* pending);
    void destroy(PendingRequest* pending);

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<HttpClient> client_;
    bool proxyBehavior_ = false;
    bool eatCookies_ = false;
    std::unique_ptr<PendingList> pending_;
    unsigned count_ = 0;
    AsyncHandle liveness_;
    std::unique_ptr<boost::object_pool<PendingRequest>> pool_;
    std::string relayErrorText_ = "Unable to relay request.";
    std::shared_ptr<RelayFailureHandler> relayFailureHandler_;
};

}  // namespace quorvel
