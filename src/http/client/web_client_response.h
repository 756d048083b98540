#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "foundation/base/delegate.h"
#include "foundation/buffers/buffer_chain_ptr.h"
#include "foundation/buffers/data_pipeline.h"

namespace quorvel {

class AsyncSocket;
class MessageHeaders;

// A response whose head has arrived; the body follows through bodySource.
// Reactor thread only. The completion handler is called at most once: with 0 when
// the body is complete, with a neterror code when the exchange failed. A response
// that needs no body is already finished when it is handed over, and a handler set
// afterwards is never called: test isFinished first.
class WebClientResponse {
public:
    virtual ~WebClientResponse() = default;
    virtual void setCompletionHandler(const Delegate<void(unsigned)>& handler) = 0;
    virtual MessageHeaders& headers() = 0;
    virtual bool isFinished() const = 0;
    // Link it to a sink of your own with connectPipeline; chains that arrive before
    // the link wait for it. Empty when the connection has no body to give.
    virtual std::weak_ptr<DataSourceImpl<BufferChainPtr>> bodySource() = 0;
    // Moves the connection's socket out (its pending operations cancelled); the
    // connection is then closed, not reused. Empty the second time.
    virtual std::shared_ptr<AsyncSocket> takeSocket() = 0;
    // The bytes the connection read past a head that has no body (what a server
    // that switched protocols sent right after its answer). Valid until the
    // response handler returns; empty for a response with a body.
    virtual std::span<const uint8_t> bytesPastHead() const = 0;
};

}  // namespace quorvel
