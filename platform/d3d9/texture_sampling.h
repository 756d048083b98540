#pragma once

#include <cstdint>

#include "platform/d3d9/pixel_storage.h"
#include "platform/d3d9/rasteriser.h"

namespace quorvel::d3d9 {

// The texel at (x, y) as 0xAARRGGBB, addressed by the sampler's modes when it lies
// outside the texture (border: the border colour).
uint32_t fetchTexel(const PixelStorage& texture, const SamplerSettings& sampler, int32_t x,
                    int32_t y);

// Texel coordinates in 32.32 fixed point at a span's first pixel and their step per
// pixel to the right. For a linear filter the coordinates are of texel centres (half
// a texel already taken off), for a point filter of texel corners.
struct TexelWalk {
    static constexpr int kFractionBits = 32;

    int64_t x = 0;
    int64_t y = 0;
    int64_t stepX = 0;
    int64_t stepY = 0;
};

// Samples `count` texels along `walk` into `out` as 0xAARRGGBB, bilinear or nearest.
// Texels inside the texture are read straight from its rows; only footprints that
// reach past an edge go through the address modes.
void sampleSpan(const PixelStorage& texture, const SamplerSettings& sampler, bool linear,
                TexelWalk walk, uint32_t* out, int32_t count);

}  // namespace quorvel::d3d9
