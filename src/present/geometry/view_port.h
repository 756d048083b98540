#pragma once

#include "present/geometry/basic_rectangle.h"

namespace quorvel {

// Where the part of a frame that a view port selects is drawn in a pane.
//
// `position` is the pane in surface pixels, `videoSize` the frame in pixels,
// `viewPort` the chosen part of the frame normalised to 0..1. `source` receives
// the visible part of the frame in frame pixels, `videoPosition` the rectangle of
// the pane that it covers.

// Keeps the aspect ratio: the frame is centred in the smallest canvas of the
// pane's shape that holds it, so showing the whole frame leaves letterbox or
// pillarbox bars; a zoomed view port that fits inside the frame along an axis is
// slid until it lies inside and gets no bar on that axis. An empty pane or frame
// shows the whole frame over the whole pane.
void fitViewPort(const BasicRectangle<int>& position, const BasicRectSize<int>& videoSize,
                 const BasicRectangle<double>& viewPort, BasicRectangle<int>& source,
                 BasicRectangle<int>& videoPosition);

// Stretches the view port's part of the frame over the whole pane.
void stretchViewPort(const BasicRectangle<int>& position, const BasicRectSize<int>& videoSize,
                     const BasicRectangle<double>& viewPort, BasicRectangle<int>& source,
                     BasicRectangle<int>& videoPosition);

}  // namespace quorvel
