/*
 * Scales and converts a rectangle of pixels into an RGB surface. stretchCopy checks both
 * rectangles, then picks one of four paths: integer rows for YUV at the same size, per-pixel
 * floats for YUV at another size, a 2 x 2 mean for an exact linear halving of RGB, and per-pixel
 * sampling for other RGB copies. The YUV paths first turn the storage into three Plane views, so
 * the code after that does not depend on the layout. The helpers check no rectangles themselves
 * and rely on stretchCopy having done so.
 */
#include "platform/d3d9/stretch_copy.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/d3d9/yuv_row_avx2.h"
#include "platform/d3d9/yuv_row.h"

namespace quorvel::d3d9 {

namespace {

// One plane of samples with its own spacing: a YUY2 luma sample is every second
// byte, its chroma every fourth.
struct Plane {
    const uint8_t* base = nullptr;
    int32_t pitch = 0;
    int32_t step = 1;
    int32_t width = 0;
    int32_t height = 0;

    int sample(int x, int y) const {
        // Positions past an edge repeat the edge sample. The limit is the whole plane and not the
        // copied rectangle, so chroma next to a crop can be blended in.
        x = std::clamp(x, 0, width - 1);
        y = std::clamp(y, 0, height - 1);
        return base[static_cast<ptrdiff_t>(y) * pitch + static_cast<ptrdiff_t>(x) * step];
    }
    float bilinear(float x, float y) const {
        // Floor, not truncation, because positions may be negative: -0.25 gives cell -1 and weight
        // 0.75, and both neighbours then clamp to sample 0.
        const float fx = std::floor(x);
        const float fy = std::floor(y);
        const int x0 = static_cast<int>(fx);
        const int y0 = static_cast<int>(fy);
        const float ax = x - fx;
        const float ay = y - fy;
        const float top = sample(x0, y0) * (1 - ax) + sample(x0 + 1, y0) * ax;
        const float bottom = sample(x0, y0 + 1) * (1 - ax) + sample(x0 + 1, y0 + 1) * ax;
        return top * (1 - ay) + bottom * ay;
    }
};

struct YuvPlanes {
    Plane y;
    Plane u;
    Plane v;
    // Luma position of a chroma sample: chroma * scale + offset. Each chroma sample sits
    // at the centre of the luma samples it covers, as swscale assumes.
    float chromaScaleX = 2;
    float chromaOffsetX = 0.5f;
    float chromaScaleY = 2;
    float chromaOffsetY = 0.5f;
};

// Builds views into the storage's own memory, so they are valid only while that memory stays in
// place. The defaults of YuvPlanes suit chroma halved both ways; YUY2 overrides the vertical ones.
YuvPlanes yuvPlanes(const PixelStorage& storage) {
    const auto width = static_cast<int32_t>(storage.width);
    const auto height = static_cast<int32_t>(storage.height);
    const uint8_t* base = storage.data();
    const int32_t pitch = storage.pitch;
    const ptrdiff_t lumaBytes = static_cast<ptrdiff_t>(pitch) * height;
    YuvPlanes planes;
    planes.y = {base, pitch, 1, width, height};
    // Odd sizes round up so that the last column or row still has chroma: a width of 5 has 3
    // chroma samples.
    const int32_t chromaWidth = (width + 1) / 2;
    const int32_t chromaHeight = (height + 1) / 2;
    switch (storage.format) {
        case Format::Yv12: {
            // V comes before U. With a pitch of 96 and 64 rows, V starts at byte 6144 and U at
            // 6144 + 48 * 32 = 7680.
            const int32_t half = pitch / 2;
            planes.v = {base + lumaBytes, half, 1, chromaWidth, chromaHeight};
            planes.u = {base + lumaBytes + static_cast<ptrdiff_t>(half) * chromaHeight, half, 1,
                        chromaWidth, chromaHeight};
            break;
        }
        case Format::Nv12:
            // U and V alternate in one plane with the full pitch, so each is read with a step of
            // 2, and V starts one byte later.
            planes.u = {base + lumaBytes, pitch, 2, chromaWidth, chromaHeight};
            planes.v = {base + lumaBytes + 1, pitch, 2, chromaWidth, chromaHeight};
            break;
        default:  // YUY2: Y0 U Y1 V
            planes.y = {base, pitch, 2, width, height};
            planes.u = {base + 1, pitch, 4, chromaWidth, height};
            planes.v = {base + 3, pitch, 4, chromaWidth, height};
            // Each YUY2 row carries its own chroma, so luma row y maps straight to chroma row y
            // with nothing to blend between rows.
            planes.chromaScaleY = 1;
            planes.chromaOffsetY = 0;
            break;
    }
    return planes;
}

uint8_t clampByte(float value) {
    // Clamping before adding the half keeps the cast in range: 255 becomes 255.5 and truncates to
    // 255, while 127.5 becomes 128.
    return static_cast<uint8_t>(std::clamp(value, 0.0f, 255.0f) + 0.5f);
}

uint32_t yuvToArgb(float y, float u, float v) {
    // The factor is 255 / 219, which stretches luma 16 to 235 over 0 to 255. Values outside that
    // range go below 0 or above 255 here and are cut off in clampByte.
    const float luma = 1.164383f * (y - 16);
    const float r = luma + 1.596027f * (v - 128);
    const float g = luma - 0.391762f * (u - 128) - 0.812968f * (v - 128);
    const float b = luma + 2.017232f * (u - 128);
    return 0xff000000u | (static_cast<uint32_t>(clampByte(r)) << 16) |
           (static_cast<uint32_t>(clampByte(g)) << 8) | clampByte(b);
}

// Where the centre of destination pixel `d` falls in source pixels, relative to the
// source rectangle's corner, in the coordinates of pixel centres.
float sourcePosition(int d, int sourceSize, int destSize) {
    // At equal sizes pixel 3 lands on 3. Halving puts pixel 0 at 0.5, between two source pixels.
    // Stretching 2 to 8 puts it at -0.375, outside the rectangle, so the users of this value
    // clamp.
    return (static_cast<float>(d) + 0.5f) * static_cast<float>(sourceSize) /
               static_cast<float>(destSize) -
           0.5f;
}

bool linear(TextureFilter filter) {
    return filter == TextureFilter::Linear || filter == TextureFilter::Anisotropic;
}

// Converts at any scale, one destination pixel at a time. The filter decides how luma is placed;
// chroma is interpolated in either case, because it is coarser than the luma it colours.
void copyFromYuv(const PixelStorage& source, const Rect& s, PixelStorage& dest, const Rect& d,
                 TextureFilter filter) {
    const YuvPlanes planes = yuvPlanes(source);
    const int sw = s.right - s.left;
    const int sh = s.bottom - s.top;
    const int dw = d.right - d.left;
    const int dh = d.bottom - d.top;
    for (int dy = 0; dy < dh; ++dy) {
        float fy = static_cast<float>(s.top) + sourcePosition(dy, sh, dh);
        if (!linear(filter)) {
            fy = std::floor(fy + 0.5f);
        }
        // Held to the centres of the first and last rows, so luma from outside the rectangle gets
        // no weight. Chroma has no such limit: a 4:2:0 crop whose top is 4 reads chroma at (4 -
        // 0.5) / 2 = 1.75, a quarter of it from row 1, which covers luma rows 2 and 3.
        fy = std::clamp(fy, static_cast<float>(s.top), static_cast<float>(s.bottom - 1));
        const float cy = (fy - planes.chromaOffsetY) / planes.chromaScaleY;
        for (int dx = 0; dx < dw; ++dx) {
            float fx = static_cast<float>(s.left) + sourcePosition(dx, sw, dw);
            if (!linear(filter)) {
                fx = std::floor(fx + 0.5f);
            }
            fx = std::clamp(fx, static_cast<float>(s.left), static_cast<float>(s.right - 1));
            const float cx = (fx - planes.chromaOffsetX) / planes.chromaScaleX;
            // A luma sample met exactly (a 1:1 copy) needs no interpolation.
            const float luma = fx == std::floor(fx) && fy == std::floor(fy)
                                   ? static_cast<float>(planes.y.sample(static_cast<int>(fx),
                                                                        static_cast<int>(fy)))
                                   : planes.y.bilinear(fx, fy);
            dest.setArgb(static_cast<uint32_t>(d.left + dx), static_cast<uint32_t>(d.top + dy),
                         yuvToArgb(luma, planes.u.bilinear(cx, cy), planes.v.bilinear(cx, cy)));
        }
    }
}

// Row `row` of a chroma plane, the nearest row for one past either end.
const uint8_t* chromaRow(const Plane& plane, int row) {
    return plane.base + static_cast<ptrdiff_t>(std::clamp(row, 0, plane.height - 1)) * plane.pitch;
}

// A plane's chroma row interpolated down to luma row `y`, in quarters of a level.
void chromaQuarters(const Plane& plane, int row, int32_t weight, std::vector<int16_t>& out) {
    blendChromaRows(chromaRow(plane, row), chromaRow(plane, row + 1), plane.step, weight,
                    out.data(), plane.width);
}

// A copy at the same size meets every luma sample exactly; the chroma of each row is
// interpolated down the plane once, then across, all in integers; with planar luma
// the spread across and the conversion are one pass where the processor allows.
// Scratch rows are kept per thread so a steady stream of frames allocates nothing.
void copyFromYuvOneToOne(const PixelStorage& source, const Rect& s, PixelStorage& dest,
                         const Rect& d) {
    const YuvPlanes planes = yuvPlanes(source);
    thread_local std::vector<int16_t> uQuarters;
    thread_local std::vector<int16_t> vQuarters;
    thread_local std::vector<int16_t> uRow;
    thread_local std::vector<int16_t> vRow;
    // Sized for the full plane and not the crop, because the rows are later indexed by the
    // source's own columns. A resize allocates only when a row is wider than the vector has held
    // before.
    uQuarters.resize(static_cast<size_t>(planes.u.width));
    vQuarters.resize(static_cast<size_t>(planes.u.width));
    uRow.resize(static_cast<size_t>(planes.y.width));
    vRow.resize(static_cast<size_t>(planes.y.width));
    for (int dy = 0; dy < d.bottom - d.top; ++dy) {
        const int y = s.top + dy;
        const float cy = (static_cast<float>(y) - planes.chromaOffsetY) / planes.chromaScaleY;
        const float floorY = std::floor(cy);
        // With halved chroma the fraction is a quarter or three quarters: row 4 gives 1.75, so
        // chroma row 1 and weight 3, and row 5 gives 2.25, so row 2 and weight 1. Row 0 gives
        // -0.25, where chromaRow turns row -1 into row 0. YUY2 gives weight 0.
        const auto weight = static_cast<int32_t>(std::lround((cy - floorY) * 4));
        uint8_t* out =
            dest.row(static_cast<uint32_t>(d.top + dy)) + static_cast<size_t>(d.left) * 4;
        const uint8_t* luma = planes.y.base + static_cast<ptrdiff_t>(y) * planes.y.pitch +
                              static_cast<ptrdiff_t>(s.left) * planes.y.step;
        chromaQuarters(planes.u, static_cast<int>(floorY), weight, uQuarters);
        chromaQuarters(planes.v, static_cast<int>(floorY), weight, vQuarters);
        // The pointer goes back to the row's first sample because the start column is passed
        // separately. That works only at a step of 1, where columns and bytes agree. When the call
        // answers false, the two-step code below does the row.
        if (planes.y.step == 1 &&
            convertYuvRowAvx2(luma - s.left, uQuarters.data(), vQuarters.data(), planes.u.width,
                              s.left, d.right - d.left, out)) {
            continue;
        }
        // Chroma is spread over the full luma width and the crop is applied afterwards, so an odd
        // left edge still gets the chroma belonging to its own column.
        spreadChroma(uQuarters.data(), planes.u.width, uRow.data(), planes.y.width);
        spreadChroma(vQuarters.data(), planes.u.width, vRow.data(), planes.y.width);
        convertYuvRow(luma, planes.y.step, uRow.data() + s.left, vRow.data() + s.left, out,
                      d.right - d.left);
    }
}

// The mean of four pixels per channel, rounded half up.
uint32_t meanOfFour(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    constexpr uint32_t kEvenChannels = 0x00ff00ffu;
    const auto half = [&](uint32_t mask, int shift) {
        // Two channels are added at once, each in a 16-bit lane. The largest sum is 4 * 255 + 2 =
        // 1022, so a lane cannot carry into the next. The added 2 rounds: 0, 1, 0 and 1 make 2 + 2
        // = 4, and a quarter of that is 1.
        const uint32_t sum = ((a >> shift) & mask) + ((b >> shift) & mask) + ((c >> shift) & mask) +
                             ((d >> shift) & mask) + 0x00020002u;
        // The shift pushes the upper lane's low bits into the top of the lower lane, and the mask
        // removes them.
        return ((sum >> 2) & mask) << shift;
    };
    return half(kEvenChannels, 0) | half(kEvenChannels, 8);
}

// A linear halving samples every destination pixel half-way between two source
// pixels both ways: the mean of a 2 x 2 block.
void halveRgb(const PixelStorage& source, const Rect& s, PixelStorage& dest, const Rect& d) {
    // X8 pixels have no meaningful top byte, so it is set before averaging; four values of 255
    // then average to 255. Other formats average their own alpha.
    const uint32_t alphaFill = source.format == Format::X8R8G8B8 ? 0xff000000u : 0;
    const auto pixel = [&](const uint8_t* row, int x) {
        uint32_t colour = 0;
        std::memcpy(&colour, row + static_cast<ptrdiff_t>(x) * 4, sizeof colour);
        return colour | alphaFill;
    };
    for (int dy = 0; dy < d.bottom - d.top; ++dy) {
        // The source is exactly twice the destination, so row 2 * dy + 1 stays inside the
        // rectangle and no clamping is needed.
        const uint8_t* upper = source.row(static_cast<uint32_t>(s.top + 2 * dy));
        const uint8_t* lower = source.row(static_cast<uint32_t>(s.top + 2 * dy + 1));
        uint8_t* out =
            dest.row(static_cast<uint32_t>(d.top + dy)) + static_cast<ptrdiff_t>(d.left) * 4;
        for (int dx = 0; dx < d.right - d.left; ++dx) {
            const int x = s.left + 2 * dx;
            const uint32_t mean = meanOfFour(pixel(upper, x), pixel(upper, x + 1), pixel(lower, x),
                                             pixel(lower, x + 1));
            std::memcpy(out + static_cast<ptrdiff_t>(dx) * 4, &mean, sizeof mean);
        }
    }
}

uint32_t lerpArgb(uint32_t a, uint32_t b, float t) {
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const float ca = static_cast<float>((a >> shift) & 0xff);
        const float cb = static_cast<float>((b >> shift) & 0xff);
        out |= static_cast<uint32_t>(clampByte(ca + (cb - ca) * t)) << shift;
    }
    return out;
}

uint32_t rgbSample(const PixelStorage& source, const Rect& s, float fx, float fy,
                   TextureFilter filter) {
    // Clamped to the source rectangle and not to the surface, so a crop does not pick up colours
    // from beyond its edges.
    const auto at = [&](int x, int y) {
        return source.argb(static_cast<uint32_t>(std::clamp(x, s.left, s.right - 1)),
                           static_cast<uint32_t>(std::clamp(y, s.top, s.bottom - 1)));
    };
    if (!linear(filter)) {
        // Rounds to the nearest pixel centre. For columns 1 and 2 stretched to 8, pixel 3 is at
        // 1.375 and reads column 1, while pixel 4 is at 1.625 and reads column 2.
        return at(static_cast<int>(std::floor(fx + 0.5f)), static_cast<int>(std::floor(fy + 0.5f)));
    }
    const float x0 = std::floor(fx);
    const float y0 = std::floor(fy);
    const int ix = static_cast<int>(x0);
    const int iy = static_cast<int>(y0);
    const uint32_t top = lerpArgb(at(ix, iy), at(ix + 1, iy), fx - x0);
    const uint32_t bottom = lerpArgb(at(ix, iy + 1), at(ix + 1, iy + 1), fx - x0);
    // Blends across first and then down, rounding to whole bytes after each step.
    return lerpArgb(top, bottom, fy - y0);
}

void copyFromRgb(const PixelStorage& source, const Rect& s, PixelStorage& dest, const Rect& d,
                 TextureFilter filter) {
    const int sw = s.right - s.left;
    const int sh = s.bottom - s.top;
    const int dw = d.right - d.left;
    const int dh = d.bottom - d.top;
    for (int dy = 0; dy < dh; ++dy) {
        const float fy = static_cast<float>(s.top) + sourcePosition(dy, sh, dh);
        for (int dx = 0; dx < dw; ++dx) {
            const float fx = static_cast<float>(s.left) + sourcePosition(dx, sw, dw);
            dest.setArgb(static_cast<uint32_t>(d.left + dx), static_cast<uint32_t>(d.top + dy),
                         rgbSample(source, s, fx, fy, filter));
        }
    }
}

}  // namespace

bool rectInside(const Rect& rect, uint32_t width, uint32_t height) {
    // The signs and order are tested first, which makes right and bottom positive before they are
    // cast to unsigned. Both are exclusive, so right may equal the width.
    return rect.left >= 0 && rect.top >= 0 && rect.left < rect.right && rect.top < rect.bottom &&
           static_cast<uint32_t>(rect.right) <= width &&
           static_cast<uint32_t>(rect.bottom) <= height;
}

win32::HRESULT stretchCopy(const PixelStorage& source, const Rect& sourceRect, PixelStorage& dest,
                           const Rect& destRect, TextureFilter filter) {
    // A refusal comes before any pixel is written. The destination must be RGB, since the paths
    // below write four bytes per pixel.
    if (!rectInside(sourceRect, source.width, source.height) ||
        !rectInside(destRect, dest.width, dest.height) || !dest.isRgb()) {
        return kInvalidCall;
    }
    const int sourceWidth = sourceRect.right - sourceRect.left;
    const int sourceHeight = sourceRect.bottom - sourceRect.top;
    const int destWidth = destRect.right - destRect.left;
    const int destHeight = destRect.bottom - destRect.top;
    // The filter is not consulted here: at equal sizes each destination pixel falls exactly on a
    // luma sample, so nearest and linear choose the same one.
    if (isYuvFormat(source.format) && sourceWidth == destWidth && sourceHeight == destHeight) {
        copyFromYuvOneToOne(source, sourceRect, dest, destRect);
    } else if (isYuvFormat(source.format)) {
        copyFromYuv(source, sourceRect, dest, destRect, filter);
    } else if (source.isRgb() && linear(filter) && sourceWidth == 2 * destWidth &&
               sourceHeight == 2 * destHeight) {
        halveRgb(source, sourceRect, dest, destRect);
    } else if (source.isRgb()) {
        copyFromRgb(source, sourceRect, dest, destRect, filter);
    } else {
        return kInvalidCall;
    }
    return win32::kOk;
}

}  // namespace quorvel::d3d9
