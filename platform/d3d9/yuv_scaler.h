#pragma once

#include "platform/d3d9/direct3d9_types.h"
#include "platform/d3d9/pixel_storage.h"

namespace quorvel::d3d9 {

// `window` of a YUV picture scaled with a filter that widens with the reduction (so
// a picture made much smaller keeps every source pixel's share: area averaging when
// it shrinks both ways, bilinear otherwise) into
// `destRect` of an RGB storage, converted with BT.601 limited-range coefficients in
// the same pass. Answers false, writing nothing, for a window the picture's chroma
// cannot start at (an odd corner of subsampled chroma) or a size swscale refuses.
// Scaler state is kept per thread for the last sizes used, so a steady set of panes
// sets nothing up per frame.
bool scaleYuv(const PixelStorage& yuv, const Rect& window, PixelStorage& dest,
              const Rect& destRect);

}  // namespace quorvel::d3d9
