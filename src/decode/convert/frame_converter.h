#pragma once

#include <cstdint>

#include "decode/frames/media_frame.h"

namespace quorvel {

// Turns decoded pictures into the pixel format a consumer asks for. The user
// display asks how big the host's buffer must be and then has the current frame
// written into it. Not thread-safe: each user owns its converter.
class FrameConverter {
public:
    virtual ~FrameConverter() = default;

    // Bytes a `width` by `height` picture in `format` takes in caller memory,
    // planes one after another without row padding (odd sizes round the chroma up).
    // Throws std::invalid_argument "Unsupported frame format" for a format without
    // picture planes in memory.
    virtual uint64_t getFrameSize(uint64_t width, uint64_t height, uint32_t format) = 0;

    // Writes `source` at its own size in `format` into `buffer`, laid out as
    // getFrameSize counts it, in the frame's plane order (YV12: Y, V, U). Throws
    // std::invalid_argument "Buffer too small" when `size` is less than that, before
    // writing anything. The buffer is the caller's and is not kept.
    virtual void convert(const MediaFramePtr& source, uint32_t format, uint8_t* buffer,
                         uint64_t size) = 0;
};

}  // namespace quorvel
