#pragma once

#include <vector>

#include "platform/d3d9/direct3d9_types.h"
#include "platform/d3d9/pixel_storage.h"

namespace quorvel::d3d9 {

// `rect` of an RGB storage filled with `colour` (0xAARRGGBB) now.
void fillRect(PixelStorage& storage, const Rect& rect, uint32_t colour);

// A clear of `rect` (inside the storage) left undone until something needs the
// pixels (settleDeferred) or a draw replaces them. The storage must hold nothing
// else deferred; a clear pending from before is done first, unless this one hides it.
void deferFill(PixelStorage& storage, const Rect& rect, uint32_t colour);

// Does the pending clear now.
void settleFill(PixelStorage& storage);

// For a draw about to replace every pixel of `covered` with opaque ones: the pending
// clear no longer includes those pixels. Answers the parts taken out, for the caller
// to fill should the draw fail after all.
std::vector<Rect> takeFromFill(PixelStorage& storage, const Rect& covered);

}  // namespace quorvel::d3d9
