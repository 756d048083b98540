#pragma once

#include <cstdint>
#include <memory>

#include "foundation/base/delegate.h"
#include "foundation/base/time.h"
#include "foundation/buffers/buffer_chain_ptr.h"
#include "foundation/buffers/data_pipeline.h"

namespace quorvel {

class MessageHeaders;
class WebClientResponse;

// One HTTP request from creation to its final response or failure.
//
// Reactor thread only (or under the reactor lock). Set handlers, fields and
// timeouts, then start exactly once with send or startStreaming; a second start
// throws std::logic_error "Unexpected call". The response handler is called at most
// once with the final response (redirects, challenges and retries are handled
// inside); failures reach the error handler as a neterror code, also failures of a
// body still being received after the response was delivered. Handlers do not keep
// the request alive; it keeps itself alive while calling one. Dropping the request
// or cancel() ends it without any further callback.
class WebClientRequest {
public:
    enum State : unsigned { New = 0, WaitingForConnection = 1, Sending = 2, Sent = 3, Failed = 4 };

    virtual ~WebClientRequest() = default;
    virtual void setResponseHandler(
        const Delegate<void(const std::shared_ptr<WebClientResponse>&)>& handler) = 0;
    virtual void setErrorHandler(const Delegate<void(unsigned)>& handler) = 0;
    // Wait for the response head once the request is out; default 60 s.
    virtual void setResponseTimeout(const Duration& timeout) = 0;
    // Wait for each further piece of the body once the head is in; default 600 s.
    virtual void setBodyTimeout(const Duration& timeout) = 0;
    virtual MessageHeaders& headers() = 0;
    // Adds "Connection: close" once; the connection is not reused.
    virtual void setCloseConnection() = 0;
    // Follow 301, 302 and 307 answers to a GET. Off by default.
    virtual void setFollowRedirects(bool follow) = 0;
    // Starts with a complete body, copied (none when length is 0).
    virtual void send(const void* data, uint64_t length) = 0;
    // Starts; the body follows through bodySink, one chain at a time; closing the
    // sink's source ends it.
    virtual void startStreaming() = 0;
    virtual std::shared_ptr<DataSinkImpl<BufferChainPtr>> bodySink() = 0;
    virtual unsigned state() const = 0;
    virtual void cancel() = 0;
    // A raw stream: no chunked framing and no idle timeout on its connection.
    virtual void setRawStream() {}
};

}  // namespace quorvel
