#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvel {

// Where one plane of a picture lies in one block of memory.
struct PlaneLayout {
    uint64_t offset = 0;
    uint64_t stride = 0;
    uint64_t rows = 0;
};

// A picture of one format and size laid out plane after plane, rows without
// padding, in the order of the frame's buffers (Y, V, U for YV12).
struct FrameLayout {
    std::size_t planeCount = 0;
    std::array<PlaneLayout, 3> planes{};
    uint64_t totalBytes = 0;
};

// The layout of a `width` by `height` picture of a picture format in memory
// (I420, YV12, NV12, RGB24, BGR24, YUYV). Subsampled planes and YUYV's pixel
// pairs round odd sizes up, so a buffer this big holds every row the scaler
// writes. Throws std::invalid_argument "Unsupported frame format" for GPU, audio
// and unknown formats, and "Frame size too large" when the bytes do not fit in
// 64 bits.
FrameLayout packedFrameLayout(uint32_t format, uint64_t width, uint64_t height);

// Rows of plane `plane` of a picture `height` rows high: half, rounded up, for
// the chroma planes of I420, YV12 and NV12; `height` otherwise. What a plane of
// a decoded picture spans is its line size times this.
uint64_t planeRows(uint32_t format, std::size_t plane, uint64_t height);

}  // namespace quorvel
