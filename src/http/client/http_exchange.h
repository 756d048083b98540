#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/base/delegate.h"
#include "http/client/body_collector.h"

namespace quorvel {

class Reactor;
class WebClientRequest;
class WebClientResponse;

// Sends one request with a body text, collects the whole response body and calls
// back once. Made through make_shared; reactor thread only. In the completion
// handler read result() (0 or a neterror code), response() (empty when the request
// failed before an answer) and body(). The handler may drop the last reference.
class HttpExchange : public std::enable_shared_from_this<HttpExchange> {
public:
    HttpExchange(std::shared_ptr<Reactor> reactor, std::shared_ptr<WebClientRequest> request);
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;

    // Sends the request with `body` as its complete body.
    void start(const Delegate<void()>& completionHandler, const std::string& body);

    int32_t result() const { return result_; }
    const std::shared_ptr<WebClientResponse>& response() const { return response_; }
    const BufferChainPtr& body() const { return body_.collected(); }
    std::string bodyText() const;

private:
    void onResponse(const std::shared_ptr<WebClientResponse>& response);
    void onError(unsigned code);
    void onBodyComplete(unsigned code);
    void finish();

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<WebClientRequest> request_;
    std::shared_ptr<WebClientResponse> response_;
    BodyCollector body_;
    Delegate<void()> completionHandler_;
    int32_t result_ = 0;
    bool finished_ = false;
};

}  // namespace quorvel
