#pragma once

#include <memory>

#include "foundation/base/delegate.h"
#include "playback/render/held_render_elements.h"
#include "playback/render/render_state.h"

namespace quorvel {

class Renderer;

namespace renderstate {

// Receives the result of a step: the time of the frame shown (or the target when
// none is) and MediaPresent, NoMediaPresent or Error.
using StepDone = Delegate<void(const Time&, mediastat::MediaStatus)>;

// What one seek or single-frame step asks for.
struct StepRequest {
    // The frame time the step is to reach.
    Time target;
    dir::Direction stepDirection = dir::Forwards;
    // The direction in which the stream now delivers frames.
    dir::Direction streamDirection = dir::Forwards;
    // Only a frame on the step's side of the target counts; without one the step
    // reports NoMediaPresent.
    bool strict = false;
    // May be empty; the step completes all the same.
    StepDone done;
    // The picture on screen is this stream's, shown since its last reset: a step
    // that finds no frame may leave it standing. After a reset (a new start) it is
    // a left-over of what played before and stands for nothing.
    bool screenCounts = false;
};

// Serves one seek or single-frame step: holds back the frames that come before
// the target, presents exactly one result at once (a frame, the no-media status
// or an error) and reports it through `done`, exactly once, when the renderer has
// taken it. A result the renderer refuses is offered again until it is taken.
// Frames that come after the result are left in the decoder for the controller's
// next state; markers that come after it go to the renderer as in normal playback.
class StepState final : public RenderState {
public:
    enum class Phase {
        Waiting,     // no frame has reached the target yet
        Delivering,  // the result waits for the renderer to take it
        Complete,    // the result is shown and reported
    };

    // Throws std::invalid_argument "Step without a renderer" for an empty renderer.
    StepState(std::shared_ptr<Renderer> renderer, StepRequest request);

    bool isDefault() const override { return false; }
    bool tryRenderNextFrame(MediaFramePtr frame) override;
    void handleGap(const Time& from, const Time& to) override;
    void handleEndOfStream() override;
    void handleError(streamerror::StreamError error) override;
    // True once the result is reported and the renderer took everything after it.
    bool isComplete() const override;
    bool offerRefused() override;

    Phase phase() const { return phase_; }

private:
    struct Result {
        Time time;
        mediastat::MediaStatus status = mediastat::Idle;
    };

    bool offerWhileWaiting(MediaFramePtr frame);
    bool isShortOfTarget(const Time& time) const;
    bool gapHoldsTarget(const Time& from, const Time& to) const;
    void showAndReport(const RenderElement& element);
    void showHeldFrame();
    void report(const Result& result);
    void passOn(const RenderElement& element);

    std::shared_ptr<Renderer> renderer_;
    const StepRequest request_;
    Phase phase_ = Phase::Waiting;
    MediaFramePtr heldFrame_;
    Result result_;
    HeldRenderElements refused_;
};

const char* toText(StepState::Phase phase);

}  // namespace renderstate
}  // namespace quorvel
