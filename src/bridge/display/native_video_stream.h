#pragma once

#include <memory>

#include "foundation/base/time.h"

namespace quorvel {

class AudioRenderer;
class GenericStreamController;
class NativeContext;
class RenderController;
class VideoDisplay;
class VideoRenderer;

// The native half of one displayed stream: the video renderer that makes itself the
// display's frame source and, while connected, the render controllers that join a
// stream controller to it (and to an audio renderer when the context has sound).
// Made on any thread before it is shared; the other calls run under the reactor
// lock, except setMaxRenderDelay and setAudioEnabled. The destructor takes the
// reactor lock itself to release what it holds.
class NativeVideoStream {
public:
    NativeVideoStream(std::shared_ptr<NativeContext> context,
                      std::shared_ptr<VideoDisplay> display);
    ~NativeVideoStream();
    NativeVideoStream(const NativeVideoStream&) = delete;
    NativeVideoStream& operator=(const NativeVideoStream&) = delete;

    // Adds a video render controller (and an audio one when the context has sound,
    // enabled as `audioEnabled` says) to `controller` for media types 1 and 2.
    void initRenderController(GenericStreamController& controller, bool audioEnabled);
    // Releases the video render controller and clears the display's current frame,
    // so a disconnected stream shows nothing. The audio chain stays until the next
    // initRenderController.
    void resetRenderController();
    // Any thread: takes the reactor lock itself, since the render controller is
    // reactor-only.
    void setAudioEnabled(bool enabled);
    // Empty while disconnected.
    std::shared_ptr<RenderController> getVideoRenderController() const { return videoController_; }
    // No lock: the renderer keeps the value itself.
    void setMaxRenderDelay(Duration delay);
    const std::shared_ptr<VideoRenderer>& getVideoRenderer() const { return renderer_; }

private:
    const std::shared_ptr<NativeContext> context_;
    std::shared_ptr<VideoDisplay> display_;
    std::shared_ptr<VideoRenderer> renderer_;
    std::shared_ptr<RenderController> videoController_;
    std::shared_ptr<RenderController> audioController_;
    std::shared_ptr<AudioRenderer> audioRenderer_;
};

}  // namespace quorvel
