#pragma once

#include <mutex>
#include <set>

#include "present/video/render_frame_source.h"
#include "present/video/video_display.h"

namespace quorvel::testing {

// A display that accepts the frame formats it is given and pulls on demand, for
// the video renderer's tests. Any thread.
class RecordingDisplay final : public VideoDisplay {
public:
    explicit RecordingDisplay(std::set<uint32_t> formats = {1}) : formats_(std::move(formats)) {}

    // The source's getFrame(t), kept as the current frame when not empty; empty
    // without a source.
    MediaFramePtr pull(const Time& t);
    RenderFrameSource* source();

    bool canDisplay(const MediaFrame& frame) override { return formats_.count(frame.getFormat()); }
    void setFrameSource(RenderFrameSource* source) override;
    MediaFramePtr getCurrentFrame() override;
    void clearCurrentFrame() override;

private:
    const std::set<uint32_t> formats_;
    std::mutex mutex_;
    RenderFrameSource* source_ = nullptr;
    MediaFramePtr current_;
};

}  // namespace quorvel::testing
