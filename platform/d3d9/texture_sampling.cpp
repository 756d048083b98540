/*
 * Fills a span of 32-bit ARGB pixels from fixed-point texel coordinates. sampleSpan first asks
 * copiesRow whether the span is a one-to-one walk and, if so, copies texels; otherwise it goes
 * pixel by pixel through linearSample or pointSample. Both read through TexelRows when the
 * footprint passes holds, and turn to fetchTexel for the address modes when it does not.
 * TexelRows::at checks no bounds, so a holds test must come first.
 */
#include "platform/d3d9/texture_sampling.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quorvel::d3d9 {

namespace {

// Bilinear weights carry 16 bits; coordinates are rounded to them first, so a
// sample that lands on a texel centre (a 1:1 copy) reads that texel alone.
constexpr int kWeightBits = 16;
constexpr uint32_t kWeightOne = 1u << kWeightBits;
constexpr int kDropBits = TexelWalk::kFractionBits - kWeightBits;

struct Position {
    int32_t whole;
    uint32_t weight;
};

// The right shift floors, so the weight stays non-negative left of zero too: -0.25 becomes whole
// -1 with weight 49152, three quarters of the way to texel 0.
Position split(int64_t fixed) {
    const int64_t rounded = (fixed + (int64_t{1} << (kDropBits - 1))) >> kDropBits;
    return {static_cast<int32_t>(rounded >> kWeightBits),
            static_cast<uint32_t>(rounded & (kWeightOne - 1))};
}

// Sets border but never clears it, so one flag can serve both axes. size must not be zero, since
// Wrap and Mirror divide by it.
uint32_t addressed(int32_t coordinate, uint32_t size, TextureAddress mode, bool& border) {
    const auto n = static_cast<int32_t>(size);
    if (coordinate >= 0 && coordinate < n) {
        return static_cast<uint32_t>(coordinate);
    }
    switch (mode) {
        case TextureAddress::Wrap:
            // The remainder keeps the sign of the coordinate, so n is added before a second one:
            // with n = 4, -1 gives 3.
            return static_cast<uint32_t>(((coordinate % n) + n) % n);
        case TextureAddress::Mirror: {
            // One period is the texture and then its reflection, so edge texels repeat: with n =
            // 4, coordinate 4 gives 3, and -1 has period 7 and gives 0.
            const int32_t period = ((coordinate % (2 * n)) + 2 * n) % (2 * n);
            return static_cast<uint32_t>(period < n ? period : 2 * n - 1 - period);
        }
        case TextureAddress::Clamp:
            return static_cast<uint32_t>(std::clamp(coordinate, 0, n - 1));
        default:
            border = true;
            return 0;
    }
}

// Direct reads of an RGB texture's rows; X8 texels read as opaque.
class TexelRows {
public:
    explicit TexelRows(const PixelStorage& texture)
        : texture_(texture),
          alphaFill_(texture.format == Format::X8R8G8B8 ? 0xff000000u : 0),
          width_(static_cast<int32_t>(texture.width)),
          height_(static_cast<int32_t>(texture.height)) {}

    // extent is the side of a square footprint; a bilinear one, at 2, fails in the last column or
    // row.
    bool holds(int32_t x, int32_t y, int32_t extent) const {
        return x >= 0 && y >= 0 && x + extent <= width_ && y + extent <= height_;
    }
    uint32_t at(int32_t x, int32_t y) const {
        uint32_t colour = 0;
        std::memcpy(&colour, texture_.row(static_cast<uint32_t>(y)) + static_cast<size_t>(x) * 4,
                    sizeof colour);
        return colour | alphaFill_;
    }

private:
    // Held by reference, so the texture must outlive this object.
    const PixelStorage& texture_;
    uint32_t alphaFill_;
    int32_t width_;
    int32_t height_;
};

// Corners run top left, top right, bottom left, bottom right. The four weight products total 2^32,
// so a channel's sum fits easily in 64 bits and cannot round above 255 into the next channel.
// Halfway between 0 and 255 is 127.5, which gives 128.
uint32_t bilinear(const uint32_t (&corners)[4], uint32_t wx, uint32_t wy) {
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const auto channel = [&](int i) { return uint64_t{(corners[i] >> shift) & 0xff}; };
        const uint64_t top = channel(0) * (kWeightOne - wx) + channel(1) * wx;
        const uint64_t bottom = channel(2) * (kWeightOne - wx) + channel(3) * wx;
        const uint64_t value =
            (top * (kWeightOne - wy) + bottom * wy + (uint64_t{1} << (2 * kWeightBits - 1))) >>
            (2 * kWeightBits);
        out |= static_cast<uint32_t>(value) << shift;
    }
    return out;
}

uint32_t linearSample(const TexelRows& rows, const PixelStorage& texture,
                      const SamplerSettings& sampler, Position x, Position y) {
    // Zero weights leave only corner 0, which also spares a sample in the last row or column the
    // trip through fetchTexel.
    if (x.weight == 0 && y.weight == 0 && rows.holds(x.whole, y.whole, 1)) {
        return rows.at(x.whole, y.whole);
    }
    uint32_t corners[4];
    if (rows.holds(x.whole, y.whole, 2)) {
        corners[0] = rows.at(x.whole, y.whole);
        corners[1] = rows.at(x.whole + 1, y.whole);
        corners[2] = rows.at(x.whole, y.whole + 1);
        corners[3] = rows.at(x.whole + 1, y.whole + 1);
    } else {
        corners[0] = fetchTexel(texture, sampler, x.whole, y.whole);
        corners[1] = fetchTexel(texture, sampler, x.whole + 1, y.whole);
        corners[2] = fetchTexel(texture, sampler, x.whole, y.whole + 1);
        corners[3] = fetchTexel(texture, sampler, x.whole + 1, y.whole + 1);
    }
    return bilinear(corners, x.weight, y.weight);
}

uint32_t pointSample(const TexelRows& rows, const PixelStorage& texture,
                     const SamplerSettings& sampler, int64_t x, int64_t y) {
    // The shift floors, so -0.5 goes to texel -1 and the address mode, not to texel 0.
    const auto tx = static_cast<int32_t>(x >> TexelWalk::kFractionBits);
    const auto ty = static_cast<int32_t>(y >> TexelWalk::kFractionBits);
    return rows.holds(tx, ty, 1) ? rows.at(tx, ty) : fetchTexel(texture, sampler, tx, ty);
}

// How far from texel centres a copied run may stray: well under what the 16-bit
// weights of the filter would turn into a change of one level.
constexpr int64_t kCentreTolerance = int64_t{1} << (TexelWalk::kFractionBits - 10);

// Distance to the nearest whole coordinate. Adding half first puts the wrap of the mask midway
// between centres, so 0.75 gives 0.25.
int64_t offCentre(int64_t fixed) {
    constexpr int64_t kHalfTexel = int64_t{1} << (TexelWalk::kFractionBits - 1);
    constexpr int64_t kFraction = (int64_t{1} << TexelWalk::kFractionBits) - 1;
    return std::abs(((fixed + kHalfTexel) & kFraction) - kHalfTexel);
}

int64_t nearestTexel(int64_t fixed) {
    return (fixed + (int64_t{1} << (TexelWalk::kFractionBits - 1))) >> TexelWalk::kFractionBits;
}

// A span that walks one texel per pixel along a row, on texel centres (within the
// drift that the projection's float matrix leaves) and inside the texture, is a copy
// of that row.
bool copiesRow(const TexelRows& rows, bool linear, const TexelWalk& walk, int32_t count) {
    constexpr int64_t kOneTexel = int64_t{1} << TexelWalk::kFractionBits;
    // Point coordinates keep their half texel, so whole values are texel edges there and the
    // centre tests below would not fit.
    if (!linear) {
        return false;
    }
    // Bounds the drift at the far end of the span. The tolerance is 2^22, or 1/1024 of a texel:
    // from an exact centre, a step off by 4096 passes over 1024 pixels and fails over 1025.
    const int64_t driftX = std::abs(walk.stepX - kOneTexel) * count + offCentre(walk.x);
    const int64_t driftY = std::abs(walk.stepY) * count + offCentre(walk.y);
    const auto x = static_cast<int32_t>(nearestTexel(walk.x));
    const auto y = static_cast<int32_t>(nearestTexel(walk.y));
    return driftX <= kCentreTolerance && driftY <= kCentreTolerance && rows.holds(x, y, 1) &&
           rows.holds(x + count - 1, y, 1);
}

}  // namespace

uint32_t fetchTexel(const PixelStorage& texture, const SamplerSettings& sampler, int32_t x,
                    int32_t y) {
    bool border = false;
    const uint32_t tx = addressed(x, texture.width, sampler.addressU, border);
    const uint32_t ty = addressed(y, texture.height, sampler.addressV, border);
    return border ? sampler.borderColour : texture.argb(tx, ty);
}

void sampleSpan(const PixelStorage& texture, const SamplerSettings& sampler, bool linear,
                TexelWalk walk, uint32_t* out, int32_t count) {
    const TexelRows rows(texture);
    if (copiesRow(rows, linear, walk, count)) {
        const auto x = static_cast<int32_t>(nearestTexel(walk.x));
        const auto y = static_cast<int32_t>(nearestTexel(walk.y));
        for (int32_t i = 0; i < count; ++i) {
            out[i] = rows.at(x + i, y);
        }
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        out[i] = linear ? linearSample(rows, texture, sampler, split(walk.x), split(walk.y))
                        : pointSample(rows, texture, sampler, walk.x, walk.y);
        walk.x += walk.stepX;
        walk.y += walk.stepY;
    }
}

}  // namespace quorvel::d3d9
