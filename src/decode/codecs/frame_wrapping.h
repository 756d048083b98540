#pragma once

#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
}

#include "decode/accel/acceleration_context.h"
#include "decode/frames/media_frame.h"

namespace quorvel::ffmpeg {

// A MediaFrame over the planes of `frame`, copying no pixels. Takes ownership of
// `frame` when it returns a frame (the frame's FfmpegFrameDeleter frees it); on
// null the caller keeps it. A picture in `accel`'s pixel format is a GPU surface
// and gets no buffers. A plane spans its line size times its rows, chroma rows
// of an odd height rounded up. Null, with a NOTICE, for format Unsupported.
MediaFramePtr wrapVideoFrame(AVFrame* frame, uint32_t format,
                             const std::shared_ptr<AccelerationContext>& accel);

// A new FFmpeg-backed picture of a frame format and size; null, with an ERROR,
// when FFmpeg cannot allocate it.
MediaFramePtr allocFrame(uint32_t format, int32_t width, int32_t height);

}  // namespace quorvel::ffmpeg
