/*
 * Carries one request from send to a single completion call on the reactor. The response either
 * ends the exchange at once or has its body piped into the collector first, and a request error
 * ends it without a response. Each of these ends stores its code in result_ and then goes through
 * finish, which lets only the first one reach the caller.
 */
#include "http/client/http_exchange.h"

#include "foundation/reactor/reactor.h"
#include "http/client/keep_alive.h"
#include "http/client/web_client_request.h"
#include "http/client/web_client_response.h"
#include "http/message/message_headers.h"

namespace quorvel {

HttpExchange::HttpExchange(std::shared_ptr<Reactor> reactor,
                           std::shared_ptr<WebClientRequest> request)
    : reactor_(std::move(reactor)), request_(std::move(request)) {}

void HttpExchange::start(const Delegate<void()>& completionHandler, const std::string& body) {
    completionHandler_ = completionHandler;
    // Both handlers are in place before send, which may report a failure before it returns.
    request_->setResponseHandler(makeDelegate<&HttpExchange::onResponse>(this));
    request_->setErrorHandler(makeDelegate<&HttpExchange::onError>(this));
    request_->send(body.data(), body.size());
}

std::string HttpExchange::bodyText() const {
    std::string text;
    // Without a collected chain the loop is skipped and the text is empty.
    const BufferChain* chain = body_.collected().get();
    for (BufferHeader* part = chain ? chain->first() : nullptr; part != nullptr;
         part = part->next) {
        text.append(reinterpret_cast<const char*>(part->data()), part->size);
    }
    return text;
}

void HttpExchange::onResponse(const std::shared_ptr<WebClientResponse>& response) {
    response_ = response;
    // With no body to wait for, as in an answer to HEAD, success is reported right here.
    if (response->headers().expectsBody(request_->headers().method()) && !response->isFinished()) {
        connectPipeline<BufferChainPtr>(response->bodySource(), body_.sink(), reactor_);
        response->setCompletionHandler(makeDelegate<&HttpExchange::onBodyComplete>(this));
        return;
    }
    result_ = 0;
    finish();
}

void HttpExchange::onError(unsigned code) {
    result_ = static_cast<int32_t>(code);
    finish();
}

void HttpExchange::onBodyComplete(unsigned code) {
    result_ = static_cast<int32_t>(code);
    finish();
}

void HttpExchange::finish() {
    if (finished_) {
        return;
    }
    // Set before the handler runs, so an end reported from inside it is ignored.
    finished_ = true;
    if (!completionHandler_) {
        return;
    }
    keepAliveUntilNextTurn(*reactor_, shared_from_this());
    completionHandler_();
}

}  // namespace quorvel
