#pragma once

#include <cstdint>

#include "decode/frames/media_frame.h"

namespace quorvel {

class FfmpegFrameConverter;
class FrameTransformer;

// Writes `frame` at its own size into a host bitmap's memory as 24-bit pixels in the
// byte order B, G, R, each row `stride` bytes from the last (a bitmap pads its rows).
// Throws std::invalid_argument "Stride too small" for a stride below three bytes a
// pixel, and the converter's errors for a frame it cannot read.
void writeStillImage(FfmpegFrameConverter& converter, const MediaFramePtr& frame, uint8_t* pixels,
                     int64_t stride);

// `frame` as the dewarper sees it: converted to planar YUV 4:2:0 first when it is in
// another format, then transformed.
MediaFramePtr dewarpFrame(FrameTransformer& dewarper, const MediaFramePtr& frame);

}  // namespace quorvel
