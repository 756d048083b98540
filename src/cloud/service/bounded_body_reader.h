#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/base/delegate.h"
#include "foundation/base/string_section.h"
#include "foundation/buffers/buffer_chain_ptr.h"
#include "foundation/buffers/data_pipeline.h"

namespace quorvel {

class Reactor;
class WebClientResponse;

// Reads a response body into text of at most `limit` bytes, so that a peer cannot
// make us hold more than we mean to read. Reactor thread only. The handler is
// called once, possibly inside start (a response without a body); after the
// reader is dropped it is never called. It must not move once started.
class BoundedBodyReader {
public:
    enum class Outcome { Complete, Failed, TooLarge };
    using Handler = Delegate<void(Outcome, unsigned)>;

    BoundedBodyReader(std::shared_ptr<Reactor> reactor, uint64_t limit, Handler handler);
    BoundedBodyReader(const BoundedBodyReader&) = delete;
    BoundedBodyReader& operator=(const BoundedBodyReader&) = delete;

    // `requestMethod` tells whether the response has a body at all.
    void start(const std::shared_ptr<WebClientResponse>& response, StringSection requestMethod);
    const std::string& text() const { return text_; }
    // The size the body had reached when it went past the limit.
    uint64_t offeredSize() const { return offeredSize_; }

private:
    void onData();
    void onEnd(unsigned code);
    void finish(Outcome outcome, unsigned code);

    std::shared_ptr<Reactor> reactor_;
    const uint64_t limit_;
    Handler handler_;
    std::shared_ptr<WebClientResponse> response_;
    std::shared_ptr<DataSinkImpl<BufferChainPtr>> sink_;
    std::string text_;
    uint64_t offeredSize_ = 0;
    bool finished_ = false;
};

}  // namespace quorvel
