#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
}

#include "decode/frames/media_frame.h"

namespace quorvel {

// A frame over the planes of an FFmpeg picture in system memory; the frame owns
// `picture` once it is returned and frees it with its last holder. Buffers are in
// the frame's plane order (YV12: Y, V, U) and span every row of each plane, odd
// heights rounded up. Null, leaving `picture` to the caller, when `format` has no
// picture planes in memory.
MediaFramePtr wrapPicture(AVFrame* picture, uint32_t format);

// A new FFmpeg-backed picture of that format and size; null when FFmpeg cannot
// allocate it or the format has no planes in memory.
MediaFramePtr allocPicture(uint32_t format, int32_t width, int32_t height);

}  // namespace quorvel
