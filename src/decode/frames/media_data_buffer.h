#pragma once

#include <cstdint>

namespace quorvel {

// One plane of a frame (a picture plane, or one channel plane of audio): where its
// memory block starts and how big it is, and where the plane's bytes lie inside it.
// Owns nothing; the frame's deleter knows who gives the block back.
struct MediaDataBuffer {
    uint8_t* base = nullptr;
    uint64_t size = 0;
    // Bytes per row of a picture plane; 0 for audio.
    uint64_t stride = 0;
    uint64_t length = 0;
    uint8_t* data = nullptr;

    MediaDataBuffer() = default;
    // base = block, data = block + offset; planeLength 0 means "the rest of the
    // block". Throws std::invalid_argument "Plane outside its block" when the plane
    // would reach past the block, so a plane never claims bytes it does not have.
    MediaDataBuffer(uint8_t* block, uint64_t blockSize, uint64_t rowBytes, uint64_t offset,
                    uint64_t planeLength);
};

}  // namespace quorvel
