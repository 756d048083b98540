#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

namespace quorvel {

// The format code every frame producer and consumer shares. A frame stores it as
// an unsigned 32-bit value; Unsupported names an FFmpeg picture format without a
// code and is never stored in a frame.
namespace frameformat {
enum FrameFormat : uint32_t {
    None = 0,
    I420 = 1,  // planes Y, U, V; chroma half width and half height
    RGB24 = 2,
    YUYV = 3,  // packed 4:2:2, one plane
    YV12 = 4,  // as I420 with the frame's planes in the order Y, V, U
    DXVA2 = 5,
    VAAPI = 6,
    QSV = 7,
    BGR24 = 8,
    NV12 = 9,           // Y, then interleaved U/V at half height
    S16 = 100,          // audio, 16-bit signed, interleaved in one plane
    FloatPlanar = 101,  // audio, 32-bit float, one plane per channel
    Unsupported = 999,
};
}  // namespace frameformat

// The code of an FFmpeg picture format; Unsupported for one without a code.
// AV_PIX_FMT_YUVJ420P is I420 too.
uint32_t toFrameFormat(AVPixelFormat format);
// The FFmpeg picture format of a code; I420 and YV12 are both AV_PIX_FMT_YUV420P
// (a YV12 frame's planes 1 and 2 are exchanged). AV_PIX_FMT_NONE for any code
// that is not a picture format.
AVPixelFormat toAvPixelFormat(uint32_t format);
// S16 or FloatPlanar; None for any other sample format.
uint32_t toAudioFrameFormat(AVSampleFormat format);
// AV_SAMPLE_FMT_NONE for any code but S16 and FloatPlanar.
AVSampleFormat toAvSampleFormat(uint32_t format);

}  // namespace quorvel
