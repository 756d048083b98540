#include "playback/render/step_state.h"

#include <stdexcept>
#include <utility>

#include "foundation/log/logger.h"
#include "playback/render/renderer.h"

namespace quorvel::renderstate {
namespace {

const Logger kLog("rendercontroller");

}  // namespace

const char* toText(StepState::Phase phase) {
    switch (phase) {
        case StepState::Phase::Waiting:
            return "Waiting";
        case StepState::Phase::Delivering:
            return "Delivering";
        case StepState::Phase::Complete:
            return "Complete";
    }
    return "?";
}

StepState::StepState(std::shared_ptr<Renderer> renderer, StepRequest request)
    : renderer_(std::move(renderer)), request_(request) {
    if (!renderer_) {
        throw std::invalid_argument("Step without a renderer");
    }
}

bool StepState::tryRenderNextFrame(MediaFramePtr frame) {
    switch (phase_) {
        case Phase::Waiting:
            return offerWhileWaiting(std::move(frame));
        case Phase::Delivering:
            // The frame stays in the decoder behind the result it must not overtake.
            offerRefused();
            return false;
        case Phase::Complete:
            break;
    }
    return false;
}

bool StepState::offerWhileWaiting(MediaFramePtr frame) {
    const Time time = frame->getSampleInfo().time;
    if (isShortOfTarget(time)) {
        logf(kLog, log::Debug, "tryRenderNextFrame: waiting for %s, holding %s", request_.target,
             time);
        heldFrame_ = std::move(frame);
        return true;
    }
    logf(kLog, log::Debug, "tryRenderNextFrame: Reached target frame at %s", time);
    if (request_.stepDirection == request_.streamDirection || time == request_.target) {
        heldFrame_.reset();
        showAndReport(RenderElement::ofFrame(std::move(frame)));
        return true;
    }
    // Stepping against the stream: the frame passed the target, so the frame the step
    // is after is the one held before it. The passing frame stays in the decoder.
    if (heldFrame_) {
        showHeldFrame();
    } else if (request_.strict) {
        // Nothing lies on the step's side of the target in what this stream delivers,
        // and nothing can: a frame there would only come in the other direction. So
        // the strict step ends here, with no media until the frame that came.
        showAndReport(RenderElement::noMedia(time));
    } else {
        showAndReport(RenderElement::ofFrame(std::move(frame)));
    }
    return false;
}

void StepState::handleGap(const Time& from, const Time& to) {
    if (phase_ != Phase::Waiting) {
        passOn(RenderElement::noMedia(to));
        return;
    }
    if (!gapHoldsTarget(from, to)) {
        return;
    }
    if (request_.strict) {
        showAndReport(RenderElement::noMedia(to));
    } else if (request_.streamDirection != request_.stepDirection) {
        if (heldFrame_) {
            showHeldFrame();
        } else {
            showAndReport(RenderElement::noMedia(Time()));
        }
    }
    // Otherwise the step waits for the first frame after the gap.
}

void StepState::handleEndOfStream() {
    if (phase_ != Phase::Waiting) {
        passOn(RenderElement::noMedia(Time()));
        return;
    }
    if (request_.strict) {
        showAndReport(RenderElement::noMedia(Time()));
    } else if (heldFrame_) {
        showHeldFrame();
    } else if (const Time shown = request_.screenCounts ? renderer_->getCurrentTime() : Time();
               shown.isValid()) {
        // The frame on screen is the nearest there is; it stays.
        report(Result{shown, mediastat::MediaPresent});
    } else {
        showAndReport(RenderElement::noMedia(Time()));
    }
}

void StepState::handleError(streamerror::StreamError error) {
    if (phase_ != Phase::Waiting) {
        passOn(RenderElement::ofError(error));
        return;
    }
    showAndReport(RenderElement::ofError(error));
}

bool StepState::isComplete() const {
    return phase_ == Phase::Complete && refused_.empty();
}

bool StepState::offerRefused() {
    const std::size_t taken = refused_.offerHeld(*renderer_);
    if (phase_ == Phase::Delivering && taken > 0) {
        report(result_);
    }
    return refused_.empty();
}

bool StepState::isShortOfTarget(const Time& time) const {
    return request_.streamDirection == dir::Backwards ? time > request_.target
                                                      : time < request_.target;
}

bool StepState::gapHoldsTarget(const Time& from, const Time& to) const {
    const Time& target = request_.target;
    return from < to ? from <= target && target < to : to < target && target <= from;
}

void StepState::showHeldFrame() {
    showAndReport(RenderElement::ofFrame(std::exchange(heldFrame_, MediaFramePtr())));
}

void StepState::showAndReport(const RenderElement& element) {
    result_ = element.frame ? Result{element.frame->getSampleInfo().time, mediastat::MediaPresent}
                            : Result{request_.target, element.status};
    heldFrame_.reset();
    if (refused_.offer(*renderer_, element, true)) {
        report(result_);
        return;
    }
    phase_ = Phase::Delivering;
    logf(kLog, log::Debug, "Step result %s refused, state %s", element, toText(phase_));
}

void StepState::report(const Result& result) {
    phase_ = Phase::Complete;
    if (request_.done) {
        request_.done(result.time, result.status);
    }
}

void StepState::passOn(const RenderElement& element) {
    refused_.offer(*renderer_, element, false);
}

}  // namespace quorvel::renderstate
