#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "decode/frames/media_frame.h"
#include "foundation/base/time.h"
#include "present/video/video_display.h"

namespace quorvel {

class FrameConverter;
class RenderFrameSource;

// The display of a host that draws video itself: the host polls for the newest due
// frame and has it converted into its own buffer in the pixel format it asks for
// (frame format numbers; 2 is packed 24-bit RGB). Frames that fall due between two
// polls are skipped by the renderer's choice of the newest ready one.
//
// Threads: any host thread polls without the reactor lock; clearCurrentFrame comes
// under it and setFrameSource from the video renderer. The display's mutex
// serialises them, and tryGetNewFrame holds it while it asks the source, so a
// renderer that detaches waits for that pull. Conversions run outside it, one at a
// time, as the converter is not thread-safe.
class UserDisplay final : public VideoDisplay {
public:
    struct FrameInfo {
        Time timestamp;
        uint64_t width = 0;
        uint64_t height = 0;
    };

    // Throws std::invalid_argument "No frame converter" for an empty converter.
    explicit UserDisplay(std::shared_ptr<FrameConverter> converter);

    // Only planar YUV 4:2:0 in three planes: hardware and packed frames are refused.
    bool canDisplay(const MediaFrame& frame) override;
    void setFrameSource(RenderFrameSource* source) override;
    MediaFramePtr getCurrentFrame() override;
    void clearCurrentFrame() override;

    // Pulls the frame due now; true when there is a new one, which becomes current.
    bool tryGetNewFrame();
    // Bytes the current frame takes in `pixelFormat`; 0 without one. Throws
    // std::invalid_argument "Unsupported frame format" from the converter.
    uint64_t getCurrentFrameSize(uint32_t pixelFormat);
    // Writes the current frame into `buffer` in `pixelFormat` and describes it in
    // `info`; false, touching neither, without a current frame. Converter errors
    // ("Buffer too small" among them) are thrown with `info` left as it was.
    bool getCurrentFrame(uint32_t pixelFormat, FrameInfo& info, void* buffer, uint64_t size);

private:
    const std::shared_ptr<FrameConverter> converter_;
    std::mutex converterMutex_;

    std::mutex mutex_;
    RenderFrameSource* source_ = nullptr;
    MediaFramePtr currentFrame_;
};

}  // namespace quorvel
