#pragma once

#include <cstdint>

namespace quorvel::d3d9 {

// Fixed-point BT.601 limited-range conversion of one row. Chroma comes in sixteenths
// of a level (16 * 128 is grey), as bilinear interpolation between samples a quarter
// apart both ways leaves it; luma is read every `lumaStep` bytes (1 planar, 2 YUY2). Writes `count`
// opaque pixels in B, G, R, A order. Integer arithmetic keeps the loop free of branches so
// the compiler can vectorise it.
void convertYuvRow(const uint8_t* luma, int32_t lumaStep, const int16_t* u16, const int16_t* v16,
                   uint8_t* out, int32_t count);

}  // namespace quorvel::d3d9
