#pragma once

namespace quorvel {

class MediaFrame;

// Takes a frame back when its last MediaFramePtr goes, on whichever thread let go
// of it; so implementations accept calls from any thread. Each frame reaches its
// deleter exactly once, and the frame must not be touched afterwards.
class FrameDeleter {
public:
    virtual ~FrameDeleter() = default;
    virtual void deleteFrame(MediaFrame* frame) = 0;
};

// For frames from MediaFrame::Builder::buildNew whose planes the frame does not own
// (caller memory, or a picture another frame still holds): frees the frame object
// only.
class GenericFrameDeleter final : public FrameDeleter {
public:
    // The one process-wide instance frames point at.
    static GenericFrameDeleter& instance();
    void deleteFrame(MediaFrame* frame) override;
};

// For frames from buildNew whose planes live in an FFmpeg frame: when the frame
// carries that AVFrame as custom data (hint AvFrame), frees it with av_frame_free,
// which drops the frame's references to FFmpeg's buffers; then frees the frame
// object. So a frame keeps its pictures alive after the decoder that made them is
// gone.
class FfmpegFrameDeleter final : public FrameDeleter {
public:
    static FfmpegFrameDeleter& instance();
    void deleteFrame(MediaFrame* frame) override;
};

// Frees nothing: for frames built with MediaFrame::Builder::build in storage, and
// over planes, that their owner gives back by itself.
class NullDeleter final : public FrameDeleter {
public:
    static NullDeleter& instance();
    void deleteFrame(MediaFrame* frame) override {}
};

}  // namespace quorvel
