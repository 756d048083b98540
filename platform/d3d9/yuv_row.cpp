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
        const uint32_t pixel = 0xff000000u | (toByte(y + kRedV * v) << 16) |
                               (toByte(y - kGreenU * u - kGreenV * v) << 8) |
                               toByte(y + kBlueU * u);
        std::memcpy(out + static_cast<ptrdiff_t>(x) * 4, &pixel, sizeof pixel);
    }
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

void convertYuvRow(const uint8_t* luma, int32_t lumaStep, const int16_t* u16, const int16_t* v16,
                   uint8_t* out, int32_t count) {
    // The step is fixed per loop so each compiles to straight vector code.
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) {
        convertRowWide(luma, lumaStep, u16, v16, out, count);
    } else {
        convertRowBaseline(luma, lumaStep, u16, v16, out, count);
    }
}

}  // namespace quorvel::d3d9
