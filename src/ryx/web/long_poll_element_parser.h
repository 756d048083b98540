#pragma once

#include <cstdint>
#include <string>

#include "foundation/buffers/buffer_chain.h"
#include "foundation/buffers/buffer_chain_ptr.h"

namespace quorvel {

// Cuts the downstream body of a long-poll session into whole objects. The body is
// a sequence of elements: either '$', two unread bytes and a channel number in
// front of one object, or a bare object (channel 0). Only the 8-byte object header
// is read; the object itself is the channel connection's to parse.
//
// Feed received chains with append, then call next until it stops returning
// Object. Every object length is checked against its own header size and
// kMaxObjectBytes before anything waits for it; a bad one moves the parser to
// Failed for good, with the reason in error(). One thread at a time.
class LongPollElementParser {
public:
    static constexpr uint8_t kChannelMarker = 0x24;
    static constexpr uint64_t kPrefixBytes = 4;
    static constexpr uint64_t kObjectHeaderBytes = 8;
    // The largest object collected: a sample's header and the largest compressed
    // frame a device sends, with room to spare. Bytes waiting in the parser never
    // exceed this plus one received chain.
    static constexpr uint64_t kMaxObjectBytes = uint64_t{16} << 20;

    enum class State {
        // The prefix (if any) and the object header are awaited.
        ElementHeader,
        // The header is read; the rest of the object is awaited.
        ObjectBody,
        // Terminal: an element could not be read.
        Failed,
    };
    enum class Result { NeedMore, Object, Failed };

    explicit LongPollElementParser(BufferChainAllocator& allocator);

    // Takes the chain's partitions; the caller no longer uses it. Ignored once
    // Failed.
    void append(BufferChainPtr data);
    // Object: `channel` and `object` hold the next whole object.
    Result next(uint32_t& channel, BufferChainPtr& object);
    // Back to ElementHeader with nothing pending.
    void reset();

    State state() const { return state_; }
    static const char* stateName(State state);
    const std::string& error() const { return error_; }
    // The channel of the element being read (0 before its prefix is read).
    uint32_t currentChannel() const { return element_.channel; }
    uint64_t pendingBytes() const { return pending_.size(); }

private:
    // The element being collected, reset as a whole when it is handed out.
    struct Element {
        uint32_t channel = 0;
        uint64_t length = 0;
    };

    bool readElementHeader();
    bool cutObject(uint32_t& channel, BufferChainPtr& object);
    void fail(std::string reason);

    BufferChainAllocator& allocator_;
    State state_ = State::ElementHeader;
    Element element_;
    BufferChainPtr pending_;
    std::string error_;
};

}  // namespace quorvel
