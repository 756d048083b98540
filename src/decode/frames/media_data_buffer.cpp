/*
 * Places a plane inside its memory block once it is known to fit.
 */
#include "decode/frames/media_data_buffer.h"

#include <stdexcept>

namespace quorvel {

MediaDataBuffer::MediaDataBuffer(uint8_t* block, uint64_t blockSize, uint64_t rowBytes,
                                 uint64_t offset, uint64_t planeLength)
    : base(block), size(blockSize), stride(rowBytes) {
    // The offset is tested first so that the subtraction cannot wrap. Adding instead could: 5 +
    // UINT64_MAX gives 4, which would pass for a block of 10.
    if (offset > blockSize || planeLength > blockSize - offset) {
        throw std::invalid_argument("Plane outside its block");
    }
    length = planeLength != 0 ? planeLength : blockSize - offset;
    data = block + offset;
}

}  // namespace quorvel
