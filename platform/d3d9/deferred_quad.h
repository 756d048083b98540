#pragma once

#include "platform/d3d9/pixel_storage.h"
#include "platform/d3d9/rasteriser.h"

namespace quorvel::d3d9 {

// A strip of two triangles that covers an upright rectangle of the screen, its
// texture mapped along the axes without perspective, drawn from a texture whose
// picture is a deferred YUV copy: the part of the picture it shows goes straight
// from the YUV planes to the covered pixels, converted and scaled in one pass,
// instead of converting the texture and sampling it. Covers the same pixels as the
// two triangles would; a clear pending on the target is never done beneath them.
// Answers false, having drawn nothing, for any other strip,
// blending that mixes with the target, a filter other than linear for a scaled
// picture, or a part reaching past the texture's edge; the caller then settles the
// texture and rasterises.
bool drawDeferredQuad(PixelStorage& target, const RasterSettings& settings,
                      const PixelStorage& texture, const SamplerSettings& sampler,
                      const TexturedVertex (&strip)[4]);

}  // namespace quorvel::d3d9
