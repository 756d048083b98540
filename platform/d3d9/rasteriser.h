#pragma once

#include <cstdint>

#include "platform/d3d9/direct3d9_types.h"
#include "platform/d3d9/pixel_storage.h"

namespace quorvel::d3d9 {

// A vertex of the one layout the device draws: position and one texture coordinate.
struct TexturedVertex {
    float x = 0;
    float y = 0;
    float z = 0;
    float u = 0;
    float v = 0;
};
static_assert(sizeof(TexturedVertex) == 20);

struct SamplerSettings {
    TextureAddress addressU = TextureAddress::Wrap;
    TextureAddress addressV = TextureAddress::Wrap;
    uint32_t borderColour = 0;
    TextureFilter magFilter = TextureFilter::Point;
    TextureFilter minFilter = TextureFilter::Point;
};

struct RasterSettings {
    Viewport viewport;
    // World, view and projection, multiplied in that order.
    Matrix transform;
    Cull cull = Cull::CounterClockwise;
    bool alphaBlend = false;
    Blend sourceBlend = Blend::One;
    Blend destBlend = Blend::Zero;
};

// Draws one triangle into an RGB `target`: transform, clipping to w > 0 and
// 0 <= z <= w (a vertex at z = 1 is kept), perspective divide, the viewport, then
// every pixel whose centre (x + 0.5, y + 0.5) lies inside, a centre on an edge only
// for top and left edges, so triangles sharing an edge never both draw a pixel.
// Texture coordinates are interpolated in perspective; the colour is the texture's
// (times a white diffuse) or white without texture, blended over the target. No
// depth test. Pixels are limited to the viewport and the target.
void rasteriseTriangle(PixelStorage& target, const RasterSettings& settings,
                       const PixelStorage* texture, const SamplerSettings& sampler,
                       const TexturedVertex& a, const TexturedVertex& b, const TexturedVertex& c);

Matrix multiply(const Matrix& left, const Matrix& right);

}  // namespace quorvel::d3d9
