#include "present/geometry/view_port.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvel {
namespace {

// Truncates toward zero; a value beyond int (a view port far outside the frame)
// saturates and NaN gives 0, so no input makes the conversion undefined.
int truncated(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    const double limited = std::clamp(value, static_cast<double>(std::numeric_limits<int>::min()),
                                      static_cast<double>(std::numeric_limits<int>::max()));
    return static_cast<int>(limited);
}

// One axis of the canvas: the view port's span [lo, hi) in canvas units, the
// video's margin and the canvas length.
struct Axis {
    double lo;
    double hi;
    double margin;
    double length;
};

// Slides the span towards the video without resizing it.
void slideIntoVideo(Axis& axis) {
    const double end = axis.length - axis.margin;
    if (axis.lo < axis.margin && axis.hi < end) {
        const double shift = std::min(axis.margin - axis.lo, end - axis.hi);
        axis.lo += shift;
        axis.hi += shift;
    } else if (axis.lo > axis.margin && axis.hi > end) {
        const double shift = std::min(axis.lo - axis.margin, axis.hi - end);
        axis.lo -= shift;
        axis.hi -= shift;
    }
}

// The pane's edges on one axis after the bars the span leaves on each side. The
// bars never reach past the pane, however far the view port lies outside the frame.
void placeOnAxis(const Axis& axis, int paneLength, int& first, int& last) {
    const double scale = paneLength / axis.length;
    const int paneFirst = first;
    const int paneLast = last;
    if (axis.lo < axis.margin) {
        first = paneFirst + truncated(std::min((axis.margin - axis.lo) * scale, 1.0 * paneLength));
    }
    if (axis.hi > axis.length - axis.margin) {
        last = paneLast - truncated(std::min((axis.hi - (axis.length - axis.margin)) * scale,
                                             1.0 * paneLength));
    }
}

}  // namespace

void fitViewPort(const BasicRectangle<int>& position, const BasicRectSize<int>& videoSize,
                 const BasicRectangle<double>& viewPort, BasicRectangle<int>& source,
                 BasicRectangle<int>& videoPosition) {
    const double pw = position.width();
    const double ph = position.height();
    const double w = videoSize.width;
    const double h = videoSize.height;
    videoPosition = position;
    if (pw <= 0 || ph <= 0 || w <= 0 || h <= 0) {
        source = {0, 0, std::max(videoSize.width, 0), std::max(videoSize.height, 0)};
        return;
    }
    Axis x{0, 0, 0, w};
    Axis y{0, 0, 0, h};
    if (w * ph <= h * pw) {
        x.length = h * pw / ph;
        x.margin = (x.length - w) / 2;
    } else {
        y.length = w * ph / pw;
        y.margin = (y.length - h) / 2;
    }
    x.lo = x.length * viewPort.left;
    x.hi = x.length * viewPort.right;
    y.lo = y.length * viewPort.top;
    y.hi = y.length * viewPort.bottom;
    slideIntoVideo(x);
    slideIntoVideo(y);

    source.left = truncated(std::max(0.0, x.lo - x.margin));
    source.top = truncated(std::max(0.0, y.lo - y.margin));
    source.right = truncated(std::min(x.hi - x.margin, w));
    source.bottom = truncated(std::min(y.hi - y.margin, h));
    placeOnAxis(x, position.width(), videoPosition.left, videoPosition.right);
    placeOnAxis(y, position.height(), videoPosition.top, videoPosition.bottom);
}

void stretchViewPort(const BasicRectangle<int>& position, const BasicRectSize<int>& videoSize,
                     const BasicRectangle<double>& viewPort, BasicRectangle<int>& source,
                     BasicRectangle<int>& videoPosition) {
    const double w = videoSize.width;
    const double h = videoSize.height;
    source.left = truncated(viewPort.left * w);
    source.top = truncated(viewPort.top * h);
    source.right = source.left + truncated((viewPort.right - viewPort.left) * w);
    source.bottom = source.top + truncated((viewPort.bottom - viewPort.top) * h);
    videoPosition = position;
}

}  // namespace quorvel
