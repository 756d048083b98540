#include "http/message/chunked_encoding_parser.h"

#include <algorithm>

#include "foundation/base/bad_format_error.h"
#include "foundation/base/string_section.h"
#include "foundation/log/logger.h"

namespace quorvel {

namespace {

const Logger kLog("chunkedparser");

// Copies up to `count` bytes from the front of `chain` into `out`; returns the count copied.
uint64_t copyFront(const BufferChain& chain, uint64_t count, char* out) {
    uint64_t copied = 0;
    for (BufferHeader* part = chain.first(); part != nullptr && copied < count; part = part->next) {
        const uint64_t n = std::min<uint64_t>(part->size, count - copied);
        std::copy_n(part->data(), n, out + copied);
        copied += n;
    }
    return copied;
}

// The position of the first CR LF within the first `limit` bytes, or npos.
uint64_t findCrLf(const BufferChain& chain, uint64_t limit) {
    uint64_t position = 0;
    bool afterCr = false;
    for (BufferHeader* part = chain.first(); part != nullptr && position < limit;
         part = part->next) {
        const uint8_t* bytes = part->data();
        for (uint32_t i = 0; i < part->size && position < limit; ++i, ++position) {
            if (afterCr && bytes[i] == '\n') {
                return position - 1;
            }
            afterCr = bytes[i] == '\r';
        }
    }
    return StringSection::npos;
}

}  // namespace

ChunkedEncodingParser::ChunkedEncodingParser(std::shared_ptr<BufferChainAllocator> allocator)
    : allocator_(std::move(allocator)), chain_(allocator_->allocate(kReceiveChainBytes)) {}

ChunkedEncodingParser::~ChunkedEncodingParser() {
    chain_.release();
}

uint64_t ChunkedEncodingParser::bytesWanted() {
    switch (state_) {
        case State::SizeLine:
        case State::DataEnd:
            return kSizeLineBytes - held_;
        case State::Data:
            return std::min(remaining_ + 2, kMaxDataReceive);
        case State::Trailer:
            return kTrailerLineBytes - held_;
        case State::Done:
        case State::Failed:
            break;
    }
    return 0;
}

void ChunkedEncodingParser::process(uint64_t count) {
    if (state_ == State::Done || state_ == State::Failed) {
        surplus_ += count;
        return;
    }
    uint64_t pending = count;
    bool goOn = true;
    while (goOn && pending > 0) {
        switch (state_) {
            case State::SizeLine:
                goOn = stepSizeLine(pending);
                break;
            case State::Data:
                goOn = stepData(pending);
                break;
            case State::DataEnd:
                goOn = stepDataEnd(pending);
                break;
            case State::Trailer:
                goOn = stepTrailer(pending);
                break;
            case State::Done:
            case State::Failed:
                goOn = false;
                break;
        }
    }
    if (state_ == State::Done) {
        surplus_ += pending;
    } else if (state_ != State::Failed) {
        refillChain();
    }
}

bool ChunkedEncodingParser::stepSizeLine(uint64_t& pending) {
    if (chain_.empty()) {
        return false;
    }
    logf(kLog, log::Debug, "Parsing header, %u bytes remaining", pending);
    const uint64_t total = held_ + pending;
    const uint64_t lineEnd = findCrLf(chain_, std::min(total, kSizeLineBytes));
    if (lineEnd == StringSection::npos) {
        if (total >= kSizeLineBytes) {
            logf(kLog, log::Notice, "Parsing header; CRLF not found in %u bytes", total);
            fail();
            return false;
        }
        held_ = total;
        pending = 0;
        return true;
    }
    copyFront(chain_, lineEnd, sizeLine_.data());
    StringSection line(sizeLine_.data(), sizeLine_.data() + lineEnd);
    // chunk-size [ BWS ";" extension ... ]: the extensions mean nothing to us.
    const uint64_t semicolon = line.find(';');
    if (semicolon != StringSection::npos) {
        line = line.substr(0, semicolon);
        line.trimRight();
    }
    if (line.empty()) {
        // Read as a number it would be 0, the last chunk: a truncated line would end
        // the body early without a word.
        logf(kLog, log::Notice, "Empty chunk size line");
        fail();
        return false;
    }
    // Throws BadFormatError before anything changed.
    const uint64_t size = line.parseNumber(true);
    if (size > kMaxChunkBytes) {
        // No real chunk is this large, and near 2^64 the size wraps in arithmetic.
        logf(kLog, log::Notice, "Chunk size %u over %u bytes", size, kMaxChunkBytes);
        fail();
        return false;
    }
    remaining_ = size;
    logf(kLog, log::Debug, "Chunk is %u bytes", remaining_);
    consumeBufferChain(chain_, lineEnd + 2);
    pending = total - (lineEnd + 2);
    held_ = 0;
    state_ = size > 0 ? State::Data : State::Trailer;
    return true;
}

bool ChunkedEncodingParser::stepData(uint64_t& pending) {
    logf(kLog, log::Debug, "Parsing body, %u bytes remaining, offset = %u", pending, held_);
    const uint64_t take = std::min(remaining_, pending);
    BufferChain rest = splitBufferChain(chain_, take, *allocator_);
    appendToOutput(chain_);
    chain_ = rest;
    remaining_ -= take;
    pending -= take;
    if (remaining_ == 0) {
        state_ = State::DataEnd;
    }
    return true;
}

bool ChunkedEncodingParser::stepDataEnd(uint64_t& pending) {
    logf(kLog, log::Debug, "Parsing trailer, %u bytes remaining, offset = %u", pending, held_);
    const uint64_t take = std::min<uint64_t>(2 - held_, pending);
    held_ += take;
    pending -= take;
    if (held_ < 2) {
        logf(kLog, log::Debug, "Only got partial trailer");
        return true;
    }
    char end[2] = {};
    copyFront(chain_, 2, end);
    if (end[0] != '\r' || end[1] != '\n') {
        logf(kLog, log::Notice, "Malformed chunk trailer");
        fail();
        return false;
    }
    consumeBufferChain(chain_, 2);
    held_ = 0;
    state_ = State::SizeLine;
    return true;
}

bool ChunkedEncodingParser::stepTrailer(uint64_t& pending) {
    const uint64_t total = held_ + pending;
    const uint64_t lineEnd = findCrLf(chain_, std::min(total, kTrailerLineBytes));
    if (lineEnd == StringSection::npos) {
        if (total >= kTrailerLineBytes) {
            logf(kLog, log::Notice, "Trailer field longer than %u bytes", kTrailerLineBytes);
            fail();
            return false;
        }
        held_ = total;
        pending = 0;
        return true;
    }
    consumeBufferChain(chain_, lineEnd + 2);
    pending = total - (lineEnd + 2);
    held_ = 0;
    if (lineEnd == 0) {
        state_ = State::Done;
        return false;
    }
    trailerBytes_ += lineEnd + 2;
    if (trailerBytes_ > kTrailerSectionBytes) {
        logf(kLog, log::Notice, "Trailer section longer than %u bytes", kTrailerSectionBytes);
        fail();
        return false;
    }
    logf(kLog, log::Debug, "Skipping trailer field of %u bytes", lineEnd);
    return true;
}

void ChunkedEncodingParser::fail() {
    state_ = State::Failed;
    output_.reset();
}

void ChunkedEncodingParser::appendToOutput(BufferChain& data) {
    if (data.empty()) {
        return;
    }
    if (output_) {
        output_.get()->append(data);
    } else {
        output_ = BufferChainPtr(data);
        data.clear();
    }
}

void ChunkedEncodingParser::refillChain() {
    if (chain_.empty()) {
        chain_ = allocator_->allocate(kReceiveChainBytes);
        held_ = 0;
        return;
    }
    // A chain that cannot be grown stays shorter; the reader receives into it.
    static_cast<void>(resizeBufferChain(chain_, std::max(kReceiveChainBytes, held_), *allocator_));
}

}  // namespace quorvel
