#include "http/message/web_encoding_parser.h"

#include <algorithm>
#include <cstring>

namespace quorvel {

uint64_t writeToChain(const BufferChain& chain, uint64_t offset, const void* data, uint64_t count) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint64_t written = 0;
    for (BufferHeader* part = chain.first(); part != nullptr && written < count;
         part = part->next) {
        if (offset >= part->size) {
            offset -= part->size;
            continue;
        }
        const uint64_t n = std::min<uint64_t>(part->size - offset, count - written);
        std::memcpy(part->data() + offset, bytes + written, n);
        written += n;
        offset = 0;
    }
    return written;
}

}  // namespace quorvel
