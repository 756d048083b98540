/*
 * Checks stretchCopy against libswscale and against small pictures worked out by hand. makePicture
 * draws one smooth picture in the three YUV layouts, together with the plane pointers swscale
 * wants, and swscaleReference converts it for a comparison pixel by pixel. The other tests use
 * tiny surfaces whose results are exact: the ends of the luma range, a crop enlarged, a linear
 * halving and the refused arguments.
 */
#include "platform/d3d9/stretch_copy.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace quorvel::d3d9 {
namespace {

// Both are even, so halving them for the chroma planes is exact: 48 x 32 samples.
constexpr uint32_t kWidth = 96;
constexpr uint32_t kHeight = 64;

// A smooth picture in every component, so the comparison with swscale measures the
// conversion rather than where each converter puts its chroma samples.
uint8_t lumaAt(uint32_t x, uint32_t y) {
    // Runs from 20 to 231 over the picture, which stays inside the limited range of 16 to 235.
    return static_cast<uint8_t>(20 + (x * 200) / kWidth + (y * 15) / kHeight);
}
uint8_t chromaUAt(uint32_t cx, uint32_t cy) {
    // U changes only across, from 60 to 177, and V only down, from 200 to 65, so a mix-up of the
    // two planes would show as wrong colours.
    return static_cast<uint8_t>(60 + (cx * 120) / (kWidth / 2));
}
uint8_t chromaVAt(uint32_t cx, uint32_t cy) {
    return static_cast<uint8_t>(200 - (cy * 140) / (kHeight / 2));
}

// The same picture in the three layouts, and swscale's planes for each.
struct YuvPicture {
    std::shared_ptr<PixelStorage> storage;
    AVPixelFormat swsFormat;
    // These point into storage, so they are valid only while the picture keeps it. Entries a
    // layout does not use stay null, with stride 0.
    const uint8_t* planes[4] = {};
    int strides[4] = {};
};

YuvPicture makePicture(Format format) {
    YuvPicture picture;
    picture.storage = PixelStorage::make(format, kWidth, kHeight);
    PixelStorage& s = *picture.storage;
    uint8_t* base = s.data();
    const int32_t p = s.pitch;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            if (format == Format::Yuy2) {
                // Four bytes hold two pixels. Pixel 5 belongs to the pair at byte 8, and its luma
                // goes to 8 + 2 = 10. Both pixels of a pair write the same chroma, and y / 2 gives
                // two neighbouring rows the same chroma as well.
                uint8_t* pair = base + y * p + (x / 2) * 4;
                pair[(x % 2) * 2] = lumaAt(x, y);
                pair[1] = chromaUAt(x / 2, y / 2);
                pair[3] = chromaVAt(x / 2, y / 2);
            } else {
                base[y * p + x] = lumaAt(x, y);
            }
        }
    }
    // The chroma follows the last luma row. For YUY2 neither branch in the loop applies, so
    // nothing is written through this pointer.
    uint8_t* chroma = base + static_cast<size_t>(p) * kHeight;
    for (uint32_t cy = 0; cy < kHeight / 2; ++cy) {
        for (uint32_t cx = 0; cx < kWidth / 2; ++cx) {
            if (format == Format::Yv12) {
                chroma[cy * (p / 2) + cx] = chromaVAt(cx, cy);
                // U lies behind the whole V plane, which takes kHeight / 2 rows of half the pitch.
                chroma[(p / 2) * (kHeight / 2) + cy * (p / 2) + cx] = chromaUAt(cx, cy);
            } else if (format == Format::Nv12) {
                chroma[cy * p + 2 * cx] = chromaUAt(cx, cy);
                chroma[cy * p + 2 * cx + 1] = chromaVAt(cx, cy);
            }
        }
    }
    switch (format) {
        case Format::Yv12:
            picture.swsFormat = AV_PIX_FMT_YUV420P;
            picture.planes[0] = base;
            // swscale expects the order Y, U, V, while the storage has V first, so the second and
            // third pointers are crossed.
            picture.planes[1] = chroma + (p / 2) * (kHeight / 2);
            picture.planes[2] = chroma;
            picture.strides[0] = p;
            picture.strides[1] = picture.strides[2] = p / 2;
            break;
        case Format::Nv12:
            picture.swsFormat = AV_PIX_FMT_NV12;
            picture.planes[0] = base;
            picture.planes[1] = chroma;
            picture.strides[0] = picture.strides[1] = p;
            break;
        default:
            picture.swsFormat = AV_PIX_FMT_YUYV422;
            picture.planes[0] = base;
            picture.strides[0] = p;
            break;
    }
    return picture;
}

// swscale's BGRA of the picture at `width` x `height`: BT.601, limited range.
std::vector<uint32_t> swscaleReference(const YuvPicture& picture, int width, int height) {
    SwsContext* context = sws_getContext(
        kWidth, kHeight, picture.swsFormat, width, height, AV_PIX_FMT_BGRA,
        SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
    // BGRA bytes read as a little-endian 32-bit value are 0xAARRGGBB, the same order that argb()
    // answers.
    uint8_t* out[4] = {reinterpret_cast<uint8_t*>(pixels.data())};
    const int outStrides[4] = {width * 4};
    sws_scale(context, picture.planes, picture.strides, 0, kHeight, out, outStrides);
    sws_freeContext(context);
    return pixels;
}

int largestChannelDifference(uint32_t a, uint32_t b) {
    int largest = 0;
    // Stops before the top byte; the test checks alpha by itself.
    for (int shift = 0; shift < 24; shift += 8) {
        largest = std::max(largest, std::abs(static_cast<int>((a >> shift) & 0xff) -
                                             static_cast<int>((b >> shift) & 0xff)));
    }
    return largest;
}

TEST(StretchCopyTest, ConvertsYuvToRgbAsSwscaleDoes) {
    for (const Format format : {Format::Yv12, Format::Nv12, Format::Yuy2}) {
        const YuvPicture picture = makePicture(format);
        auto target = PixelStorage::make(Format::X8R8G8B8, kWidth, kHeight);
        const Rect whole{0, 0, kWidth, kHeight};
        // Equal rectangles send this through the integer row path, so the scaling YUV path is not
        // covered here.
        ASSERT_EQ(stretchCopy(*picture.storage, whole, *target, whole, TextureFilter::None),
                  win32::kOk);
        const std::vector<uint32_t> reference = swscaleReference(picture, kWidth, kHeight);
        int worst = 0;
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
                EXPECT_EQ(target->argb(x, y) >> 24, 0xffu);
                worst = std::max(
                    worst, largestChannelDifference(target->argb(x, y), reference[y * kWidth + x]));
            }
        }
        // The two converters round differently, so a few levels of difference are allowed. Only
        // the worst pixel is tested, which gives one message per format instead of one for each
        // pixel.
        EXPECT_LE(worst, 4) << "format " << static_cast<uint32_t>(format);
    }
}

// Limited range: Y 16 is black, 235 white, and chroma 128 is grey.
TEST(StretchCopyTest, MapsTheLimitedRangeEndsToBlackAndWhite) {
    auto source = PixelStorage::make(Format::Yuy2, 2, 1);
    auto target = PixelStorage::make(Format::X8R8G8B8, 2, 1);
    // One YUY2 pair is Y0, U, Y1, V. Chroma 128 adds nothing, so luma 16 gives 0 in each channel
    // and 235 gives 219 * 1.164383, which rounds to 255.
    const uint8_t pair[4] = {16, 128, 235, 128};
    std::copy(std::begin(pair), std::end(pair), source->data());
    const Rect whole{0, 0, 2, 1};
    ASSERT_EQ(stretchCopy(*source, whole, *target, whole, TextureFilter::Point), win32::kOk);
    EXPECT_EQ(target->argb(0, 0), 0xff000000u);
    EXPECT_EQ(target->argb(1, 0), 0xffffffffu);
}

// A crop scaled up: the destination holds only the cropped part, and a point filter
// repeats each source pixel exactly.
TEST(StretchCopyTest, CropsAndScales) {
    auto source = PixelStorage::make(Format::X8R8G8B8, 4, 4);
    for (uint32_t y = 0; y < 4; ++y) {
        for (uint32_t x = 0; x < 4; ++x) {
            // Red holds the column and green the row, so each result tells which source pixel it
            // came from.
            source->setArgb(x, y, 0xff000000u | (x << 16) | (y << 8));
        }
    }
    auto target = PixelStorage::make(Format::X8R8G8B8, 8, 8);
    ASSERT_EQ(
        stretchCopy(*source, Rect{1, 1, 3, 3}, *target, Rect{0, 0, 8, 8}, TextureFilter::Point),
        win32::kOk);
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            // The 2 x 2 crop fills 8 x 8, so each source pixel becomes a 4 x 4 block: columns 0 to
            // 3 read source column 1, and columns 4 to 7 read column 2.
            EXPECT_EQ(target->argb(x, y), 0xff000000u | ((1 + x / 4) << 16) | ((1 + y / 4) << 8));
        }
    }
    // Linear halving averages pairs.
    auto half = PixelStorage::make(Format::X8R8G8B8, 2, 2);
    ASSERT_EQ(
        stretchCopy(*source, Rect{0, 0, 4, 4}, *half, Rect{0, 0, 2, 2}, TextureFilter::Linear),
        win32::kOk);
    // The first block has red 0, 1, 0, 1 and green 0, 0, 1, 1. Both means are 0.5, which rounds up
    // to 1.
    EXPECT_EQ(half->argb(0, 0), 0xff000000u | (1u << 16) | (1u << 8));
}

TEST(StretchCopyTest, RefusesRectanglesOutsideTheSurfaceAndRgbToYuv) {
    auto rgb = PixelStorage::make(Format::X8R8G8B8, 4, 4);
    auto yuv = PixelStorage::make(Format::Yv12, 4, 4);
    const Rect whole{0, 0, 4, 4};
    for (const Rect& bad :
         {Rect{0, 0, 5, 4}, Rect{-1, 0, 4, 4}, Rect{2, 2, 2, 3}, Rect{3, 3, 1, 1}}) {
        EXPECT_EQ(stretchCopy(*rgb, bad, *rgb, whole, TextureFilter::None), kInvalidCall);
        EXPECT_EQ(stretchCopy(*yuv, whole, *rgb, bad, TextureFilter::None), kInvalidCall);
    }
    // Both rectangles are good here, so the refusal can come only from the YUV destination.
    EXPECT_EQ(stretchCopy(*rgb, whole, *yuv, whole, TextureFilter::None), kInvalidCall);
}

}  // namespace
}  // namespace quorvel::d3d9
