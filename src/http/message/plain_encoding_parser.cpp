#include "http/message/plain_encoding_parser.h"

#include <algorithm>

namespace quorvel {

PlainEncodingParser::PlainEncodingParser(std::shared_ptr<BufferChainAllocator> allocator,
                                         uint64_t expectedLength)
    : allocator_(std::move(allocator)),
      expectedLength_(expectedLength) {
    chain_ = allocator_->allocate(chainBytes());
}

PlainEncodingParser::~PlainEncodingParser() {
    chain_.release();
}

uint64_t PlainEncodingParser::chainBytes() const {
    if (expectedLength_ == 0) {
        return kReceivePieceBytes;
    }
    // A small body's chain stays small (a small response costs no 64 KiB of
    // partitions), though never below kReceiveChainBytes: the body bytes that came
    // with the head are copied into it.
    const uint64_t rest = expectedLength_ - std::min(received_, expectedLength_);
    return std::clamp(rest, kReceiveChainBytes, kReceivePieceBytes);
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
    received_ += bodyBytes;
    chain_ = allocator_->allocate(chainBytes());
}

}  // namespace quorvel
