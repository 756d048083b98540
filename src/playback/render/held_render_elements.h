#pragma once

#include <cstddef>
#include <deque>

#include "playback/render/render_element.h"

namespace quorvel {

class Renderer;

// The status entries and step results that a renderer refused, kept in their
// order to be offered again once it unblocks. A frame is never held here: a
// refused frame stays in the decoder. While anything is held, a new element goes
// behind it, so markers keep their place relative to each other and to frames.
class HeldRenderElements {
public:
    // Entries held while a renderer keeps refusing; beyond it the oldest goes.
    static constexpr std::size_t kMaxHeld = 16;

    // Offers `element` after the held ones; holds it when the renderer refuses it
    // or still refuses one before it. True when the renderer took it.
    bool offer(Renderer& renderer, const RenderElement& element, bool immediate);
    // Offers the held entries, oldest first, until the renderer refuses one.
    // Returns how many it took.
    std::size_t offerHeld(Renderer& renderer);
    bool empty() const { return held_.empty(); }

private:
    struct Entry {
        RenderElement element;
        bool immediate = false;
    };

    void hold(const RenderElement& element, bool immediate);

    std::deque<Entry> held_;
};

}  // namespace quorvel
