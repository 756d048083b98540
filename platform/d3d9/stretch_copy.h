#pragma once

#include "platform/d3d9/direct3d9_types.h"
#include "platform/d3d9/pixel_storage.h"

namespace quorvel::d3d9 {

// StretchRect's copy: `sourceRect` of `source` scaled into `destRect` of `dest`, with
// nearest texels (filter None or Point) or bilinear ones (Linear, Anisotropic).
// YV12, NV12 and YUY2 sources become RGB with BT.601 limited-range coefficients,
// their chroma interpolated from samples
// centred on the luma they cover; RGB copies keep their alpha (X8
// reads as opaque). Answers kInvalidCall for a rectangle outside its surface, an
// empty one, or a pair of formats it cannot convert; the rectangles have been
// checked for nothing by the caller.
win32::HRESULT stretchCopy(const PixelStorage& source, const Rect& sourceRect, PixelStorage& dest,
                           const Rect& destRect, TextureFilter filter);

// Whether `rect` is non-empty and inside a surface of that size.
bool rectInside(const Rect& rect, uint32_t width, uint32_t height);

}  // namespace quorvel::d3d9
