#pragma once

#include "platform/d3d9/direct3d9_types.h"
#include "platform/d3d9/pixel_storage.h"

namespace quorvel::d3d9 {

// Does a storage's deferred copy and clear now, so its memory holds its pixels. Cheap
// when nothing is deferred; every reader of an RGB storage's memory calls it first.
void settleDeferred(PixelStorage& storage);

// Does only the deferred copy (a storage never holds it with a pending clear).
void settleCopy(PixelStorage& storage);

// StretchRect's copy (see stretchCopy), with the copies that can wait left undone: a
// YUV picture into a whole RGB storage, and a linear copy of a whole deferred storage
// into another whole one, which then holds the same picture at its own size. A
// picture uploaded and drawn smaller is thus converted once, at the size drawn.
win32::HRESULT stretchOrDefer(PixelStorage& source, const Rect& sourceRect, PixelStorage& dest,
                              const Rect& destRect, TextureFilter filter);

}  // namespace quorvel::d3d9
