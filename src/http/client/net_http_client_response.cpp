/*
 * Carries one response head and turns the end of its exchange into at most one call of the
 * completion handler. The body, the raw socket and the bytes after the head are passed through
 * from the connection. A response destroyed with neither an end nor a taken socket aborts that
 * connection.
 */
#include "http/client/net_http_client_response.h"

#include "foundation/base/bad_format_error.h"
#include "http/client/http_client_connection.h"
#include "http/client/keep_alive.h"

namespace quorvel {

NetHttpClientResponse::NetHttpClientResponse(std::shared_ptr<Reactor> reactor,
                                             std::shared_ptr<HttpClientConnection> connection,
                                             const char* head, uint64_t length)
    : reactor_(std::move(reactor)),
      connection_(std::move(connection)),
      headers_(head, length, true) {
    if (!headers_.isValid()) {
        throw BadFormatError("Bad HTTP response format");
    }
}

NetHttpClientResponse::~NetHttpClientResponse() {
    if (!finished_ && !socketTaken_) {
        connection_->abort();
    }
}

void NetHttpClientResponse::setCompletionHandler(const Delegate<void(unsigned)>& handler) {
    completionHandler_ = handler;
}

std::weak_ptr<DataSourceImpl<BufferChainPtr>> NetHttpClientResponse::bodySource() {
    return connection_->bodySource();
}

std::shared_ptr<AsyncSocket> NetHttpClientResponse::takeSocket() {
    // From here on the destructor leaves the connection alone, since the socket now belongs to the
    // caller.
    socketTaken_ = true;
    return connection_->takeSocket();
}

std::span<const uint8_t> NetHttpClientResponse::bytesPastHead() const {
    return connection_->bytesPastHead();
}

void NetHttpClientResponse::complete() {
    signal(0);
}

void NetHttpClientResponse::fail(unsigned code) {
    signal(code);
}

void NetHttpClientResponse::signal(unsigned code) {
    if (finished_) {
        return;
    }
    // Set before the handler runs, so a signal or destruction caused by it finds the exchange
    // ended.
    finished_ = true;
    if (completionHandler_) {
        keepAliveUntilNextTurn(*reactor_, shared_from_this());
        std::exchange(completionHandler_, {})(code);
    }
}

}  // namespace quorvel
