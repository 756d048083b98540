/*
 * Keeps received bytes in pending_ and cuts objects off the front, alternating between two states.
 * next() runs readElementHeader, which peeks at the first bytes, checks the length and drops a
 * channel prefix, then cutObject, which waits for that many bytes and hands them over as their own
 * chain. Both return false for waiting as well as for failure, so next() tells the two apart by
 * state_. Once Failed, the parser takes data again only after reset().
 */
#include "ryx/web/long_poll_element_parser.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "ryx/objects/big_endian_reader.h"
#include "ryx/objects/ryx_object_reader.h"

namespace quorvel {

namespace {

constexpr uint64_t kMaxElementHeaderBytes =
    LongPollElementParser::kPrefixBytes + LongPollElementParser::kObjectHeaderBytes;

// Copies up to `count` bytes from the front of `chain` into `out`; returns how many.
uint64_t copyFront(const BufferChain& chain, uint8_t* out, uint64_t count) {
    uint64_t copied = 0;
    for (BufferHeader* part = chain.first(); part != nullptr && copied < count; part = part->next) {
        // The smaller of the two bounds keeps the copy inside `out` when a partition holds more
        // than is still wanted.
        const uint64_t step = std::min<uint64_t>(part->size, count - copied);
        std::memcpy(out + copied, part->data(), step);
        copied += step;
    }
    return copied;
}

}  // namespace

LongPollElementParser::LongPollElementParser(BufferChainAllocator& allocator)
    : allocator_(allocator) {}

const char* LongPollElementParser::stateName(State state) {
    switch (state) {
        case State::ElementHeader:
            return "ElementHeader";
        case State::ObjectBody:
            return "ObjectBody";
        case State::Failed:
            return "Failed";
    }
    return "Unknown";
}

void LongPollElementParser::append(BufferChainPtr data) {
    if (state_ == State::Failed || data.size() == 0) {
        return;
    }
    // With nothing waiting the chain is taken over as it is; otherwise its partitions go behind
    // the waiting bytes, keeping the order of arrival.
    if (pending_.size() == 0) {
        pending_ = std::move(data);
        return;
    }
    BufferChain partitions = data.release();
    pending_.get()->append(partitions);
}

LongPollElementParser::Result LongPollElementParser::next(uint32_t& channel,
                                                          BufferChainPtr& object) {
    for (;;) {
        switch (state_) {
            case State::ElementHeader:
                if (!readElementHeader()) {
                    return state_ == State::Failed ? Result::Failed : Result::NeedMore;
                }
                break;
            case State::ObjectBody:
                if (!cutObject(channel, object)) {
                    return state_ == State::Failed ? Result::Failed : Result::NeedMore;
                }
                return Result::Object;
            case State::Failed:
                return Result::Failed;
        }
    }
}

void LongPollElementParser::reset() {
    state_ = State::ElementHeader;
    element_ = Element();
    pending_.reset();
    error_.clear();
}

bool LongPollElementParser::readElementHeader() {
    uint8_t bytes[kMaxElementHeaderBytes];
    const uint64_t available =
        copyFront(pending_.get() ? *pending_.get() : BufferChain(), bytes, kMaxElementHeaderBytes);
    // Either form of element has at least 8 bytes, so `bytes` is not looked at before that many
    // are filled.
    if (available < kObjectHeaderBytes) {
        return false;
    }
    Element element;
    uint64_t prefix = 0;
    if (bytes[0] == kChannelMarker) {
        element.channel = bytes[3];
        // Set before the header is complete, so currentChannel() already answers during the wait:
        // with 8 to 11 of the 12 bytes present, the channel is known but this method returns
        // false.
        element_.channel = element.channel;
        if (available < kMaxElementHeaderBytes) {
            return false;
        }
        prefix = kPrefixBytes;
    }
    BigEndianReader reader(bytes + prefix, bytes + prefix + kObjectHeaderBytes);
    ryx::ObjectHeader header;
    if (!ryx::readObjectHeader(reader, header)) {
        fail("unreadable object header");
        return false;
    }
    // The length counts the header itself: anything shorter would never advance,
    // anything longer than the bound would be waited for without limit.
    if (header.length < kObjectHeaderBytes) {
        fail("object length " + std::to_string(header.length) + " below its header");
        return false;
    }
    if (header.length > kMaxObjectBytes) {
        fail("object length " + std::to_string(header.length) + " over the limit of " +
             std::to_string(kMaxObjectBytes));
        return false;
    }
    element.length = header.length;
    // A wait must leave the prefix in place, because the next call reads the element again from
    // its first byte. The object header stays pending, as the length includes it: 112 bytes with a
    // prefix and length 108 become 108 to cut.
    if (prefix > 0) {
        consumeBufferChain(*pending_.get(), prefix);
    }
    element_ = element;
    state_ = State::ObjectBody;
    return true;
}

bool LongPollElementParser::cutObject(uint32_t& channel, BufferChainPtr& object) {
    if (pending_.size() < element_.length) {
        return false;
    }
    BufferChain whole = pending_.release();
    BufferChain rest;
    try {
        rest = splitBufferChain(whole, element_.length, allocator_);
    } catch (const std::bad_alloc&) {
        // After release() pending_ no longer owns the chain, so a failed split gives it back.
        pending_.reset(whole);
        fail("no buffer to split the received data");
        return false;
    }
    pending_.reset(rest);
    // Must be read before element_ is cleared below, which also returns currentChannel() to 0.
    channel = element_.channel;
    object.reset(whole);
    element_ = Element();
    state_ = State::ElementHeader;
    return true;
}

void LongPollElementParser::fail(std::string reason) {
    state_ = State::Failed;
    error_ = std::move(reason);
}

}  // namespace quorvel
