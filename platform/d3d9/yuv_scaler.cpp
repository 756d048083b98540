/*
 * Converts and scales a window of a YUV picture into a rectangle of 32-bit BGRA storage through
 * swscale. scaleYuv has planesAt turn the window's corner into plane pointers and strides, builds
 * a key from the format and sizes, fetches a scaler for it from a cache owned by the calling
 * thread, and runs it in one call. The corner acts through the pointers and stays out of the key,
 * so windows at different places share a scaler when their sizes match.
 */
#include "platform/d3d9/yuv_scaler.h"

#include <algorithm>
#include <cstddef>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

namespace quorvel::d3d9 {

namespace {

struct ScalerKey {
    AVPixelFormat format;
    int sourceWidth;
    int sourceHeight;
    int destWidth;
    int destHeight;

    // A context is bound to all five values, so a hit needs them all equal; a further setting
    // passed to sws_getContext has to join the key.
    bool operator==(const ScalerKey&) const = default;
};

// The scalers of one thread, most recently used last. Sixteen panes of one stream
// size share one; a few sizes at once are the most a surface shows.
class ScalerCache {
public:
    ScalerCache() = default;
    ScalerCache(const ScalerCache&) = delete;
    ScalerCache& operator=(const ScalerCache&) = delete;
    ~ScalerCache() {
        for (Entry& entry : entries_) {
            sws_freeContext(entry.context);
        }
    }

    // The cache keeps ownership of the context and may free it in a later get, so use it before
    // asking for another.
    SwsContext* get(const ScalerKey& key) {
        const auto found = std::find_if(entries_.begin(), entries_.end(),
                                        [&](const Entry& entry) { return entry.key == key; });
        if (found != entries_.end()) {
            // Moves the hit to the back and keeps the order of the rest: [A, B, C] with a hit on A
            // becomes [B, C, A], which leaves B next to go.
            std::rotate(found, found + 1, entries_.end());
            return entries_.back().context;
        }
        // Made smaller both ways, each output pixel averages the area it covers: the
        // same share for every source pixel as the bilinear filter, in less time.
        const bool reducing =
            key.destWidth < key.sourceWidth && key.destHeight < key.sourceHeight;
        SwsContext* context = sws_getContext(key.sourceWidth, key.sourceHeight, key.format,
                                             key.destWidth, key.destHeight, AV_PIX_FMT_BGRA,
                                             reducing ? SWS_AREA : SWS_BILINEAR, nullptr,
                                             nullptr, nullptr);
        // Checked before the eviction below, so a refused size costs no cached scaler. The failure
        // is not remembered; the next call tries again.
        if (context == nullptr) {
            return nullptr;
        }
        if (entries_.size() == kCapacity) {
            sws_freeContext(entries_.front().context);
            entries_.erase(entries_.begin());
        }
        entries_.push_back({key, context});
        return context;
    }

private:
    static constexpr size_t kCapacity = 8;
    struct Entry {
        ScalerKey key;
        SwsContext* context;
    };
    std::vector<Entry> entries_;
};

struct SourcePlanes {
    AVPixelFormat format = AV_PIX_FMT_NONE;
    const uint8_t* planes[4] = {};
    int strides[4] = {};
};

// The planes of `yuv` from the window's corner on; false when chroma has no sample there.
bool planesAt(const PixelStorage& yuv, const Rect& window, SourcePlanes& out) {
    const uint8_t* base = yuv.data();
    const ptrdiff_t pitch = yuv.pitch;
    const ptrdiff_t lumaBytes = pitch * static_cast<ptrdiff_t>(yuv.height);
    const ptrdiff_t x = window.left;
    const ptrdiff_t y = window.top;
    switch (yuv.format) {
        case Format::Yv12: {
            if (x % 2 != 0 || y % 2 != 0) {
                return false;
            }
            // Y, then V, then U, the chroma planes at half the pitch.
            const ptrdiff_t half = pitch / 2;
            const ptrdiff_t chromaRows = (static_cast<ptrdiff_t>(yuv.height) + 1) / 2;
            // With pitch 64 and height 48, corner (10, 4) gives 2 * 32 + 5 = 69 bytes into either
            // plane; V starts at 3072 and U at 3072 + 32 * 24 = 3840.
            const ptrdiff_t chromaAt = (y / 2) * half + x / 2;
            out.format = AV_PIX_FMT_YUV420P;
            out.planes[0] = base + y * pitch + x;
            // swscale takes U before V for this format, the reverse of the storage order.
            out.planes[1] = base + lumaBytes + half * chromaRows + chromaAt;
            out.planes[2] = base + lumaBytes + chromaAt;
            out.strides[0] = static_cast<int>(pitch);
            out.strides[1] = out.strides[2] = static_cast<int>(half);
            return true;
        }
        case Format::Nv12:
            if (x % 2 != 0 || y % 2 != 0) {
                return false;
            }
            out.format = AV_PIX_FMT_NV12;
            out.planes[0] = base + y * pitch + x;
            // U and V interleave, so chroma column x / 2 begins at byte 2 * (x / 2), which is x
            // itself for an even x.
            out.planes[1] = base + lumaBytes + (y / 2) * pitch + x;
            out.strides[0] = out.strides[1] = static_cast<int>(pitch);
            return true;
        case Format::Yuy2:
            // Two pixels share a four-byte group, so an odd column would start inside one. Rows
            // carry their own chroma, so y may be odd.
            if (x % 2 != 0) {
                return false;
            }
            out.format = AV_PIX_FMT_YUYV422;
            out.planes[0] = base + y * pitch + x * 2;
            out.strides[0] = static_cast<int>(pitch);
            return true;
        default:
            return false;
    }
}

}  // namespace

bool scaleYuv(const PixelStorage& yuv, const Rect& window, PixelStorage& dest,
              const Rect& destRect) {
    SourcePlanes source;
    if (!dest.isRgb() || !planesAt(yuv, window, source)) {
        return false;
    }
    thread_local ScalerCache cache;
    const ScalerKey key{source.format, window.right - window.left, window.bottom - window.top,
                        destRect.right - destRect.left, destRect.bottom - destRect.top};
    SwsContext* context = cache.get(key);
    if (context == nullptr) {
        return false;
    }
    uint8_t* out[4] = {dest.row(static_cast<uint32_t>(destRect.top)) +
                       static_cast<ptrdiff_t>(destRect.left) * 4};
    const int outStrides[4] = {dest.pitch};
    return sws_scale(context, source.planes, source.strides, 0, key.sourceHeight, out,
                     outStrides) == key.destHeight;
}

}  // namespace quorvel::d3d9
