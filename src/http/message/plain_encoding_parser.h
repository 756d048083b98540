#pragma once

#include <memory>

#include "http/message/web_encoding_parser.h"

namespace quorvel {

// A body of known length ("Content-Length"), or with length 0 a body that runs
// until the connection closes (never finished; the reader ends it). Receives never
// ask for more than the rest of a known body, and bytes beyond it (those that came
// with the head) are counted as surplus, not added to the body.
class PlainEncodingParser : public WebEncodingParser {
public:
    // The most one receive takes off the socket, and so what the parser holds while
    // receiving. A plain body is bulk data: large pieces cost few wake-ups and
    // pipeline hand-offs per megabyte.
    static constexpr uint64_t kReceivePieceBytes = 65536;

    PlainEncodingParser(std::shared_ptr<BufferChainAllocator> allocator, uint64_t expectedLength);
    ~PlainEncodingParser() override;
    PlainEncodingParser(const PlainEncodingParser&) = delete;
    PlainEncodingParser& operator=(const PlainEncodingParser&) = delete;

    BufferChain buffer() override { return chain_; }
    uint64_t bufferOffset() override { return 0; }
    uint64_t bytesWanted() override;
    bool needsCompleteFill() override { return false; }
    void process(uint64_t count) override;
    BufferChainPtr body() override { return output_; }
    void clearBody() override { output_.reset(); }
    bool isFinished() override { return expectedLength_ != 0 && received_ >= expectedLength_; }
    bool hasFailed() override { return false; }
    uint64_t surplus() override { return surplus_; }

private:
    // The chain for the next receive: a piece, or what is left of a known body.
    uint64_t chainBytes() const;

    std::shared_ptr<BufferChainAllocator> allocator_;
    BufferChain chain_;
    BufferChainPtr output_;
    uint64_t expectedLength_;
    uint64_t received_ = 0;
    uint64_t surplus_ = 0;
};

}  // namespace quorvel
