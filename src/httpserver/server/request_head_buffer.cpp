#include "httpserver/server/request_head_buffer.h"

#include <algorithm>
#include <cstring>

namespace quorvel {

RequestHeadBuffer::RequestHeadBuffer() : storage_(std::make_shared<std::array<char, kBytes>>()) {}

MutableBuffer RequestHeadBuffer::space(uint64_t limit) {
    char* buffer = storage_->data();
    if (start_ > 0) {
        std::memmove(buffer, buffer + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    const uint64_t room = std::min(kBytes - end_, limit);
    return MutableBuffer{buffer + end_, static_cast<size_t>(room)};
}

void RequestHeadBuffer::consume(uint64_t count) {
    // The bytes stay where they are: a receive may be writing after them. The
    // next space() moves them to the front.
    start_ += std::min(count, size());
    scanner_.reset();
}

void RequestHeadBuffer::clear() {
    start_ = end_ = 0;
    scanner_.reset();
}

}  // namespace quorvel
