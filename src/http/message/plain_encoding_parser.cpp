#include "http/message/plain_encoding_parser.h"

#include <algorithm>

namespace quorvel {

PlainEncodingParser::PlainEncodingParser(std::shared_ptr<BufferChainAllocator> allocator,
                                         uint64_t expectedLength)
    : allocator_(std::move(allocator)),
      chain_(allocator_->allocate(kReceivePieceBytes)),
      expectedLength_(expectedLength) {}

PlainEncodingParser::~PlainEncodingParser() {
    chain_.release();
}

uint64_t PlainEncodingParser::bytesWanted() {
    if (expectedLength_ == 0) {
        return kReceivePieceBytes;
    }
    return std::min(kReceivePieceBytes, expectedLength_ - std::min(received_, expectedLength_));
}

void PlainEncodingParser::process(uint64_t count) {
    uint64_t bodyBytes = count;
    if (expectedLength_ != 0) {
        bodyBytes = std::min(count, expectedLength_ - std::min(received_, expectedLength_));
    }
    surplus_ += count - bodyBytes;
    if (bodyBytes == 0) {
        return;
    }
    BufferChain cut;
    chain_.resize(bodyBytes, cut);
    cut.release();
    if (output_) {
        output_.get()->append(chain_);
    } else {
        output_ = BufferChainPtr(chain_);
    }
    chain_ = allocator_->allocate(kReceivePieceBytes);
    received_ += bodyBytes;
}

}  // namespace quorvel
