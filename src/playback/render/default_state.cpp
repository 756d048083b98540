/*
 * Passes frames and markers to the renderer in arrival order. A marker that is refused waits in
 * the held queue, and a frame is offered only once that queue has drained, so each call tries the
 * held entries first.
 */
#include "playback/render/default_state.h"

#include <utility>

#include "playback/render/renderer.h"

namespace quorvel::renderstate {

DefaultState::DefaultState(std::shared_ptr<Renderer> renderer) : renderer_(std::move(renderer)) {}

bool DefaultState::tryRenderNextFrame(MediaFramePtr frame) {
    // A frame waits behind a refused status entry, so it is never shown before it.
    if (!renderer_ || !offerRefused()) {
        return false;
    }
    return renderer_->render(RenderElement::ofFrame(std::move(frame)), false);
}

void DefaultState::handleGap(const Time& from, const Time& to) {
    passOn(RenderElement::noMedia(to));
}

void DefaultState::handleEndOfStream() {
    // The default time means that no time is known at which media resumes.
    passOn(RenderElement::noMedia(Time()));
}

void DefaultState::handleError(streamerror::StreamError error) {
    passOn(RenderElement::ofError(error));
}

bool DefaultState::offerRefused() {
    if (renderer_) {
        refused_.offerHeld(*renderer_);
    }
    return refused_.empty();
}

void DefaultState::passOn(const RenderElement& element) {
    if (renderer_) {
        refused_.offer(*renderer_, element, false);
    }
}

}  // namespace quorvel::renderstate
