/*
 * Copies one flat run of bytes into a chain of separate memory regions, region by region from a
 * given offset, until either the data or the chain runs out.
 */
#include "http/message/web_encoding_parser.h"

#include <algorithm>
#include <cstring>

#include "foundation/buffers/buffer_chain_cursor.h"

namespace quorvel {

uint64_t writeToChain(const BufferChain& chain, uint64_t offset, const void* data, uint64_t count) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint64_t written = 0;
    for (BufferChainCursor cursor(chain, offset); written < count && !cursor.atEnd();) {
        const MutableBuffer region = cursor.current();
        // With regions of 4 and 8 bytes, offset 0 and a count of 6, the passes copy 4 bytes and
        // then 2.
        const uint64_t n = std::min<uint64_t>(region.size, count - written);
        std::memcpy(region.data, bytes + written, n);
        written += n;
        cursor.advance(n);
    }
    return written;
}

}  // namespace quorvel
