#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
}

#include "decode/frames/media_frame.h"

struct SwsContext;

namespace quorvel::ffmpeg {

// What a decoded picture needs before the renderers can draw it.
enum class PictureRoute {
    AsItIs,         // limited-range I420 already
    Convert,        // a software format swscale reads
    Unconvertible,  // a hardware surface of another device, a bitstream format
};

// Every renderer and the software dewarper take limited-range I420 (the pane
// also YUYV, the user display nothing else) and read YUV with the
// limited-range matrix. So a picture in YUV 4:2:0 of limited range goes as it
// is, and any other software picture (4:2:0 of full range, 4:2:2, 4:4:4, 4:4:0,
// 4:1:1, grey, deeper samples, RGB) is converted to limited-range I420, full
// range (the yuvj formats, grey, or a picture marked so) brought to limited
// range on the way, so that the colours stay as coded.
PictureRoute routeOf(const AVFrame& picture);

// Turns a decoder's software pictures into frames the renderers draw. Keeps one
// scaling context, rebuilt when the pictures change format, size or range. Used
// by one thread at a time, like the codec helper that owns it.
class PictureNormaliser {
public:
    PictureNormaliser() = default;
    ~PictureNormaliser();

    PictureNormaliser(const PictureNormaliser&) = delete;
    PictureNormaliser& operator=(const PictureNormaliser&) = delete;

    // An I420 frame showing `picture`: over its own planes when it is limited-range
    // I420 already, else a converted copy in a new FFmpeg picture. Takes ownership of
    // `picture` when it returns a frame; leaves it to the caller on null (no
    // memory) and when it throws DecodeError (a format that cannot be converted).
    MediaFramePtr normalise(AVFrame* picture);

private:
    struct Shape {
        int width = 0;
        int height = 0;
        int format = -1;
        bool fullRange = false;
        bool operator==(const Shape&) const = default;
    };

    SwsContext* scalerFor(const AVFrame& picture);

    SwsContext* scaler_ = nullptr;
    Shape shape_;
};

}  // namespace quorvel::ffmpeg
