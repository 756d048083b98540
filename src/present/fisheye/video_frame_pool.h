#pragma once

#include <cstdint>
#include <memory>

#include "decode/frames/frame_deleter.h"
#include "decode/frames/media_frame.h"

namespace quorvel {

// Picture frames of one shape (format, width, height) for reuse: a frame whose
// last reference goes returns its buffer to the pool while the shape is current,
// and the oldest free buffer is handed out first. A reused buffer keeps its
// previous pixels. Each buffer is one zero-filled allocation holding its list
// link, the frame record and the pixels.
//
// Frames may outlive the pool: their deleter is the process-wide StaticDeleter,
// which gives a frame back to its pool while the pool lives and frees its buffer
// once the pool is gone. Every operation is thread-safe; the last reference of a
// frame may go on any thread.
class VideoFramePool {
public:
    // Larger sides are refused before anything is allocated.
    static constexpr uint64_t kMaxSide = 16384;

    class StaticDeleter final : public FrameDeleter {
    public:
        static StaticDeleter& instance();
        void deleteFrame(MediaFrame* frame) override;
    };

    // `limit`: the most frames in use at once, 0 for no limit.
    explicit VideoFramePool(uint64_t limit = 0);
    ~VideoFramePool();
    VideoFramePool(const VideoFramePool&) = delete;
    VideoFramePool& operator=(const VideoFramePool&) = delete;

    // Formats 1 (planar YUV 4:2:0: Y, U, V), 2 (packed RGB) and 3 (packed YUY2).
    // Throws std::runtime_error "Frame pool allocation limit reached", std::
    // logic_error "Unsupported format" (after the shape has been taken), and std::
    // invalid_argument "Frame size too large".
    MediaFramePtr acquire(uint32_t format, uint64_t width, uint64_t height);
    uint64_t framesInUse() const;
    uint64_t freeBuffers() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvel
