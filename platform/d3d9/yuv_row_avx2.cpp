#include "platform/d3d9/yuv_row_avx2.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace quorvel::d3d9 {

namespace {

// Pixels one step converts: two 16-bit vectors of luma and of each chroma.
constexpr int32_t kStep = 32;
// Chroma samples one step reads: its 16, one before and one after.
constexpr int32_t kChromaReach = kStep / 2 + 2;

// The exact converter's sums at 16 fractional bits, split so every factor fits 16
// bits. A luma lane holds (2, level) as the 32-bit value level * 2^16 + 2; adding to
// that its product with (16383, 10773) gives level * (2^16 + 10773) = level * 76309
// (1.164383 * 2^16) plus 2^15, the rounding half. Chroma stays in sixteenths at 2^12.
constexpr int16_t kHalfRest = 16383;
constexpr int16_t kLumaRest = 10773;
constexpr int16_t kRedV = 6537;
constexpr int16_t kGreenU = -1605;
constexpr int16_t kGreenV = -3330;
constexpr int16_t kBlueU = 8263;
constexpr int16_t kGrey16 = 128 * 16;

// Both 16-bit factors of one 32-bit multiply-add lane, `low` meeting the even element.
[[gnu::target("avx2")]] inline __m256i pairOf(int16_t low, int16_t high) {
    return _mm256_set1_epi32(static_cast<int32_t>(
        (static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16) | static_cast<uint16_t>(low)));
}

struct Constants {
    [[gnu::target("avx2")]] Constants()
        : luma(pairOf(kHalfRest, kLumaRest)),
          red(pairOf(0, kRedV)),
          green(pairOf(kGreenU, kGreenV)),
          blue(pairOf(kBlueU, 0)),
          two(_mm256_set1_epi16(2)),
          grey(_mm256_set1_epi16(kGrey16)),
          sixteen(_mm256_set1_epi16(16)),
          opaque(_mm256_set1_epi8(static_cast<char>(0xff))) {}
    __m256i luma;
    __m256i red;
    __m256i green;
    __m256i blue;
    __m256i two;
    __m256i grey;
    __m256i sixteen;
    __m256i opaque;
};

// One chroma row at 32 luma samples, in sixteenths less grey, from the quarters
// starting at the sample before the step's first. Pixel 2j of the step lies three
// quarters of the way from chroma j - 1 to j, pixel 2j + 1 a quarter of the way from
// j to j + 1. The halves come out as the luma halves do: pixels 0-7 and 16-23 in
// `first`, 8-15 and 24-31 in `second`.
[[gnu::target("avx2")]] inline void spreadStep(const int16_t* quarters, const Constants& k,
                                               __m256i& first, __m256i& second) {
    const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(quarters));
    const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(quarters + 1));
    const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(quarters + 2));
    const __m256i threeAt = _mm256_sub_epi16(_mm256_add_epi16(at, _mm256_slli_epi16(at, 1)), k.grey);
    const __m256i even = _mm256_add_epi16(before, threeAt);
    const __m256i odd = _mm256_add_epi16(threeAt, after);
    first = _mm256_unpacklo_epi16(even, odd);
    second = _mm256_unpackhi_epi16(even, odd);
}

// One colour of sixteen pixels from the luma sums and the chroma pairs: the level
// rounded, in 16 bits (not yet clamped).
[[gnu::target("avx2")]] inline __m256i colour(__m256i lumaLow, __m256i lumaHigh, __m256i uvLow,
                                              __m256i uvHigh, __m256i factors) {
    const __m256i low =
        _mm256_srai_epi32(_mm256_add_epi32(lumaLow, _mm256_madd_epi16(uvLow, factors)), 16);
    const __m256i high =
        _mm256_srai_epi32(_mm256_add_epi32(lumaHigh, _mm256_madd_epi16(uvHigh, factors)), 16);
    return _mm256_packs_epi32(low, high);
}

struct Colours {
    __m256i blue, green, red;
};

[[gnu::target("avx2")]] inline Colours colours(__m256i levels, __m256i u, __m256i v,
                                               const Constants& k) {
    const __m256i pairsLow = _mm256_unpacklo_epi16(k.two, levels);
    const __m256i pairsHigh = _mm256_unpackhi_epi16(k.two, levels);
    const __m256i lumaLow = _mm256_add_epi32(pairsLow, _mm256_madd_epi16(pairsLow, k.luma));
    const __m256i lumaHigh = _mm256_add_epi32(pairsHigh, _mm256_madd_epi16(pairsHigh, k.luma));
    const __m256i uvLow = _mm256_unpacklo_epi16(u, v);
    const __m256i uvHigh = _mm256_unpackhi_epi16(u, v);
    return {colour(lumaLow, lumaHigh, uvLow, uvHigh, k.blue),
            colour(lumaLow, lumaHigh, uvLow, uvHigh, k.green),
            colour(lumaLow, lumaHigh, uvLow, uvHigh, k.red)};
}

// 32 pixels from 32 luma samples and the chroma quarters from the one before theirs.
[[gnu::target("avx2")]] inline void convertStep(const uint8_t* luma, const int16_t* uQuarters,
                                                const int16_t* vQuarters, const Constants& k,
                                                uint8_t* out) {
    const __m256i samples = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(luma));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i levelsA = _mm256_sub_epi16(_mm256_unpacklo_epi8(samples, zero), k.sixteen);
    const __m256i levelsB = _mm256_sub_epi16(_mm256_unpackhi_epi8(samples, zero), k.sixteen);
    __m256i uA, uB, vA, vB;
    spreadStep(uQuarters, k, uA, uB);
    spreadStep(vQuarters, k, vA, vB);
    const Colours a = colours(levelsA, uA, vA, k);
    const Colours b = colours(levelsB, uB, vB, k);
    // Packing the halves together clamps to bytes and restores pixel order in each
    // 128-bit lane: pixels 0-15, then 16-31.
    const __m256i blue = _mm256_packus_epi16(a.blue, b.blue);
    const __m256i green = _mm256_packus_epi16(a.green, b.green);
    const __m256i red = _mm256_packus_epi16(a.red, b.red);
    const __m256i blueGreenLow = _mm256_unpacklo_epi8(blue, green);
    const __m256i blueGreenHigh = _mm256_unpackhi_epi8(blue, green);
    const __m256i redAlphaLow = _mm256_unpacklo_epi8(red, k.opaque);
    const __m256i redAlphaHigh = _mm256_unpackhi_epi8(red, k.opaque);
    const __m256i p0 = _mm256_unpacklo_epi16(blueGreenLow, redAlphaLow);    // 0-3, 16-19
    const __m256i p1 = _mm256_unpackhi_epi16(blueGreenLow, redAlphaLow);    // 4-7, 20-23
    const __m256i p2 = _mm256_unpacklo_epi16(blueGreenHigh, redAlphaHigh);  // 8-11, 24-27
    const __m256i p3 = _mm256_unpackhi_epi16(blueGreenHigh, redAlphaHigh);  // 12-15, 28-31
    auto* to = reinterpret_cast<__m256i*>(out);
    _mm256_storeu_si256(to, _mm256_permute2x128_si256(p0, p1, 0x20));
    _mm256_storeu_si256(to + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
    _mm256_storeu_si256(to + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
    _mm256_storeu_si256(to + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
}

// A step at the row's ends, or one the row's samples do not fill: its samples are
// gathered with chroma clamped to the row (which is how the first and last pixels
// meet only their own chroma), and pixels [from, to) of it are kept.
[[gnu::target("avx2")]] void convertEdgeStep(const uint8_t* luma, const int16_t* uQuarters,
                                             const int16_t* vQuarters, int32_t chromaWidth,
                                             int32_t start, int32_t from, int32_t to,
                                             const Constants& k, uint8_t* out) {
    alignas(32) uint8_t samples[kStep] = {};
    std::memcpy(samples + (from - start), luma + from, static_cast<size_t>(to - from));
    int16_t u[kChromaReach];
    int16_t v[kChromaReach];
    for (int32_t i = 0; i < kChromaReach; ++i) {
        const int32_t at = std::clamp(start / 2 - 1 + i, 0, chromaWidth - 1);
        u[i] = uQuarters[at];
        v[i] = vQuarters[at];
    }
    alignas(32) uint8_t pixels[kStep * 4];
    convertStep(samples, u, v, k, pixels);
    std::memcpy(out, pixels + static_cast<ptrdiff_t>(from - start) * 4,
                static_cast<size_t>(to - from) * 4);
}

[[gnu::target("avx2")]] void convertRowWide(const uint8_t* luma, const int16_t* uQuarters,
                                            const int16_t* vQuarters, int32_t chromaWidth,
                                            int32_t first, int32_t count, uint8_t* out) {
    const Constants k;
    const int32_t end = first + count;
    int32_t x = first;
    while (x < end) {
        const int32_t start = x & ~1;
        uint8_t* to = out + static_cast<ptrdiff_t>(x - first) * 4;
        const int32_t before = start / 2 - 1;
        if (start == x && before >= 0 && before + kChromaReach <= chromaWidth &&
            x + kStep <= end) {
            convertStep(luma + x, uQuarters + before, vQuarters + before, k, to);
            x += kStep;
            continue;
        }
        const int32_t stop = std::min(start + kStep, end);
        convertEdgeStep(luma, uQuarters, vQuarters, chromaWidth, start, x, stop, k, to);
        x = stop;
    }
}

bool hasAvx2() {
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide;
}

}  // namespace

bool convertYuvRowAvx2(const uint8_t* luma, const int16_t* uQuarters, const int16_t* vQuarters,
                       int32_t chromaWidth, int32_t first, int32_t count, uint8_t* out) {
    if (!hasAvx2()) {
        return false;
    }
    if (count > 0) {
        convertRowWide(luma, uQuarters, vQuarters, chromaWidth, first, count, out);
    }
    return true;
}

}  // namespace quorvel::d3d9
