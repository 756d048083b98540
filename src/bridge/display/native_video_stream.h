#pragma once

#include <memory>

#include "foundation/base/time.h"

namespace quorvel {

class NativeContext;
class VideoDisplay;
class VideoRenderer;

// The native half of one displayed stream: the video renderer that makes itself the
// display's frame source. Made on any thread before it is shared; the other calls
// run under the reactor lock, except setMaxRenderDelay. The destructor takes the
// reactor lock itself to release the renderer and the display.
class NativeVideoStream {
public:
    NativeVideoStream(std::shared_ptr<NativeContext> context,
                      std::shared_ptr<VideoDisplay> display);
    ~NativeVideoStream();
    NativeVideoStream(const NativeVideoStream&) = delete;
    NativeVideoStream& operator=(const NativeVideoStream&) = delete;

    // Clears the display's current frame, so a disconnected stream shows nothing.
    void resetRenderController();
    // No lock: the renderer keeps the value itself.
    void setMaxRenderDelay(Duration delay);
    const std::shared_ptr<VideoRenderer>& getVideoRenderer() const { return renderer_; }

private:
    const std::shared_ptr<NativeContext> context_;
    std::shared_ptr<VideoDisplay> display_;
    std::shared_ptr<VideoRenderer> renderer_;
};

}  // namespace quorvel
