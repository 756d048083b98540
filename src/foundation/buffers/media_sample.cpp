/*
 * Extends a sample's payload and prints a sample for logs.
 */
#include "foundation/buffers/media_sample.h"

#include <ostream>

namespace quorvel {

void MediaSample::appendData(BufferChain chain) {
    // A handle to a chain without partitions counts as no payload: there is nothing to append
    // behind, so the handle is reset to the new chain.
    if (data && data.get()->first() != nullptr) {
        data.get()->append(chain);
    } else {
        data.reset(chain);
    }
}

std::ostream& operator<<(std::ostream& out, const MediaSample& sample) {
    out << '[' << sample.info.trackId << '/'
        << timefmt::Format{sample.info.time, timefmt::Microseconds} << " (" << sample.data.size()
        << ')';
    if (sample.info.clean) {
        out << " CLEAN";
    }
    if (sample.info.catchUp) {
        out << " CATCHUP";
    }
    return out << ']';
}

}  // namespace quorvel
