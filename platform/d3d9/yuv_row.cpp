/*
 * Converts rows of limited-range YUV to opaque 32-bit pixels in integer arithmetic. The stages
 * feed each other: blendChromaRows mixes two chroma rows into quarters of a level, spreadChroma
 * widens those to one value per pixel in sixteenths, and convertYuvRow joins them with luma. Each
 * stage has a shared loop body built for AVX2 and for the baseline, and hasAvx2 picks one at run
 * time.
 */
#include "platform/d3d9/yuv_row.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace quorvel::d3d9 {

namespace {

// Results carry 16 fractional bits. Luma coefficients apply to whole levels, chroma
// ones to sixteenths, hence 2^16 and 2^12.
constexpr int32_t kLuma = 76309;   // 1.164383 * 2^16
constexpr int32_t kRedV = 6537;    // 1.596027 * 2^12
constexpr int32_t kGreenU = 1605;  // 0.391762 * 2^12
constexpr int32_t kGreenV = 3330;  // 0.812968 * 2^12
constexpr int32_t kBlueU = 8263;   // 2.017232 * 2^12
constexpr int32_t kHalf = 1 << 15;
constexpr int32_t kGrey16 = 128 * 16;

// Clamping happens before the channels are shifted into place, so a sum outside 0 to 255 cannot
// spill into its neighbour. Sums peak near 35 million, well within 32 bits.
[[gnu::always_inline]] inline uint32_t toByte(int32_t value) {
    return static_cast<uint32_t>(std::clamp((value + kHalf) >> 16, 0, 255));
}

template <int32_t kLumaStep>
[[gnu::always_inline]] inline void convertRow(const uint8_t* luma, const int16_t* u16,
                                              const int16_t* v16, uint8_t* out, int32_t count) {
    for (int32_t x = 0; x < count; ++x) {
        const int32_t y = kLuma * (luma[static_cast<ptrdiff_t>(x) * kLumaStep] - 16);
        const int32_t u = u16[x] - kGrey16;
        const int32_t v = v16[x] - kGrey16;
        // Luma 81 with u at 90 * 16 and v at 240 * 16 gives red 254, green 0 and a blue of -1,
        // clamped to 0.
        const uint32_t pixel = 0xff000000u | (toByte(y + kRedV * v) << 16) |
                               (toByte(y - kGreenU * u - kGreenV * v) << 8) |
                               toByte(y + kBlueU * u);
        std::memcpy(out + static_cast<ptrdiff_t>(x) * 4, &pixel, sizeof pixel);
    }
}

// weight runs from 0, upper alone, to 4, lower alone. Samples 100 and 120 at weight 1 give 420, or
// 105 in quarters; the largest result, 1020, fits 16 bits.
template <int32_t kStep>
[[gnu::always_inline]] inline void blendRows(const uint8_t* upper, const uint8_t* lower,
                                             int32_t weight, int16_t* out, int32_t count) {
    for (int32_t k = 0; k < count; ++k) {
        const ptrdiff_t at = static_cast<ptrdiff_t>(k) * kStep;
        out[k] = static_cast<int16_t>(upper[at] * (4 - weight) + lower[at] * weight);
    }
}

// step must be 1, 2 or 4, because the default case strides by 4 whatever was passed.
[[gnu::always_inline]] inline void blendRowsAnyStep(const uint8_t* upper, const uint8_t* lower,
                                                    int32_t step, int32_t weight, int16_t* out,
                                                    int32_t count) {
    switch (step) {
        case 1:
            blendRows<1>(upper, lower, weight, out, count);
            break;
        case 2:
            blendRows<2>(upper, lower, weight, out, count);
            break;
        default:
            blendRows<4>(upper, lower, weight, out, count);
            break;
    }
}

// chromaWidth must be at least 1, and width either twice it or one less, since the loop writes up
// to out[2 * chromaWidth - 2] without checking width. Quarters 400 and 480 put 1680 and 1840
// between them, levels 105 and 115.
[[gnu::always_inline]] inline void spread(const int16_t* quarters, int32_t chromaWidth,
                                          int16_t* out, int32_t width) {
    out[0] = static_cast<int16_t>(4 * quarters[0]);
    for (int32_t k = 0; k + 1 < chromaWidth; ++k) {
        out[2 * k + 1] = static_cast<int16_t>(3 * quarters[k] + quarters[k + 1]);
        out[2 * k + 2] = static_cast<int16_t>(quarters[k] + 3 * quarters[k + 1]);
    }
    // For an odd width the last pixel is already written, and storing here would replace its
    // interpolated value.
    if (width == 2 * chromaWidth) {
        out[width - 1] = static_cast<int16_t>(4 * quarters[chromaWidth - 1]);
    }
}

// Call only once hasAvx2 has answered true. The shared body must be inlined here for the target
// attribute to reach its loop.
[[gnu::target("avx2")]] void blendWide(const uint8_t* upper, const uint8_t* lower, int32_t step,
                                       int32_t weight, int16_t* out, int32_t count) {
    blendRowsAnyStep(upper, lower, step, weight, out, count);
}

void blendBaseline(const uint8_t* upper, const uint8_t* lower, int32_t step, int32_t weight,
                   int16_t* out, int32_t count) {
    blendRowsAnyStep(upper, lower, step, weight, out, count);
}

[[gnu::target("avx2")]] void spreadWide(const int16_t* quarters, int32_t chromaWidth,
                                        int16_t* out, int32_t width) {
    spread(quarters, chromaWidth, out, width);
}

void spreadBaseline(const int16_t* quarters, int32_t chromaWidth, int16_t* out, int32_t width) {
    spread(quarters, chromaWidth, out, width);
}

// The processor is asked on the first call only; later calls reuse the stored answer.
bool hasAvx2() {
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide;
}

// The baseline vector unit has no 32-bit multiply or clamp; where the processor has
// AVX2 the same loops run eight pixels at a time with both.
[[gnu::target("avx2")]] void convertRowWide(const uint8_t* luma, int32_t lumaStep,
                                            const int16_t* u16, const int16_t* v16,
                                            uint8_t* out, int32_t count) {
    if (lumaStep == 1) {
        convertRow<1>(luma, u16, v16, out, count);
    } else {
        convertRow<2>(luma, u16, v16, out, count);
    }
}

void convertRowBaseline(const uint8_t* luma, int32_t lumaStep, const int16_t* u16,
                        const int16_t* v16, uint8_t* out, int32_t count) {
    if (lumaStep == 1) {
        convertRow<1>(luma, u16, v16, out, count);
    } else {
        convertRow<2>(luma, u16, v16, out, count);
    }
}

}  // namespace

void blendChromaRows(const uint8_t* upper, const uint8_t* lower, int32_t step, int32_t weight,
                     int16_t* out, int32_t count) {
    if (hasAvx2()) {
        blendWide(upper, lower, step, weight, out, count);
    } else {
        blendBaseline(upper, lower, step, weight, out, count);
    }
}

void spreadChroma(const int16_t* quarters, int32_t chromaWidth, int16_t* out, int32_t width) {
    if (hasAvx2()) {
        spreadWide(quarters, chromaWidth, out, width);
    } else {
        spreadBaseline(quarters, chromaWidth, out, width);
    }
}

// luma, u16 and v16 must start at the same pixel, so beginning partway along a row means advancing
// all three. Any lumaStep other than 1 is read as 2.
void convertYuvRow(const uint8_t* luma, int32_t lumaStep, const int16_t* u16, const int16_t* v16,
                   uint8_t* out, int32_t count) {
    // The step is fixed per loop so each compiles to straight vector code.
    if (hasAvx2()) {
        convertRowWide(luma, lumaStep, u16, v16, out, count);
    } else {
        convertRowBaseline(luma, lumaStep, u16, v16, out, count);
    }
}

}  // namespace quorvel::d3d9
