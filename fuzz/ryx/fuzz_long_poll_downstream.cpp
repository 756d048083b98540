/*
 * Cuts the input into small pieces, appends each as a pooled buffer chain to a single parser and
 * drains the parser after every append, so an object can begin in one piece and end in a later
 * one. It traps on an object whose size and length field disagree, and on a parser that holds on
 * to too much.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/buffers/buffer_pool.h"
#include "ryx/web/long_poll_element_parser.h"

using namespace quorvel;

namespace {

// Gathers the first eight bytes across the parts of the chain, since a header may be split between
// buffers, then reads bytes 4 to 7 as a big-endian number: 00 00 01 02 gives 258. The caller
// checks the object's size first.
uint64_t lengthField(const BufferChainPtr& object) {
    uint8_t header[8];
    uint64_t copied = 0;
    for (BufferHeader* part = object.get()->first(); part != nullptr && copied < 8;
         part = part->next) {
        const uint64_t step = part->size < 8 - copied ? part->size : 8 - copied;
        std::memcpy(header + copied, part->data(), step);
        copied += step;
    }
    return uint64_t{header[4]} << 24 | uint64_t{header[5]} << 16 | uint64_t{header[6]} << 8 |
           header[7];
}

}  // namespace

// Input: one byte giving the size of the pieces the GET body arrives in, then the
// body's bytes. Every object cut out must be whole: its length field equals its size,
// within the parser's bounds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // Gives 1 to 64, never 0, which would keep the loop from advancing: a byte of 63 gives 64, and
    // 64 gives 1 again.
    const size_t step = data[0] % 64 + 1;
    ++data;
    --size;
    BufferPool pool(32);
    LongPollElementParser parser(pool);
    for (size_t at = 0; at < size; at += step) {
        const size_t count = size - at < step ? size - at : step;
        BufferChain chain = pool.allocate(count);
        uint64_t written = 0;
        for (BufferHeader* part = chain.first(); part != nullptr; part = part->next) {
            std::memcpy(part->data(), data + at + written, part->size);
            written += part->size;
        }
        parser.append(BufferChainPtr(chain));
        for (;;) {
            uint32_t channel = 0;
            BufferChainPtr object;
            const LongPollElementParser::Result result = parser.next(channel, object);
            if (result != LongPollElementParser::Result::Object) {
                break;
            }
            if (channel > 255 || object.size() < LongPollElementParser::kObjectHeaderBytes ||
                object.size() > LongPollElementParser::kMaxObjectBytes ||
                lengthField(object) != object.size()) {
                __builtin_trap();
            }
        }
        if (parser.pendingBytes() > LongPollElementParser::kMaxObjectBytes + step) {
            __builtin_trap();
        }
    }
    return 0;
}
