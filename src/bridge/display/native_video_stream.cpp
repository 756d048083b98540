#include "bridge/display/native_video_stream.h"

#include <mutex>
#include <utility>

#include "bridge/context/native_context.h"
#include "foundation/reactor/reactor.h"
#include "present/video/video_display.h"
#include "present/video/video_renderer.h"

namespace quorvel {

NativeVideoStream::NativeVideoStream(std::shared_ptr<NativeContext> context,
                                     std::shared_ptr<VideoDisplay> display)
    : context_(std::move(context)),
      display_(std::move(display)),
      renderer_(std::make_shared<VideoRenderer>(context_->getReactor(), display_)) {}

NativeVideoStream::~NativeVideoStream() {
    const auto reactor = context_->getReactor();
    const std::lock_guard lock(*reactor);
    renderer_.reset();
    display_.reset();
}

void NativeVideoStream::resetRenderController() {
    display_->clearCurrentFrame();
}

void NativeVideoStream::setMaxRenderDelay(Duration delay) {
    renderer_->setMaxRenderDelay(delay);
}

}  // namespace quorvel
