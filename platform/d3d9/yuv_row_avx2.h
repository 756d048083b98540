#pragma once

#include <cstdint>

namespace quorvel::d3d9 {

// spreadChroma and convertYuvRow for planar luma in one pass: luma samples
// [first, first + count) of the row at `luma` (its sample 0) converted to opaque B,
// G, R, A pixels at `out`, the chroma taken from rows of `chromaWidth` quarters (as
// blendChromaRows leaves them) spread across on the way. The same pixels, bit for bit,
// as the two passes give; 32 pixels a step on the AVX2 unit. Answers false, having
// written nothing, on a processor without it: the caller then takes the two passes.
bool convertYuvRowAvx2(const uint8_t* luma, const int16_t* uQuarters, const int16_t* vQuarters,
                       int32_t chromaWidth, int32_t first, int32_t count, uint8_t* out);

}  // namespace quorvel::d3d9
