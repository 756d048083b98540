#pragma once

#include <string>

#include "decode/frames/media_frame.h"

namespace quorvel {

// Writes a decoded picture to `path` as an RGB PNG at the picture's own size, with
// FFmpeg's PNG encoder. Throws std::runtime_error when it cannot convert, encode or
// write.
void writePng(const MediaFramePtr& picture, const std::string& path);

}  // namespace quorvel
