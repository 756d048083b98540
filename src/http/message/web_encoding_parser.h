#pragma once

#include <cstdint>

#include "foundation/buffers/buffer_chain.h"
#include "foundation/buffers/buffer_chain_ptr.h"

namespace quorvel {

// Decodes one message body as its bytes come off a socket. The parser owns the
// receive chain: the reader receives bytesWanted() bytes (or fewer, unless
// needsCompleteFill()) into buffer() starting bufferOffset() bytes in, reports the
// count to process(), then takes body() and calls clearBody() once the bytes have
// been handed on. Ask for buffer, offset and count again before every receive:
// process replaces the chain. An empty buffer() means the allocator had nothing to
// give; the reader then fails the exchange. Reactor thread only.
class WebEncodingParser {
public:
    static constexpr uint64_t kReceiveChainBytes = 8192;

    virtual ~WebEncodingParser() = default;
    // The receive chain; the reader writes into it but never keeps or frees it.
    virtual BufferChain buffer() = 0;
    virtual uint64_t bufferOffset() = 0;
    virtual uint64_t bytesWanted() = 0;
    virtual bool needsCompleteFill() = 0;
    // `count` (non-zero) bytes were placed at bufferOffset(). Throws BadFormatError
    // for a malformed body, leaving the parser as it was; also marks hasFailed for
    // framing it cannot read on from.
    virtual void process(uint64_t count) = 0;
    // A shared copy of the body bytes decoded since the last clearBody (an empty
    // handle when there are none); it stays valid after clearBody or destruction.
    virtual BufferChainPtr body() = 0;
    virtual void clearBody() = 0;
    virtual bool isFinished() = 0;
    // The body is malformed; the parser takes no more bytes and never finishes.
    virtual bool hasFailed() = 0;
    // Bytes that were received beyond the end of the body; they belong to no body,
    // and a connection that received them cannot be trusted for the next message.
    virtual uint64_t surplus() = 0;
};

// Copies `count` bytes into `chain` from byte `offset` on, across its partitions;
// returns how many fitted.
uint64_t writeToChain(const BufferChain& chain, uint64_t offset, const void* data, uint64_t count);

}  // namespace quorvel
