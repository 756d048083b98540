/*
 * Translates between FFmpeg's formats and the frame format codes. Picture formats go through one
 * table that both directions scan from the top, so the order of its rows decides the answer when a
 * value occurs twice. Audio formats go through two switches that mirror each other.
 */
#include "decode/frames/frame_format.h"

#include <array>
#include <utility>

namespace quorvel {
namespace {

// Both directions read this one table, first match first: YUV420P maps to I420,
// and YUVJ420P, the full-range variant the JPEG decoder hands out, only maps
// towards the code.
constexpr std::array<std::pair<uint32_t, AVPixelFormat>, 10> kPictureFormats{{
    {frameformat::I420, AV_PIX_FMT_YUV420P},
    {frameformat::I420, AV_PIX_FMT_YUVJ420P},
    {frameformat::RGB24, AV_PIX_FMT_RGB24},
    {frameformat::YUYV, AV_PIX_FMT_YUYV422},
    {frameformat::YV12, AV_PIX_FMT_YUV420P},
    {frameformat::DXVA2, AV_PIX_FMT_DXVA2_VLD},
    {frameformat::VAAPI, AV_PIX_FMT_VAAPI},
    {frameformat::QSV, AV_PIX_FMT_QSV},
    {frameformat::BGR24, AV_PIX_FMT_BGR24},
    {frameformat::NV12, AV_PIX_FMT_NV12},
}};

}  // namespace

uint32_t toFrameFormat(AVPixelFormat format) {
    // AV_PIX_FMT_YUV420P stands in the I420 and the YV12 row. I420 comes first, so this never
    // answers YV12; moving the rows would change that.
    for (const auto& [code, pixelFormat] : kPictureFormats) {
        if (pixelFormat == format) {
            return code;
        }
    }
    return frameformat::Unsupported;
}

AVPixelFormat toAvPixelFormat(uint32_t format) {
    // I420 has two rows as well, so the scan ends at YUV420P and a YUVJ420P picture loses its
    // full-range mark on the way back.
    for (const auto& [code, pixelFormat] : kPictureFormats) {
        if (code == format) {
            return pixelFormat;
        }
    }
    return AV_PIX_FMT_NONE;
}

uint32_t toAudioFrameFormat(AVSampleFormat format) {
    switch (format) {
        case AV_SAMPLE_FMT_S16:
            return frameformat::S16;
        case AV_SAMPLE_FMT_FLTP:
            return frameformat::FloatPlanar;
        default:
            return frameformat::None;
    }
}

AVSampleFormat toAvSampleFormat(uint32_t format) {
    switch (format) {
        case frameformat::S16:
            return AV_SAMPLE_FMT_S16;
        case frameformat::FloatPlanar:
            return AV_SAMPLE_FMT_FLTP;
        default:
            return AV_SAMPLE_FMT_NONE;
    }
}

}  // namespace quorvel
