#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "foundation/base/buffer_regions.h"
#include "httpserver/server/request_head_scanner.h"

namespace quorvel {

// The fixed buffer a server connection reads request heads into, and the bytes in
// it not processed yet: the head being read, or what the client sent ahead of
// time (a following request, a chunk's framing line). The buffer never grows, so
// a head longer than kBytes is refused. Reactor thread only.
class RequestHeadBuffer {
public:
    static constexpr uint64_t kBytes = 4096;

    RequestHeadBuffer();

    // Where the next receive may write, at most `limit` bytes; the unprocessed
    // bytes move to the front first. Empty when the buffer is full.
    MutableBuffer space(uint64_t limit);
    // `count` bytes arrived in the space last handed out.
    void received(uint64_t count) { end_ += count; }
    // The unprocessed bytes.
    const char* data() const { return storage_->data() + start_; }
    uint64_t size() const { return end_ - start_; }
    bool isFull() const { return start_ == 0 && end_ == kBytes; }
    // The first `count` unprocessed bytes are done with (a head, or body bytes the
    // body parser took). The next head is scanned from the new front.
    void consume(uint64_t count);
    // Looks for a whole head at the front; see RequestHeadScanner.
    RequestHeadScanner::Result scanHead() { return scanner_.scan(data(), size()); }
    const RequestHeadScanner& scanner() const { return scanner_; }
    void clear();
    // The storage, for a socket that may still write into it after its owner
    // has gone.
    std::shared_ptr<void> storage() const { return storage_; }

private:
    std::shared_ptr<std::array<char, kBytes>> storage_;
    uint64_t start_ = 0;
    uint64_t end_ = 0;
    RequestHeadScanner scanner_{kBytes};
};

}  // namespace quorvel
