/*
 * Tests writing a frame into a bitmap whose rows may be padded. A patterned picture is converted
 * twice, once by the converter into a tightly packed buffer and once by writeStillImage into a
 * bitmap prefilled with a marker byte; the rows must agree and the marker must survive in the
 * padding. A second test covers the refusal of a short stride.
 */
#include "bridge/display/still_image.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "decode/codecs/frame_wrapping.h"
#include "decode/convert/ffmpeg_frame_converter.h"
#include "decode/frames/frame_format.h"

namespace quorvel {
namespace {

constexpr uint8_t kUntouched = 0xaa;

// A YUV picture whose every pixel differs from its neighbours, so a shifted row shows.
MediaFramePtr patternedPicture(int width, int height) {
    MediaFramePtr frame = ffmpeg::allocFrame(frameformat::I420, width, height);
    for (uint64_t p = 0; p < 3; ++p) {
        const MediaDataBuffer& plane = frame->getBuffer(p);
        // Chroma planes have half the rows, rounded up: a height of 17 gives 9.
        const int rows = p == 0 ? height : (height + 1) / 2;
        for (int row = 0; row < rows; ++row) {
            for (uint64_t x = 0; x < plane.stride; ++x) {
                // The cast wraps at 256. In plane 1, row 2, x 3 the value is 21 + 26 + 50 = 97.
                // The loop fills the whole stride, including bytes beyond the visible width.
                plane.data[row * plane.stride + x] =
                    static_cast<uint8_t>(x * 7 + row * 13 + p * 50);
            }
        }
    }
    return frame;
}

TEST(StillImage, RowsMatchTheConverterAndLeaveTheBitmapsPaddingAlone) {
    const struct {
        int width;
        int height;
        int64_t stride;
    } cases[] = {{33, 17, 100}, {32, 16, 96}, {1, 1, 4}, {7, 5, 64}};
    for (const auto& c : cases) {
        FfmpegFrameConverter converter;
        const MediaFramePtr picture = patternedPicture(c.width, c.height);
        const uint64_t tight = converter.getFrameSize(c.width, c.height, frameformat::BGR24);
        std::vector<uint8_t> expected(tight);
        converter.convert(picture, frameformat::BGR24, expected.data(), expected.size());

        std::vector<uint8_t> bitmap(static_cast<size_t>(c.stride * c.height), kUntouched);
        writeStillImage(converter, picture, bitmap.data(), c.stride);
        const size_t rowBytes = static_cast<size_t>(c.width) * 3;
        for (int row = 0; row < c.height; ++row) {
            const uint8_t* written = bitmap.data() + row * c.stride;
            EXPECT_EQ(std::memcmp(written, expected.data() + row * rowBytes, rowBytes), 0)
                << c.width << "x" << c.height << " row " << row;
            for (int64_t pad = static_cast<int64_t>(rowBytes); pad < c.stride; ++pad) {
                EXPECT_EQ(written[pad], kUntouched) << c.width << "x" << c.height;
            }
        }
    }
}

TEST(StillImage, RefusesAStrideShorterThanARow) {
    FfmpegFrameConverter converter;
    std::vector<uint8_t> bitmap(8 * 4 * 3);
    try {
        // One byte below the 24 that a row of 8 pixels needs; the buffer itself is large enough
        // for the full picture.
        writeStillImage(converter, patternedPicture(8, 4), bitmap.data(), 8 * 3 - 1);
        FAIL() << "a short stride was taken";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Stride too small");
    }
}

}  // namespace
}  // namespace quorvel
