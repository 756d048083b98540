/*
 * Computes where each plane of a raw picture sits in one block of memory and how many bytes the
 * block needs. packedFrameLayout takes the plane count and row widths from rowBytes and the
 * heights from planeRows, then stacks the planes one behind the other. A product or sum that
 * passes 64 bits throws instead of wrapping, so a huge size cannot yield a small total.
 */
#include "decode/frames/plane_layout.h"

#include <stdexcept>

#include "decode/frames/frame_format.h"

namespace quorvel {
namespace {

uint64_t halfRoundedUp(uint64_t value) {
    // Adding 1 before halving would wrap to 0 at the largest uint64_t; this form maps 3 to 2 and 1
    // to 1 without that risk.
    return value / 2 + value % 2;
}

uint64_t checkedProduct(uint64_t a, uint64_t b) {
    uint64_t product;
    if (__builtin_mul_overflow(a, b, &product)) {
        throw std::invalid_argument("Frame size too large");
    }
    return product;
}

// Row bytes of each plane, in buffer order; an empty list for a format without
// picture planes in memory.
struct RowBytes {
    std::size_t count;
    std::array<uint64_t, 3> bytes;
};

RowBytes rowBytes(uint32_t format, uint64_t width) {
    const uint64_t chromaWidth = halfRoundedUp(width);
    switch (format) {
        case frameformat::I420:
        case frameformat::YV12:
            return {3, {width, chromaWidth, chromaWidth}};
        case frameformat::NV12:
            return {2, {width, checkedProduct(chromaWidth, 2), 0}};
        case frameformat::RGB24:
        case frameformat::BGR24:
            return {1, {checkedProduct(width, 3), 0, 0}};
        case frameformat::YUYV:
            // Two pixels share one U and one V: four bytes per pair.
            return {1, {checkedProduct(chromaWidth, 4), 0, 0}};
        default:
            throw std::invalid_argument("Unsupported frame format");
    }
}

}  // namespace

uint64_t planeRows(uint32_t format, std::size_t plane, uint64_t height) {
    const bool subsampled =
        format == frameformat::I420 || format == frameformat::YV12 || format == frameformat::NV12;
    return subsampled && plane > 0 ? halfRoundedUp(height) : height;
}

FrameLayout packedFrameLayout(uint32_t format, uint64_t width, uint64_t height) {
    const RowBytes rows = rowBytes(format, width);
    FrameLayout layout;
    layout.planeCount = rows.count;
    for (std::size_t i = 0; i < rows.count; ++i) {
        PlaneLayout& plane = layout.planes[i];
        // The total so far covers just the planes before this one, so it is the offset: I420 at
        // 3x3 starts its planes at 0, 9 and 13 and ends at 17.
        plane.offset = layout.totalBytes;
        plane.stride = rows.bytes[i];
        plane.rows = planeRows(format, i, height);
        const uint64_t bytes = checkedProduct(plane.stride, plane.rows);
        if (__builtin_add_overflow(layout.totalBytes, bytes, &layout.totalBytes)) {
            throw std::invalid_argument("Frame size too large");
        }
    }
    return layout;
}

}  // namespace quorvel
