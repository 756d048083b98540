/*
 * Keeps refused elements in a queue and offers them, oldest first, before anything newer.
 */
#include "playback/render/held_render_elements.h"

#include "foundation/log/logger.h"
#include "playback/render/renderer.h"

namespace quorvel {
namespace {

const Logger kLog("rendercontroller");

}  // namespace

bool HeldRenderElements::offer(Renderer& renderer, const RenderElement& element, bool immediate) {
    offerHeld(renderer);
    if (held_.empty() && renderer.render(element, immediate)) {
        return true;
    }
    // False means the element is now held here, so a caller that offered it again would have it
    // rendered twice.
    hold(element, immediate);
    return false;
}

std::size_t HeldRenderElements::offerHeld(Renderer& renderer) {
    std::size_t taken = 0;
    // An entry is removed only after it was taken, so a refused one stays at the front.
    while (!held_.empty() && renderer.render(held_.front().element, held_.front().immediate)) {
        held_.pop_front();
        ++taken;
    }
    return taken;
}

void HeldRenderElements::hold(const RenderElement& element, bool immediate) {
    if (held_.size() == kMaxHeld) {
        logf(kLog, log::Warning, "Renderer keeps refusing, dropping held %s",
             held_.front().element);
        held_.pop_front();
    }
    logf(kLog, log::Debug, "Renderer refused %s, holding it", element);
    held_.push_back(Entry{element, immediate});
}

}  // namespace quorvel
