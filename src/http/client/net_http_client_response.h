#pragma once

#include <memory>

#include "foundation/base/delegate.h"
#include "http/client/web_client_response.h"
#include "http/message/message_headers.h"

namespace quorvel {

class HttpClientConnection;
class Reactor;

// The response a client connection has read the head of. Made by the connection
// through make_shared, which keeps it weakly and signals complete or fail once.
// Reactor thread only.
class NetHttpClientResponse : public WebClientResponse,
                              public std::enable_shared_from_this<NetHttpClientResponse> {
public:
    // Throws BadFormatError "Bad HTTP response format" when the head does not parse.
    NetHttpClientResponse(std::shared_ptr<Reactor> reactor,
                          std::shared_ptr<HttpClientConnection> connection, const char* head,
                          uint64_t length);
    // A body left unread would keep its connection in use for good: dropping the
    // response before its end aborts the exchange, which closes the connection.
    ~NetHttpClientResponse() override;

    void setCompletionHandler(const Delegate<void(unsigned)>& handler) override;
    MessageHeaders& headers() override { return headers_; }
    bool isFinished() const override { return finished_; }
    std::weak_ptr<DataSourceImpl<BufferChainPtr>> bodySource() override;
    std::shared_ptr<AsyncSocket> takeSocket() override;
    std::span<const uint8_t> bytesPastHead() const override;

    // From the connection: the body is complete, or the exchange failed with `code`.
    // The first signal counts; the handler may drop the last reference.
    void complete();
    void fail(unsigned code);
    // From the connection: an interim head, read past; the exchange goes on without it.
    void discard() { finished_ = true; }

private:
    void signal(unsigned code);

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<HttpClientConnection> connection_;
    MessageHeaders headers_;
    Delegate<void(unsigned)> completionHandler_;
    bool finished_ = false;
    bool socketTaken_ = false;
};

}  // namespace quorvel
