#include "platform/d3d9/yuv_row_avx2.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "platform/d3d9/yuv_row.h"

namespace quorvel::d3d9 {
namespace {

// Samples that mix the ends of the limited range, the ends of the byte and anything
// between, so clamping, rounding and every chroma neighbour are met.
class Samples {
public:
    explicit Samples(uint32_t seed) : state_(seed) {}
    std::vector<uint8_t> row(int32_t count) {
        static constexpr uint8_t kEnds[] = {0, 16, 128, 235, 255};
        std::vector<uint8_t> out(static_cast<size_t>(count));
        for (uint8_t& sample : out) {
            state_ = state_ * 1664525u + 1013904223u;
            const uint32_t pick = state_ >> 24;
            sample = pick < 160 ? kEnds[pick % 5] : static_cast<uint8_t>(state_ >> 8);
        }
        return out;
    }

private:
    uint32_t state_;
};

// A chroma row of each plane blended down from two rows of samples, as the copy does.
struct ChromaQuarters {
    std::vector<int16_t> u;
    std::vector<int16_t> v;
};

ChromaQuarters blended(Samples& samples, int32_t chromaWidth, int32_t weight) {
    ChromaQuarters out{std::vector<int16_t>(static_cast<size_t>(chromaWidth)),
                       std::vector<int16_t>(static_cast<size_t>(chromaWidth))};
    for (std::vector<int16_t>* plane : {&out.u, &out.v}) {
        const std::vector<uint8_t> upper = samples.row(chromaWidth);
        const std::vector<uint8_t> lower = samples.row(chromaWidth);
        blendChromaRows(upper.data(), lower.data(), 1, weight, plane->data(), chromaWidth);
    }
    return out;
}

// The row through the two passes the one-pass converter replaces.
std::vector<uint8_t> throughThePasses(const std::vector<uint8_t>& luma,
                                      const ChromaQuarters& chroma, int32_t first,
                                      int32_t count) {
    const auto width = static_cast<int32_t>(luma.size());
    const auto chromaWidth = static_cast<int32_t>(chroma.u.size());
    std::vector<int16_t> u(luma.size());
    std::vector<int16_t> v(luma.size());
    spreadChroma(chroma.u.data(), chromaWidth, u.data(), width);
    spreadChroma(chroma.v.data(), chromaWidth, v.data(), width);
    std::vector<uint8_t> out(static_cast<size_t>(count) * 4);
    convertYuvRow(luma.data() + first, 1, u.data() + first, v.data() + first, out.data(), count);
    return out;
}

// Any part of a row of any width, the picture's ends and the steps' ends included,
// converts in one pass to exactly the pixels of the two passes.
TEST(YuvRowAvx2Test, MatchesTheSpreadAndTheRowConverterExactly) {
    struct Case {
        int32_t width;
        int32_t first;
        int32_t count;
    };
    const Case cases[] = {
        {1, 0, 1},      {2, 0, 2},      {2, 1, 1},      {3, 0, 3},       {7, 2, 4},
        {31, 0, 31},    {32, 0, 32},    {33, 0, 33},    {34, 0, 34},     {35, 1, 34},
        {36, 2, 34},    {37, 3, 33},    {63, 0, 63},    {64, 0, 64},     {66, 0, 66},
        {67, 1, 66},    {68, 2, 32},    {100, 5, 90},   {130, 34, 64},   {130, 33, 97},
        {320, 0, 320},  {321, 0, 321},  {640, 17, 500}, {1920, 0, 1920}, {1918, 2, 1900},
    };
    Samples samples(7);
    for (const Case& c : cases) {
        for (int32_t weight = 0; weight <= 4; ++weight) {
            const std::vector<uint8_t> luma = samples.row(c.width);
            const int32_t chromaWidth = (c.width + 1) / 2;
            const ChromaQuarters chroma = blended(samples, chromaWidth, weight);
            std::vector<uint8_t> out(static_cast<size_t>(c.count) * 4 + 8, 0x5a);
            if (!convertYuvRowAvx2(luma.data(), chroma.u.data(), chroma.v.data(), chromaWidth,
                                   c.first, c.count, out.data())) {
                GTEST_SKIP() << "no AVX2 on this processor: the two passes stay in use";
            }
            const std::vector<uint8_t> expected = throughThePasses(luma, chroma, c.first, c.count);
            const std::vector<uint8_t> written(out.begin(), out.begin() + c.count * 4);
            EXPECT_EQ(written, expected)
                << "width " << c.width << " from " << c.first << " weight " << weight;
            for (size_t i = expected.size(); i < out.size(); ++i) {
                ASSERT_EQ(out[i], 0x5a) << "written past the row, width " << c.width;
            }
        }
    }
}

}  // namespace
}  // namespace quorvel::d3d9
