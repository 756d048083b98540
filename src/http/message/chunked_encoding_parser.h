#pragma once

#include <array>
#include <memory>

#include "http/message/web_encoding_parser.h"

namespace quorvel {

// The "chunked" transfer coding: size lines (with any chunk extensions, which are
// skipped), chunk data, the CR LF after each chunk, the last chunk and the trailer
// section, whose fields are skipped. Chunk data moves to the body by relinking
// partitions; only a size line is copied. A size line must fit in 64 bytes and
// name at most 2^40 bytes, a trailer field must fit in 1024, the trailer section
// in 8192. An empty size line, or one too large, fails the parser.
class ChunkedEncodingParser : public WebEncodingParser {
public:
    static constexpr uint64_t kSizeLineBytes = 64;
    static constexpr uint64_t kMaxDataReceive = kReceiveChainBytes - kSizeLineBytes;
    static constexpr uint64_t kTrailerLineBytes = 1024;
    static constexpr uint64_t kTrailerSectionBytes = 8192;
    static constexpr uint64_t kMaxChunkBytes = uint64_t{1} << 40;

    enum class State { SizeLine, Data, DataEnd, Trailer, Done, Failed };

    explicit ChunkedEncodingParser(std::shared_ptr<BufferChainAllocator> allocator);
    ~ChunkedEncodingParser() override;
    ChunkedEncodingParser(const ChunkedEncodingParser&) = delete;
    ChunkedEncodingParser& operator=(const ChunkedEncodingParser&) = delete;

    BufferChain buffer() override { return chain_; }
    uint64_t bufferOffset() override { return held_; }
    uint64_t bytesWanted() override;
    bool needsCompleteFill() override { return state_ == State::Data; }
    void process(uint64_t count) override;
    BufferChainPtr body() override { return output_; }
    void clearBody() override { output_.reset(); }
    bool isFinished() override { return state_ == State::Done; }
    bool hasFailed() override { return state_ == State::Failed; }
    uint64_t surplus() override { return surplus_; }

    State state() const { return state_; }

private:
    // Each step consumes from the front of `chain_`, where `held_ + pending`
    // unconsumed bytes lie, and answers whether to run the next step.
    bool stepSizeLine(uint64_t& pending);
    bool stepData(uint64_t& pending);
    bool stepDataEnd(uint64_t& pending);
    bool stepTrailer(uint64_t& pending);
    void fail();
    void appendToOutput(BufferChain& data);
    void refillChain();

    std::shared_ptr<BufferChainAllocator> allocator_;
    BufferChain chain_;
    uint64_t held_ = 0;
    uint64_t remaining_ = 0;
    State state_ = State::SizeLine;
    uint64_t trailerBytes_ = 0;
    uint64_t surplus_ = 0;
    std::array<char, kSizeLineBytes> sizeLine_{};
    BufferChainPtr output_;
};

}  // namespace quorvel
