/*
 * Checks the plane arithmetic against worked tables and against what libswscale really writes. The
 * table tests compare offsets, strides, rows and totals, then the two error messages, then the row
 * counts alone. The last test converts a plain picture into a buffer laid out by packedFrameLayout
 * and looks for marker bytes, which show both gaps inside the layout and writes behind it.
 */
#include "decode/frames/plane_layout.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "decode/frames/frame_format.h"

namespace quorvel {
namespace {

struct LayoutCase {
    uint32_t format;
    uint64_t width, height;
    std::vector<PlaneLayout> planes;  // offset, stride, rows
    uint64_t total;
};

std::string describe(const LayoutCase& c) {
    return std::to_string(c.format) + " " + std::to_string(c.width) + "x" +
           std::to_string(c.height);
}

TEST(PlaneLayoutTest, EveryFormatAtEvenAndOddSizes) {
    // Each offset is the sum of the plane sizes before it. For I420 at 33x17 the luma takes 33 *
    // 17 = 561 bytes and each chroma plane 17 * 9 = 153, which gives offsets 561 and 714 and a
    // total of 867.
    const LayoutCase cases[] = {
        {frameformat::I420,
         1920,
         1080,
         {{0, 1920, 1080}, {2073600, 960, 540}, {2592000, 960, 540}},
         3110400},
        {frameformat::I420, 3, 3, {{0, 3, 3}, {9, 2, 2}, {13, 2, 2}}, 17},
        {frameformat::I420, 1, 1, {{0, 1, 1}, {1, 1, 1}, {2, 1, 1}}, 3},
        {frameformat::I420, 33, 17, {{0, 33, 17}, {561, 17, 9}, {714, 17, 9}}, 867},
        {frameformat::I420,
         1921,
         1081,
         {{0, 1921, 1081}, {2076601, 961, 541}, {2596502, 961, 541}},
         3116403},
        // The frame's buffers are Y, V, U and lie in that order.
        {frameformat::YV12,
         1920,
         1080,
         {{0, 1920, 1080}, {2073600, 960, 540}, {2592000, 960, 540}},
         3110400},
        {frameformat::YV12, 5, 3, {{0, 5, 3}, {15, 3, 2}, {21, 3, 2}}, 27},
        {frameformat::NV12, 1920, 1080, {{0, 1920, 1080}, {2073600, 1920, 540}}, 3110400},
        {frameformat::NV12, 3, 3, {{0, 3, 3}, {9, 4, 2}}, 17},
        {frameformat::NV12, 33, 17, {{0, 33, 17}, {561, 34, 9}}, 867},
        {frameformat::RGB24, 1920, 1080, {{0, 5760, 1080}}, 6220800},
        {frameformat::RGB24, 3, 3, {{0, 9, 3}}, 27},
        {frameformat::BGR24, 1920, 1080, {{0, 5760, 1080}}, 6220800},
        {frameformat::BGR24, 33, 17, {{0, 99, 17}}, 1683},
        {frameformat::YUYV, 1920, 1080, {{0, 3840, 1080}}, 4147200},
        {frameformat::YUYV, 3, 3, {{0, 8, 3}}, 24},
        {frameformat::YUYV, 1, 1, {{0, 4, 1}}, 4},
        {frameformat::I420, 0, 0, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 0},
    };
    for (const LayoutCase& c : cases) {
        const FrameLayout layout = packedFrameLayout(c.format, c.width, c.height);
        // Fatal, because the loop below indexes the planes by the expected count and would
        // otherwise compare entries that were not filled in.
        ASSERT_EQ(layout.planeCount, c.planes.size()) << describe(c);
        for (std::size_t i = 0; i < c.planes.size(); ++i) {
            EXPECT_EQ(layout.planes[i].offset, c.planes[i].offset) << describe(c) << " plane " << i;
            EXPECT_EQ(layout.planes[i].stride, c.planes[i].stride) << describe(c) << " plane " << i;
            EXPECT_EQ(layout.planes[i].rows, c.planes[i].rows) << describe(c) << " plane " << i;
        }
        EXPECT_EQ(layout.totalBytes, c.total) << describe(c);
    }
}

TEST(PlaneLayoutTest, RefusesFormatsWithoutPlanesAndSizesPast64Bits) {
    for (const uint32_t format : {0u, 5u, 6u, 7u, 10u, 100u, 101u, 999u}) {
        try {
            // A 16x16 picture is far from any overflow, so an exception here can come just from
            // the format switch.
            packedFrameLayout(format, 16, 16);
            ADD_FAILURE() << format << ": no throw";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Unsupported frame format") << format;
        }
    }
    // The sizes overflow at different steps. For I420, the first fits as a luma plane but not once
    // chroma is added, the second already fails in stride times rows, and the third reaches
    // exactly 2^64 with its last plane: 2^63 + 2^62 + 2^62.
    const std::pair<uint64_t, uint64_t> sizes[] = {
        {UINT64_MAX, 1}, {1ull << 32, 1ull << 32}, {UINT64_MAX / 2 + 1, 1}};
    for (const auto& [width, height] : sizes) {
        for (const uint32_t format : {1u, 2u, 3u, 9u}) {
            try {
                packedFrameLayout(format, width, height);
                ADD_FAILURE() << format << " " << width << "x" << height << ": no throw";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "Frame size too large") << format;
            }
        }
    }
}

TEST(PlaneLayoutTest, ChromaRowsOfDecodedPicturesRoundUp) {
    struct Case {
        uint32_t format;
        std::size_t plane;
        uint64_t height, rows;
    };
    // Plane 0 keeps the full height even when it is odd. Chroma rounds up, so 1081 gives 541 and
    // 17 gives 9, and a picture one row high still has one chroma row.
    const Case cases[] = {{1, 0, 1081, 1081}, {1, 1, 1081, 541}, {1, 2, 1081, 541},
                          {4, 2, 1, 1},       {9, 1, 17, 9},     {9, 1, 16, 8},
                          {2, 0, 17, 17},     {3, 0, 17, 17},    {8, 0, 3, 3}};
    for (const Case& c : cases) {
        EXPECT_EQ(planeRows(c.format, c.plane, c.height), c.rows)
            << c.format << " plane " << c.plane << " height " << c.height;
    }
}

// The scaler writes no byte past the layout, and fills every byte of the planar
// layouts: odd sizes included, where halving down would put the last chroma row
// or column outside the buffer.
TEST(PlaneLayoutTest, ScalerOutputFillsTheLayoutExactly) {
    // The marker must differ from whatever the conversion produces, or a written byte would count
    // as unwritten. The source is uniformly white, with luma 235 and chroma 128, which keeps the
    // output away from this value.
    constexpr uint8_t kUnwritten = 0x5a;
    constexpr std::size_t kGuard = 64;
    const uint32_t formats[] = {frameformat::I420,  frameformat::YV12,  frameformat::NV12,
                                frameformat::RGB24, frameformat::BGR24, frameformat::YUYV};
    // Covers both dimensions odd, both even, and an odd width with an even height.
    const std::pair<int, int> sizes[] = {{1, 1}, {3, 3}, {33, 17}, {64, 48}, {17, 32}};
    for (const auto& [width, height] : sizes) {
        AVFrame* source = av_frame_alloc();
        ASSERT_NE(source, nullptr);
        source->format = AV_PIX_FMT_YUV420P;
        source->width = width;
        source->height = height;
        ASSERT_EQ(av_frame_get_buffer(source, 0), 0);
        // The source's own chroma planes round up in the same way: 17 rows of luma go with 9 of
        // chroma.
        const int chromaHeight = (height + 1) / 2;
        // The fills go by linesize, not width, because FFmpeg may pad rows for alignment.
        std::fill_n(source->data[0], source->linesize[0] * height, 235);
        std::fill_n(source->data[1], source->linesize[1] * chromaHeight, 128);
        std::fill_n(source->data[2], source->linesize[2] * chromaHeight, 128);

        for (const uint32_t format : formats) {
            const std::string what =
                std::to_string(format) + " " + std::to_string(width) + "x" + std::to_string(height);
            const FrameLayout layout = packedFrameLayout(format, width, height);
            std::vector<uint8_t> memory(layout.totalBytes + kGuard, kUnwritten);
            // swscale takes four plane pointers and strides; entries beyond the layout's planes
            // stay null and 0.
            uint8_t* planes[4] = {};
            int strides[4] = {};
            for (std::size_t i = 0; i < layout.planeCount; ++i) {
                planes[i] = memory.data() + layout.planes[i].offset;
                strides[i] = static_cast<int>(layout.planes[i].stride);
            }
            // The buffer holds V before U, while FFmpeg's planar 4:2:0 format takes U as plane 1,
            // so the pointers trade places. Both chroma strides are equal and need no swap.
            if (format == frameformat::YV12) {
                std::swap(planes[1], planes[2]);
            }
            SwsContext* scaler = sws_getContext(width, height, AV_PIX_FMT_YUV420P, width, height,
                                                toAvPixelFormat(format), SWS_FAST_BILINEAR, nullptr,
                                                nullptr, nullptr);
            ASSERT_NE(scaler, nullptr) << what;
            sws_scale(scaler, source->data, source->linesize, 0, height, planes, strides);
            sws_freeContext(scaler);

            // At odd widths some of the scaler's packed-pixel writers handle pixels in
            // pairs and leave the last column out; the row still has room for it.
            const bool planar = layout.planeCount > 1;
            // With 0 for packed formats the search below runs over an empty range and its check
            // holds trivially; just the guard check then has an effect.
            const std::size_t mustBeWritten = planar ? layout.totalBytes : 0;
            const auto layoutEnd = memory.begin() + static_cast<std::ptrdiff_t>(layout.totalBytes);
            const auto unwritten =
                std::find(memory.begin(),
                          memory.begin() + static_cast<std::ptrdiff_t>(mustBeWritten), kUnwritten);
            EXPECT_EQ(unwritten - memory.begin(), static_cast<std::ptrdiff_t>(mustBeWritten))
                << what << ": first byte left unwritten, of " << layout.totalBytes;
            // If the guard is intact the search ends at memory.end(), so the distance equals
            // kGuard. A smaller distance is the position of the first overwritten guard byte.
            const auto overrun =
                std::find_if(layoutEnd, memory.end(), [](uint8_t b) { return b != kUnwritten; });
            EXPECT_EQ(overrun - layoutEnd, static_cast<std::ptrdiff_t>(kGuard))
                << what << ": bytes into the guard behind the layout where the scaler wrote";
        }
        av_frame_free(&source);
    }
}

}  // namespace
}  // namespace quorvel
