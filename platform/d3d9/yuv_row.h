#pragma once

#include <cstdint>

namespace quorvel::d3d9 {

// Fixed-point BT.601 limited-range conversion of one row. Chroma comes in sixteenths
// of a level (16 * 128 is grey), as bilinear interpolation between samples a quarter
// apart both ways leaves it; luma is read every `lumaStep` bytes (1 planar, 2 YUY2). Writes `count`
// opaque pixels in B, G, R, A order. Integer arithmetic keeps the loop free of branches so
// the compiler can vectorise it.
// One chroma row between two rows of a plane, in quarters of a level: upper * (4 -
// weight) + lower * weight for `count` samples `step` bytes apart.
void blendChromaRows(const uint8_t* upper, const uint8_t* lower, int32_t step, int32_t weight,
                     int16_t* out, int32_t count);

// A row of chroma quarters spread to sixteenths at every one of `width` luma samples.
// Each chroma sample sits at the centre of the two luma samples it covers, so luma
// sample 2k + 1 lies a quarter of the way from chroma k to k + 1 and 2k + 2 three
// quarters; the first and (for an even width) the last meet only their own sample.
void spreadChroma(const int16_t* quarters, int32_t chromaWidth, int16_t* out, int32_t width);

void convertYuvRow(const uint8_t* luma, int32_t lumaStep, const int16_t* u16, const int16_t* v16,
                   uint8_t* out, int32_t count);

}  // namespace quorvel::d3d9
