#pragma once

#include <memory>

#include "playback/render/held_render_elements.h"
#include "playback/render/render_state.h"

namespace quorvel {

class Renderer;

namespace renderstate {

// Normal playback: every frame and marker goes to the renderer's queue, which
// presents it when the render clock says it is due. A status entry the renderer
// refuses is held and offered again before anything that follows it, so the
// status the controller waits to hear back about is never lost.
class DefaultState final : public RenderState {
public:
    // `renderer` may be empty: frames are then dropped and markers ignored.
    explicit DefaultState(std::shared_ptr<Renderer> renderer);

    bool isDefault() const override { return true; }
    bool tryRenderNextFrame(MediaFramePtr frame) override;
    void handleGap(const Time& from, const Time& to) override;
    void handleEndOfStream() override;
    void handleError(streamerror::StreamError error) override;
    bool isComplete() const override { return false; }
    bool offerRefused() override;

private:
    void passOn(const RenderElement& element);

    std::shared_ptr<Renderer> renderer_;
    HeldRenderElements refused_;
};

}  // namespace renderstate
}  // namespace quorvel
