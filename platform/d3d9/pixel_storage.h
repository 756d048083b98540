#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/d3d9/direct3d9_types.h"

namespace quorvel::d3d9 {

// The memory behind one surface or texture level. RGB formats hold one 32-bit pixel
// per texel (B, G, R, A in memory). YV12 holds the Y plane, then V, then U at half
// the pitch; NV12 the Y plane, then interleaved U and V at the full pitch; YUY2 one
// packed plane. Rows are padded to kRowAlignment bytes, so callers must honour the
// pitch a lock answers.
//
// A copy of a YUV picture into an RGB storage may be left undone: the storage then
// holds `deferred`, a frozen view of the picture, until something needs its pixels
// (settleDeferred) or draws it straight to where it is shown. The frozen view shares
// the picture's memory; the picture's next write lock gives it memory of its own.
// A clear of an RGB storage may wait the same way (`fill`).
struct PixelStorage {
    static constexpr int32_t kRowAlignment = 64;
    // Larger surfaces are refused as out of video memory.
    static constexpr uint32_t kMaxDimension = 16384;

    Format format = Format::Unknown;
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t pitch = 0;
    bool locked = false;

    // `rect` of the YUV picture `yuv`, scaled to this whole storage with `filter`.
    struct Deferred {
        std::shared_ptr<const PixelStorage> yuv;
        Rect rect;
        TextureFilter filter = TextureFilter::None;
    };
    std::optional<Deferred> deferred;
    // A clear of an RGB storage left undone: `colour` over `rects`. Done by
    // settleDeferred, or dropped where a draw replaces the pixels. Never held with
    // `deferred`: a clear settles the copy before it, a whole copy drops the clear.
    struct PendingFill {
        uint32_t colour = 0;
        std::vector<Rect> rects;
    };
    std::optional<PendingFill> fill;

    // Null for a format this device cannot hold, a size out of range, or an odd size
    // of YV12 or NV12.
    static std::shared_ptr<PixelStorage> make(Format format, uint32_t width, uint32_t height);

    bool isRgb() const { return format == Format::X8R8G8B8 || format == Format::A8R8G8B8; }
    uint8_t* data() { return base_; }
    const uint8_t* data() const { return base_; }
    size_t size() const { return memory_->size(); }
    uint8_t* row(uint32_t y) { return base_ + static_cast<size_t>(y) * pitch; }
    const uint8_t* row(uint32_t y) const { return base_ + static_cast<size_t>(y) * pitch; }

    // The pixels as they are now, kept while this storage is written again.
    std::shared_ptr<const PixelStorage> freeze() const;
    // Called before the memory is written: memory still shared with a frozen view is
    // left to it, the new memory a copy of it unless `discard` says all is rewritten.
    void prepareWrite(bool discard);
    // The 32-bit pixel of an RGB storage as 0xAARRGGBB; X8 alpha reads as opaque.
    // Inline: every pixel loop of the device goes through these.
    uint32_t argb(uint32_t x, uint32_t y) const {
        uint32_t colour = 0;
        std::memcpy(&colour, row(y) + static_cast<size_t>(x) * 4, sizeof colour);
        return format == Format::X8R8G8B8 ? (colour | 0xff000000u) : colour;
    }
    void setArgb(uint32_t x, uint32_t y, uint32_t colour) {
        std::memcpy(row(y) + static_cast<size_t>(x) * 4, &colour, sizeof colour);
    }

private:
    std::shared_ptr<std::vector<uint8_t>> memory_;
    // Memory a frozen view let go of, reused by the next prepareWrite.
    std::shared_ptr<std::vector<uint8_t>> spare_;
    uint8_t* base_ = nullptr;
};

bool isYuvFormat(Format format);

}  // namespace quorvel::d3d9
