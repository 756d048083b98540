/*
 * Checks the format tables in both directions: pairs that survive a round trip, pairs that work
 * one way only, and values with no partner. Picture and audio codes share one number range, so
 * each side is also given codes of the other and must refuse them.
 */
#include "decode/frames/frame_format.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

struct PictureCase {
    uint32_t code;
    AVPixelFormat pixelFormat;
};

// YV12 and YUVJ420P are left out because they do not come back as themselves.
TEST(FrameFormatTest, EveryPictureCodeMapsToItsFfmpegFormatAndBack) {
    const PictureCase cases[] = {
        {frameformat::I420, AV_PIX_FMT_YUV420P}, {frameformat::RGB24, AV_PIX_FMT_RGB24},
        {frameformat::YUYV, AV_PIX_FMT_YUYV422}, {frameformat::DXVA2, AV_PIX_FMT_DXVA2_VLD},
        {frameformat::VAAPI, AV_PIX_FMT_VAAPI},  {frameformat::QSV, AV_PIX_FMT_QSV},
        {frameformat::BGR24, AV_PIX_FMT_BGR24},  {frameformat::NV12, AV_PIX_FMT_NV12},
    };
    for (const PictureCase& c : cases) {
        EXPECT_EQ(toAvPixelFormat(c.code), c.pixelFormat) << c.code;
        EXPECT_EQ(toFrameFormat(c.pixelFormat), c.code) << c.code;
    }
}

TEST(FrameFormatTest, SharedAndMissingPictureFormats) {
    EXPECT_EQ(toAvPixelFormat(frameformat::YV12), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(toFrameFormat(AV_PIX_FMT_YUVJ420P), frameformat::I420);
    // 10 follows the last picture code, NV12 = 9; 100 and 101 are the audio codes.
    for (const uint32_t code : {0u, 10u, 100u, 101u, 999u}) {
        EXPECT_EQ(toAvPixelFormat(code), AV_PIX_FMT_NONE) << code;
    }
    for (const AVPixelFormat format : {AV_PIX_FMT_NONE, AV_PIX_FMT_YUV422P, AV_PIX_FMT_GRAY8}) {
        EXPECT_EQ(toFrameFormat(format), frameformat::Unsupported) << format;
    }
}

TEST(FrameFormatTest, AudioCodesMapOnlyTheirTwoSampleFormats) {
    EXPECT_EQ(toAudioFrameFormat(AV_SAMPLE_FMT_S16), frameformat::S16);
    EXPECT_EQ(toAudioFrameFormat(AV_SAMPLE_FMT_FLTP), frameformat::FloatPlanar);
    EXPECT_EQ(toAvSampleFormat(frameformat::S16), AV_SAMPLE_FMT_S16);
    EXPECT_EQ(toAvSampleFormat(frameformat::FloatPlanar), AV_SAMPLE_FMT_FLTP);
    // S16P and FLT differ from the mapped formats only in plane layout, which is enough to be
    // refused.
    for (const AVSampleFormat format :
         {AV_SAMPLE_FMT_NONE, AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_FLT}) {
        EXPECT_EQ(toAudioFrameFormat(format), frameformat::None) << format;
    }
    // 1 is I420, a picture code; 99 and 102 sit on either side of the audio codes.
    for (const uint32_t code : {0u, 1u, 99u, 102u}) {
        EXPECT_EQ(toAvSampleFormat(code), AV_SAMPLE_FMT_NONE) << code;
    }
}

}  // namespace
}  // namespace quorvel
