/*
 * Logs each render call with its outcome, which a test steers by a standing refusal or a
 * countdown.
 */
#include "playback/render/testing/recording_renderer.h"

namespace quorvel::testing {

std::vector<RenderElement> RecordingRenderer::taken() const {
    std::vector<RenderElement> result;
    for (const Call& call : calls_) {
        if (call.taken) {
            result.push_back(call.element);
        }
    }
    return result;
}

void RecordingRenderer::unblock() {
    // Both refusals are lifted before the handler is told, so that an element it renders from
    // within unblockRender is taken.
    refusing_ = false;
    refuseCount_ = 0;
    if (handler_ != nullptr) {
        handler_->unblockRender();
    }
}

bool RecordingRenderer::render(const RenderElement& element, bool immediate) {
    bool take = !refusing_;
    // Calls turned down by the standing refusal do not use up the countdown.
    if (take && refuseCount_ > 0) {
        --refuseCount_;
        take = false;
    }
    calls_.push_back(Call{element, immediate, take});
    return take;
}

void RecordingRenderer::writeDiagnostics(JsonBuilder& builder) {
    builder.addField("calls", static_cast<uint64_t>(calls_.size()));
    builder.addField("refusing", refusing_ || refuseCount_ > 0);
    builder.addField("currentTime", currentTime_.toString());
}

}  // namespace quorvel::testing
