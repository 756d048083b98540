/*
 * Lets copies into an RGB storage wait as a note on that storage and carries them out when its
 * pixels are needed. stretchOrDefer notes a YUV copy on the destination, passes on the note the
 * source already holds, or settles what is pending and copies at once. Noting a copy drops the
 * destination's pending clear in the same step, so the two do not stand together.
 */
#include "platform/d3d9/deferred_yuv.h"

#include "platform/d3d9/deferred_fill.h"
#include "platform/d3d9/stretch_copy.h"
#include "platform/d3d9/yuv_scaler.h"

namespace quorvel::d3d9 {

namespace {

Rect wholeOf(const PixelStorage& storage) {
    return {0, 0, static_cast<int32_t>(storage.width), static_cast<int32_t>(storage.height)};
}

bool sameRect(const Rect& a, const Rect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

bool linear(TextureFilter filter) {
    return filter == TextureFilter::Linear || filter == TextureFilter::Anisotropic;
}

bool atOwnSize(const PixelStorage::Deferred& deferred, const PixelStorage& storage) {
    return deferred.rect.right - deferred.rect.left == static_cast<int32_t>(storage.width) &&
           deferred.rect.bottom - deferred.rect.top == static_cast<int32_t>(storage.height);
}

}  // namespace

void settleDeferred(PixelStorage& storage) {
    settleCopy(storage);
    settleFill(storage);
}

void settleCopy(PixelStorage& storage) {
    if (!storage.deferred) {
        return;
    }
    // Taken off the storage before the conversion writes to it, so the storage no longer counts as
    // deferred meanwhile; the local keeps the picture for the calls below.
    const PixelStorage::Deferred deferred = std::move(*storage.deferred);
    storage.deferred.reset();
    const Rect whole = wholeOf(storage);
    // At its own size the picture takes the exact conversion; scaled, the filter that
    // keeps every pixel's share however small it is drawn.
    if (atOwnSize(deferred, storage) || !linear(deferred.filter) ||
        !scaleYuv(*deferred.yuv, deferred.rect, storage, whole)) {
        stretchCopy(*deferred.yuv, deferred.rect, storage, whole, deferred.filter);
    }
}

win32::HRESULT stretchOrDefer(PixelStorage& source, const Rect& sourceRect, PixelStorage& dest,
                              const Rect& destRect, TextureFilter filter) {
    // Checked before either storage changes, so a refused call leaves pending work as it was.
    if (!rectInside(sourceRect, source.width, source.height) ||
        !rectInside(destRect, dest.width, dest.height) || !dest.isRgb()) {
        return kInvalidCall;
    }
    const bool wholeDest = sameRect(destRect, wholeOf(dest));
    // A copy into the whole storage replaces whatever it held or was to hold.
    if (wholeDest && isYuvFormat(source.format)) {
        dest.fill.reset();
        dest.deferred = PixelStorage::Deferred{source.freeze(), sourceRect, filter};
        return win32::kOk;
    }
    // Two scalings may be merged into one only if both are linear. A source holding its picture at
    // its own size does not scale, so its filter is not asked for.
    if (wholeDest && source.deferred && sameRect(sourceRect, wholeOf(source)) && linear(filter) &&
        (linear(source.deferred->filter) || atOwnSize(*source.deferred, source))) {
        dest.fill.reset();
        dest.deferred = PixelStorage::Deferred{source.deferred->yuv, source.deferred->rect,
                                               TextureFilter::Linear};
        return win32::kOk;
    }
    settleDeferred(source);
    if (wholeDest) {
        dest.fill.reset();
        dest.deferred.reset();
    } else {
        // Pixels outside destRect stay visible, so pending work has to be done before the copy;
        // done later, it would overwrite the new pixels.
        settleDeferred(dest);
    }
    return stretchCopy(source, sourceRect, dest, destRect, filter);
}

}  // namespace quorvel::d3d9
