#include "platform/d3d9/rasteriser.h"

#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::d3d9 {
namespace {

constexpr uint32_t kTargetSize = 16;
constexpr uint32_t kBlack = 0xff000000u;

// Pixel-space drawing: an orthographic projection that maps x, y in target pixels
// (y down) onto the whole viewport, z kept.
Matrix pixelProjection(uint32_t width, uint32_t height) {
    Matrix m;
    m.m[0][0] = 2.0f / width;
    m.m[1][1] = -2.0f / height;
    m.m[3][0] = -1.0f;
    m.m[3][1] = 1.0f;
    return m;
}

struct Canvas {
    std::shared_ptr<PixelStorage> target =
        PixelStorage::make(Format::X8R8G8B8, kTargetSize, kTargetSize);
    RasterSettings settings;
    SamplerSettings sampler;

    Canvas() {
        settings.viewport.width = kTargetSize;
        settings.viewport.height = kTargetSize;
        settings.transform = pixelProjection(kTargetSize, kTargetSize);
        settings.cull = Cull::None;
        for (uint32_t y = 0; y < kTargetSize; ++y) {
            for (uint32_t x = 0; x < kTargetSize; ++x) {
                target->setArgb(x, y, kBlack);
            }
        }
    }

    // Two triangles sharing the diagonal, as a strip draws a quad.
    void quad(float left, float top, float right, float bottom, const PixelStorage* texture,
              float z = 0.5f) {
        const TexturedVertex v0{left, top, z, 0, 0};
        const TexturedVertex v1{right, top, z, 1, 0};
        const TexturedVertex v2{left, bottom, z, 0, 1};
        const TexturedVertex v3{right, bottom, z, 1, 1};
        rasteriseTriangle(*target, settings, texture, sampler, v0, v1, v2);
        rasteriseTriangle(*target, settings, texture, sampler, v2, v1, v3);
    }

    // The columns (or rows) of row (column) `line` that are not black.
    std::vector<uint32_t> litColumns(uint32_t row) const {
        std::vector<uint32_t> lit;
        for (uint32_t x = 0; x < kTargetSize; ++x) {
            if (target->argb(x, row) != kBlack) {
                lit.push_back(x);
            }
        }
        return lit;
    }
    std::vector<uint32_t> litRows(uint32_t column) const {
        std::vector<uint32_t> lit;
        for (uint32_t y = 0; y < kTargetSize; ++y) {
            if (target->argb(column, y) != kBlack) {
                lit.push_back(y);
            }
        }
        return lit;
    }
};

std::shared_ptr<PixelStorage> solidTexture(Format format, uint32_t colour, uint32_t size = 1) {
    auto texture = PixelStorage::make(format, size, size);
    for (uint32_t y = 0; y < size; ++y) {
        for (uint32_t x = 0; x < size; ++x) {
            texture->setArgb(x, y, colour);
        }
    }
    return texture;
}

// Half-transparent white over black: a pixel drawn once is 0x80, twice 0xc0.
TEST(RasteriserTest, TrianglesSharingAnEdgeDrawEachPixelOnce) {
    Canvas canvas;
    canvas.settings.alphaBlend = true;
    canvas.settings.sourceBlend = Blend::SrcAlpha;
    canvas.settings.destBlend = Blend::InvSrcAlpha;
    const auto texture = solidTexture(Format::A8R8G8B8, 0x80ffffffu);
    canvas.quad(2, 3, 13, 11, texture.get());
    canvas.quad(0.5f, 12.25f, 15.75f, 15.5f, texture.get());
    for (uint32_t y = 0; y < kTargetSize; ++y) {
        for (uint32_t x = 0; x < kTargetSize; ++x) {
            const bool inside = (x >= 2 && x < 13 && y >= 3 && y < 11) || (y >= 12 && y < 15);
            EXPECT_EQ(canvas.target->argb(x, y), inside ? 0xff808080u : kBlack) << x << "," << y;
        }
    }
}

// A pixel whose centre lies on an edge belongs to the quad only for its left and
// top edges.
TEST(RasteriserTest, CentresOnAnEdgeFollowTheTopLeftRule) {
    struct Case {
        float left, right;
        uint32_t first, last;
    };
    for (const Case& c : {Case{1.5f, 4.5f, 1, 3}, Case{1.4f, 4.6f, 1, 4}, Case{1.6f, 4.4f, 2, 3},
                          Case{2.0f, 3.0f, 2, 2}, Case{2.5f, 2.5f, 1, 0}}) {
        Canvas canvas;
        canvas.quad(c.left, c.left, c.right, c.right, nullptr);
        std::vector<uint32_t> expected;
        for (uint32_t i = c.first; i <= c.last; ++i) {
            expected.push_back(i);
        }
        EXPECT_EQ(canvas.litColumns(c.first), expected) << c.left << ".." << c.right;
        EXPECT_EQ(canvas.litRows(c.first), expected) << c.left << ".." << c.right;
    }
}

// z = 0 and z = 1 are both inside the depth range; anything beyond is clipped away.
TEST(RasteriserTest, ClipsToTheDepthRangeWithBothEndsIncluded) {
    struct Case {
        float z;
        bool drawn;
    };
    for (const Case& c : {Case{0.0f, true}, Case{1.0f, true}, Case{0.5f, true},
                          Case{1.0001f, false}, Case{-0.0001f, false}}) {
        Canvas canvas;
        canvas.quad(4, 4, 8, 8, nullptr, c.z);
        EXPECT_EQ(canvas.target->argb(5, 5) != kBlack, c.drawn) << "z " << c.z;
    }
}

// Geometry behind the eye (w < 0) is clipped away, though dividing by its w would
// put it on the screen; the same geometry in front is drawn.
TEST(RasteriserTest, DrawsNothingBehindTheEye) {
    for (const float w : {1.0f, -1.0f}) {
        Canvas canvas;
        canvas.settings.transform = Matrix{};
        canvas.settings.transform.m[3][3] = w;
        // Clip-space corners at x/w, y/w = +-0.5 and z/w = 0.5.
        const float c = 0.5f * w;
        const TexturedVertex v0{-c, c, 0.5f * w, 0, 0};
        const TexturedVertex v1{c, c, 0.5f * w, 1, 0};
        const TexturedVertex v2{-c, -c, 0.5f * w, 0, 1};
        rasteriseTriangle(*canvas.target, canvas.settings, nullptr, canvas.sampler, v0, v1, v2);
        EXPECT_EQ(canvas.target->argb(5, 5) != kBlack, w > 0) << "w " << w;
    }
}

// Across a quad whose right side is three times as far, the texture coordinate at the
// middle of the screen is 1/4, not the 1/2 of affine interpolation.
TEST(RasteriserTest, InterpolatesTextureCoordinatesInPerspective) {
    constexpr uint32_t kTexels = 256;
    auto texture = PixelStorage::make(Format::X8R8G8B8, kTexels, 1);
    for (uint32_t x = 0; x < kTexels; ++x) {
        texture->setArgb(x, 0, 0xff000000u | (x << 16));
    }
    auto target = PixelStorage::make(Format::X8R8G8B8, 64, 1);
    RasterSettings settings;
    settings.viewport.width = 64;
    settings.viewport.height = 1;
    settings.cull = Cull::None;
    SamplerSettings sampler;
    // Vertices given in clip space directly: x already multiplied by w.
    const float nearW = 1.0f;
    const float farW = 3.0f;
    const TexturedVertex v0{-1.0f * nearW, 1.0f * nearW, 0, 0, 0};
    const TexturedVertex v1{1.0f * farW, 1.0f * farW, 0, 1, 0};
    const TexturedVertex v2{-1.0f * nearW, -1.0f * nearW, 0, 0, 1};
    const TexturedVertex v3{1.0f * farW, -1.0f * farW, 0, 1, 1};
    // w is the vertex's y-independent depth: carried in z by the matrix below.
    Matrix m;
    m.m[2][3] = 1.0f;
    m.m[3][3] = 0.0f;
    settings.transform = m;
    const auto withW = [](TexturedVertex v, float w) {
        v.z = w;
        return v;
    };
    rasteriseTriangle(*target, settings, texture.get(), sampler, withW(v0, nearW), withW(v1, farW),
                      withW(v2, nearW));
    rasteriseTriangle(*target, settings, texture.get(), sampler, withW(v2, nearW), withW(v1, farW),
                      withW(v3, farW));
    // Pixel 31 has its centre at x = 31.5 / 64 of the way: u = t/w over (1-t)/1 + t/3.
    const double t = 31.5 / 64;
    const double u = (t / farW) / ((1 - t) / nearW + t / farW);
    const auto expected = static_cast<uint32_t>(std::floor(u * kTexels));
    EXPECT_NEAR(static_cast<double>((target->argb(31, 0) >> 16) & 0xff), expected, 1.0);
    EXPECT_LT((target->argb(31, 0) >> 16) & 0xff, 100u);
}

// Magnified with a linear filter and border addressing, the texture's edge fades into
// what was under it (the border is transparent), and its inside keeps its colour.
TEST(RasteriserTest, BorderColourBlendsAwayAtTheEdges) {
    Canvas canvas;
    canvas.settings.alphaBlend = true;
    canvas.settings.sourceBlend = Blend::SrcAlpha;
    canvas.settings.destBlend = Blend::InvSrcAlpha;
    canvas.sampler.addressU = TextureAddress::Border;
    canvas.sampler.addressV = TextureAddress::Border;
    canvas.sampler.magFilter = TextureFilter::Linear;
    for (uint32_t y = 0; y < kTargetSize; ++y) {
        for (uint32_t x = 0; x < kTargetSize; ++x) {
            canvas.target->setArgb(x, y, 0xff00ff00u);
        }
    }
    const auto texture = solidTexture(Format::X8R8G8B8, 0xffff0000u, 2);
    canvas.quad(0, 0, 16, 16, texture.get());
    const uint32_t edge = canvas.target->argb(0, 8);
    EXPECT_GT((edge >> 8) & 0xff, 0u) << std::hex << edge;
    EXPECT_GT((edge >> 16) & 0xff, 0u) << std::hex << edge;
    EXPECT_EQ(canvas.target->argb(8, 8), 0xffff0000u);
}

// X8 textures have no alpha: whatever their fourth byte holds, they draw opaque.
TEST(RasteriserTest, X8TexelsDrawOpaque) {
    Canvas canvas;
    canvas.settings.alphaBlend = true;
    canvas.settings.sourceBlend = Blend::SrcAlpha;
    canvas.settings.destBlend = Blend::InvSrcAlpha;
    const auto texture = solidTexture(Format::X8R8G8B8, 0x00123456u);
    canvas.quad(0, 0, 4, 4, texture.get());
    EXPECT_EQ(canvas.target->argb(1, 1), 0xff123456u);
}

}  // namespace
}  // namespace quorvel::d3d9

namespace quorvel::d3d9 {
namespace {

// Textured triangles without perspective are filled by runs of covered pixels; the
// runs must cover exactly the pixels the per-pixel test of a plain triangle covers.
TEST(RasteriserTest, AffineTexturedTrianglesCoverThePixelsOfPlainOnes) {
    struct Case {
        TexturedVertex a, b, c;
    };
    const Case cases[] = {
        {{0.5f, 0.5f, 0.5f}, {15.5f, 3.5f, 0.5f}, {4.5f, 15.5f, 0.5f}},
        {{1.3f, 2.7f, 0.5f}, {14.1f, 2.7f, 0.5f}, {7.9f, 13.2f, 0.5f}},
        {{2.0f, 1.0f, 0.5f}, {2.5f, 15.0f, 0.5f}, {3.0f, 1.0f, 0.5f}},
        {{-4.0f, 8.0f, 0.5f}, {20.0f, 7.5f, 0.5f}, {20.0f, 8.5f, 0.5f}},
        {{3.5f, 3.5f, 0.5f}, {12.5f, 3.5f, 0.5f}, {12.5f, 12.5f, 0.5f}},
    };
    const auto white = solidTexture(Format::X8R8G8B8, 0xffffffffu);
    for (size_t i = 0; i < std::size(cases); ++i) {
        Canvas plain;
        Canvas textured;
        rasteriseTriangle(*plain.target, plain.settings, nullptr, plain.sampler, cases[i].a,
                          cases[i].b, cases[i].c);
        rasteriseTriangle(*textured.target, textured.settings, white.get(), textured.sampler,
                          cases[i].a, cases[i].b, cases[i].c);
        for (uint32_t y = 0; y < kTargetSize; ++y) {
            EXPECT_EQ(textured.litColumns(y), plain.litColumns(y)) << "case " << i << " row " << y;
        }
    }
}

// A texture drawn over exactly its own size with a linear filter lands on texel
// centres and shows each texel unchanged; shifted by a quarter of a texel across it
// mixes each texel with its right neighbour only; drawn at half size it shows the
// mean of each 2 x 2 block.
TEST(RasteriserTest, LinearFilterWeighsTexelsByWhereEachPixelCentreFalls) {
    auto texture = PixelStorage::make(Format::A8R8G8B8, kTargetSize, kTargetSize);
    const auto texelAt = [](uint32_t x, uint32_t y) {
        return 0xff000000u | ((x * 16) << 16) | ((y * 16) << 8) | ((x * 7 + y * 3) % 256);
    };
    for (uint32_t y = 0; y < kTargetSize; ++y) {
        for (uint32_t x = 0; x < kTargetSize; ++x) {
            texture->setArgb(x, y, texelAt(x, y));
        }
    }
    Canvas copy;
    copy.sampler.magFilter = TextureFilter::Linear;
    copy.sampler.minFilter = TextureFilter::Linear;
    copy.sampler.addressU = copy.sampler.addressV = TextureAddress::Clamp;
    copy.quad(0, 0, kTargetSize, kTargetSize, texture.get());
    for (uint32_t y = 0; y < kTargetSize; ++y) {
        for (uint32_t x = 0; x < kTargetSize; ++x) {
            EXPECT_EQ(copy.target->argb(x, y), texelAt(x, y)) << x << "," << y;
        }
    }
    Canvas shifted = copy;
    shifted.target = PixelStorage::make(Format::X8R8G8B8, kTargetSize, kTargetSize);
    shifted.quad(-0.25f, 0, kTargetSize - 0.25f, kTargetSize, texture.get());
    for (uint32_t y = 0; y < kTargetSize; ++y) {
        for (uint32_t x = 0; x + 1 < kTargetSize; ++x) {
            const uint32_t got = shifted.target->argb(x, y);
            EXPECT_EQ((got >> 16) & 0xff, 16 * x + 4) << x << "," << y;
            EXPECT_EQ((got >> 8) & 0xff, 16 * y) << x << "," << y;
        }
    }
    Canvas half = copy;
    half.target = PixelStorage::make(Format::X8R8G8B8, kTargetSize, kTargetSize);
    half.quad(0, 0, kTargetSize / 2, kTargetSize / 2, texture.get());
    for (uint32_t y = 0; y < kTargetSize / 2; ++y) {
        for (uint32_t x = 0; x < kTargetSize / 2; ++x) {
            const uint32_t got = half.target->argb(x, y);
            for (int shift = 0; shift < 24; shift += 8) {
                uint32_t sum = 0;
                for (uint32_t k = 0; k < 4; ++k) {
                    sum += (texelAt(2 * x + k % 2, 2 * y + k / 2) >> shift) & 0xff;
                }
                EXPECT_NEAR(static_cast<double>((got >> shift) & 0xff), sum / 4.0, 0.5)
                    << x << "," << y << " shift " << shift;
            }
        }
    }
}

}  // namespace
}  // namespace quorvel::d3d9
