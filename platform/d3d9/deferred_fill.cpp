#include "platform/d3d9/deferred_fill.h"

#include <algorithm>
#include <cstring>

namespace quorvel::d3d9 {

namespace {

// Rectangles a clear is kept in before it is simply done: drawing panes one by one
// cuts a clear into a few pieces each.
constexpr size_t kMaxPieces = 64;

bool empty(const Rect& rect) {
    return rect.left >= rect.right || rect.top >= rect.bottom;
}

Rect intersection(const Rect& a, const Rect& b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
            std::min(a.bottom, b.bottom)};
}

bool inside(const Rect& rect, const Rect& outer) {
    return rect.left >= outer.left && rect.top >= outer.top && rect.right <= outer.right &&
           rect.bottom <= outer.bottom;
}

// `rect` less `cut` as up to four pieces: the bands above and below, then the sides.
void subtract(const Rect& rect, const Rect& cut, std::vector<Rect>& out) {
    const Rect inside = intersection(rect, cut);
    if (empty(inside)) {
        out.push_back(rect);
        return;
    }
    const Rect pieces[4] = {{rect.left, rect.top, rect.right, inside.top},
                            {rect.left, inside.bottom, rect.right, rect.bottom},
                            {rect.left, inside.top, inside.left, inside.bottom},
                            {inside.right, inside.top, rect.right, inside.bottom}};
    for (const Rect& piece : pieces) {
        if (!empty(piece)) {
            out.push_back(piece);
        }
    }
}

}  // namespace

void fillRect(PixelStorage& storage, const Rect& rect, uint32_t colour) {
    if (empty(rect)) {
        return;
    }
    // One row of the colour, copied into every row of the rectangle.
    const size_t rowBytes = static_cast<size_t>(rect.right - rect.left) * 4;
    uint8_t* first =
        storage.row(static_cast<uint32_t>(rect.top)) + static_cast<size_t>(rect.left) * 4;
    for (size_t at = 0; at < rowBytes; at += 4) {
        std::memcpy(first + at, &colour, sizeof colour);
    }
    for (int32_t y = rect.top + 1; y < rect.bottom; ++y) {
        std::memcpy(storage.row(static_cast<uint32_t>(y)) + static_cast<size_t>(rect.left) * 4,
                    first, rowBytes);
    }
}

void deferFill(PixelStorage& storage, const Rect& rect, uint32_t colour) {
    // A clear still pending wholly beneath the new one need never be done.
    const bool hidden =
        storage.fill && std::all_of(storage.fill->rects.begin(), storage.fill->rects.end(),
                                    [&](const Rect& piece) { return inside(piece, rect); });
    if (hidden) {
        storage.fill.reset();
    }
    settleFill(storage);
    if (!empty(rect)) {
        storage.fill = PixelStorage::PendingFill{colour, {rect}};
    }
}

void settleFill(PixelStorage& storage) {
    if (!storage.fill) {
        return;
    }
    const PixelStorage::PendingFill fill = std::move(*storage.fill);
    storage.fill.reset();
    for (const Rect& rect : fill.rects) {
        fillRect(storage, rect, fill.colour);
    }
}

std::vector<Rect> takeFromFill(PixelStorage& storage, const Rect& covered) {
    std::vector<Rect> taken;
    if (!storage.fill) {
        return taken;
    }
    PixelStorage::PendingFill& fill = *storage.fill;
    std::vector<Rect> left;
    for (const Rect& rect : fill.rects) {
        subtract(rect, covered, left);
        const Rect inside = intersection(rect, covered);
        if (!empty(inside)) {
            taken.push_back(inside);
        }
    }
    fill.rects = std::move(left);
    if (fill.rects.empty()) {
        storage.fill.reset();
    } else if (fill.rects.size() > kMaxPieces) {
        settleFill(storage);
    }
    return taken;
}

}  // namespace quorvel::d3d9
