/*
 * Draws a strip without converting its texture first. The vertices are projected to the screen and
 * reduced to a rectangle with texture coordinates at its sides; the pixels it covers are then
 * mapped back through the texture to a window of whole pixels in the deferred YUV picture, which
 * is copied or scaled into the target. The checks on blending, geometry and filter come before the
 * target is touched. After that the order matters: the target's deferred copy is settled, the
 * covered part leaves its pending clear, and that part is filled again if the draw fails.
 */
#include "platform/d3d9/deferred_quad.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/d3d9/deferred_fill.h"
#include "platform/d3d9/deferred_yuv.h"
#include "platform/d3d9/stretch_copy.h"
#include "platform/d3d9/yuv_scaler.h"

namespace quorvel::d3d9 {

namespace {

// Corners that stray less than this from whole picture pixels (the drift of the
// float matrices) count as on them.
constexpr double kPixelTolerance = 1.0 / 512;

// x and y are in target pixels with y growing downwards; u and v are fractions of the texture's
// width and height.
struct Corner {
    double x, y, u, v;
};

// The corner on screen, or false when clipping would cut the strip.
bool project(const TexturedVertex& vertex, const RasterSettings& settings, double& w,
             Corner& corner) {
    // A row vector times the matrix, with 1 as the fourth component.
    const double in[4] = {vertex.x, vertex.y, vertex.z, 1.0};
    double out[4] = {};
    for (int column = 0; column < 4; ++column) {
        for (int row = 0; row < 4; ++row) {
            out[column] += in[row] * settings.transform.m[row][column];
        }
    }
    w = out[3];
    // Written as a negation so that a NaN w is refused too. Only depth is tested against the clip
    // volume, because the sides are cut later, when the covered pixels are clipped to the
    // viewport.
    if (!(w > 1e-6) || out[2] < 0 || out[2] > w) {
        return false;
    }
    const Viewport& vp = settings.viewport;
    // Maps -1..1 to the viewport and turns y over: with x 0 and width 800, an out[0] / w of -0.5
    // lands at 200, while an out[1] / w of 1 lands on the top edge.
    corner = {vp.x + (out[0] / w + 1.0) * 0.5 * vp.width,
              vp.y + (1.0 - out[1] / w) * 0.5 * vp.height, vertex.u, vertex.v};
    return true;
}

// Twice the triangle's area, positive when a, b, c run clockwise on screen, since y grows
// downwards: (0,0), (1,0), (0,1) gives 1.
double signedArea(const Corner& a, const Corner& b, const Corner& c) {
    return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

// A triangle without area covers no pixels and counts as not drawn, whatever the cull mode.
bool drawn(Cull cull, double area) {
    return area != 0 && !(cull == Cull::CounterClockwise && area < 0) &&
           !(cull == Cull::Clockwise && area > 0);
}

// Opaque texels replace the target under these blends.
bool replaces(const RasterSettings& settings) {
    return !settings.alphaBlend ||
           (settings.sourceBlend == Blend::SrcAlpha && settings.destBlend == Blend::InvSrcAlpha) ||
           (settings.sourceBlend == Blend::One && settings.destBlend == Blend::Zero);
}

bool linearFilter(TextureFilter filter) {
    return filter == TextureFilter::Linear || filter == TextureFilter::Anisotropic;
}

// The upright rectangle the corners span and its texture coordinates at its sides.
struct ScreenRect {
    double left, top, right, bottom;
    double uLeft, uRight, vTop, vBottom;
};

// Comparing doubles exactly works because the sides are taken from the corners themselves. Each
// corner must sit on a horizontal and a vertical side, and no two in the same place, so four
// accepted corners fill all four places. A slightly turned rectangle is refused.
bool uprightRect(const Corner (&c)[4], ScreenRect& rect) {
    rect.left = std::min({c[0].x, c[1].x, c[2].x, c[3].x});
    rect.right = std::max({c[0].x, c[1].x, c[2].x, c[3].x});
    rect.top = std::min({c[0].y, c[1].y, c[2].y, c[3].y});
    rect.bottom = std::max({c[0].y, c[1].y, c[2].y, c[3].y});
    bool seen[2][2] = {};
    bool have[4] = {};
    double coordinate[4] = {};  // u left, u right, v top, v bottom
    // The first corner on a side sets its texture coordinate and the second must match it, which
    // rules out a texture that is turned or skewed.
    const auto agree = [&](int side, double value) {
        if (have[side] && coordinate[side] != value) {
            return false;
        }
        have[side] = true;
        coordinate[side] = value;
        return true;
    };
    for (const Corner& corner : c) {
        const bool atLeft = corner.x == rect.left;
        const bool atTop = corner.y == rect.top;
        if ((!atLeft && corner.x != rect.right) || (!atTop && corner.y != rect.bottom) ||
            seen[atLeft][atTop] || !agree(atLeft ? 0 : 1, corner.u) ||
            !agree(atTop ? 2 : 3, corner.v)) {
            return false;
        }
        seen[atLeft][atTop] = true;
    }
    rect.uLeft = coordinate[0];
    rect.uRight = coordinate[1];
    rect.vTop = coordinate[2];
    rect.vBottom = coordinate[3];
    return rect.left < rect.right && rect.top < rect.bottom;
}

// A position in picture pixels, on a whole pixel within the tolerance.
bool wholePixel(double position, int32_t& out) {
    // 100.001 is taken as 100, being within 1/512 of it; 100.01 is refused.
    const double nearest = std::round(position);
    if (std::abs(position - nearest) > kPixelTolerance) {
        return false;
    }
    out = static_cast<int32_t>(nearest);
    return true;
}

}  // namespace

bool drawDeferredQuad(PixelStorage& target, const RasterSettings& settings,
                      const PixelStorage& texture, const SamplerSettings& sampler,
                      const TexturedVertex (&strip)[4]) {
    if (!texture.deferred || !replaces(settings)) {
        return false;
    }
    Corner corners[4];
    double w[4] = {};
    for (int i = 0; i < 4; ++i) {
        if (!project(strip[i], settings, w[i], corners[i])) {
            return false;
        }
    }
    // Equal w at all corners means the texture runs evenly across the screen, which the
    // straight-line mapping below relies on. The second triangle is measured as (2, 1, 3) so that
    // both have the same winding for the cull test.
    ScreenRect rect;
    // The strip's triangles are (0, 1, 2) and (2, 1, 3): 1 and 2 must be opposite
    // corners for the two to tile the rectangle.
    if (w[0] != w[1] || w[1] != w[2] || w[2] != w[3] || !uprightRect(corners, rect) ||
        corners[1].x == corners[2].x || corners[1].y == corners[2].y ||
        !drawn(settings.cull, signedArea(corners[0], corners[1], corners[2])) ||
        !drawn(settings.cull, signedArea(corners[2], corners[1], corners[3]))) {
        return false;
    }
    // Pixels whose centres lie inside, the left and top sides included, within the
    // viewport and the target.
    const Viewport& vp = settings.viewport;
    // Pixel i has its centre at i + 0.5 and is covered when from <= i + 0.5 < to. Sides at 10.5
    // and 20.5 give first 10 and end 20, so pixels 10 to 19.
    const auto clipped = [](double from, double to, double low, double high, int64_t& first,
                            int64_t& end) {
        first = static_cast<int64_t>(std::max(std::ceil(from - 0.5), low));
        end = static_cast<int64_t>(std::min(std::ceil(to - 0.5), high));
        return first < end;
    };
    int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    if (!clipped(rect.left, rect.right, std::max<double>(vp.x, 0),
                 std::min<double>(double(vp.x) + vp.width, target.width), x0, x1) ||
        !clipped(rect.top, rect.bottom, std::max<double>(vp.y, 0),
                 std::min<double>(double(vp.y) + vp.height, target.height), y0, y1)) {
        // No pixel is covered, so the draw is complete and the texture can stay deferred.
        return true;
    }
    // Texel coordinates at the covered pixels' outer edges.
    const double texelsAcross = (rect.uRight - rect.uLeft) * texture.width / (rect.right - rect.left);
    // Texels per target pixel: a texture 480 high shown whole over 240 pixels gives 2.
    const double texelsDown = (rect.vBottom - rect.vTop) * texture.height / (rect.bottom - rect.top);
    // A mirrored texture gives a negative step and is refused, as are a step of zero and NaN.
    if (!(texelsAcross > 0) || !(texelsDown > 0)) {
        return false;
    }
    const auto texelX = [&](double x) {
        return rect.uLeft * texture.width + (x - rect.left) * texelsAcross;
    };
    const auto texelY = [&](double y) {
        return rect.vTop * texture.height + (y - rect.top) * texelsDown;
    };
    // The same picture pixels in the YUV picture the texture holds at its own size.
    const PixelStorage::Deferred& deferred = *texture.deferred;
    // The picture's size need not be the texture's: with 1280 picture pixels for a texture 640
    // wide, across is 2 and texel 100 lies 200 pixels into the picture's rectangle.
    const double pictureWidth = deferred.rect.right - deferred.rect.left;
    const double pictureHeight = deferred.rect.bottom - deferred.rect.top;
    const double across = pictureWidth / texture.width;
    const double down = pictureHeight / texture.height;
    Rect window;
    if (!wholePixel(deferred.rect.left + texelX(static_cast<double>(x0)) * across, window.left) ||
        !wholePixel(deferred.rect.left + texelX(static_cast<double>(x1)) * across, window.right) ||
        !wholePixel(deferred.rect.top + texelY(static_cast<double>(y0)) * down, window.top) ||
        !wholePixel(deferred.rect.top + texelY(static_cast<double>(y1)) * down, window.bottom) ||
        window.left < deferred.rect.left || window.top < deferred.rect.top ||
        window.right > deferred.rect.right || window.bottom > deferred.rect.bottom ||
        window.left >= window.right || window.top >= window.bottom) {
        return false;
    }
    const Rect dest{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1),
                    static_cast<int32_t>(y1)};
    // Neither step scales, from picture to texture or from texture to screen, so the filter makes
    // no difference and is not checked.
    const bool oneToOne = pictureWidth == texture.width && pictureHeight == texture.height &&
                          window.right - window.left == dest.right - dest.left &&
                          window.bottom - window.top == dest.bottom - dest.top;
    // More than one texel per pixel on either axis means shrinking, which uses minFilter. The
    // small margin keeps rounding from turning a step of exactly 1 into a shrink.
    const double footprint = std::max(texelsAcross, texelsDown);
    if (!oneToOne &&
        !linearFilter(footprint > 1.0 + 1e-9 ? sampler.minFilter : sampler.magFilter)) {
        return false;
    }
    // Every pixel of `dest` is written opaque, so a clear pending beneath it need not be.
    settleCopy(target);
    // Read before takeFromFill, which may drop the pending clear together with its colour.
    const uint32_t clearColour = target.fill ? target.fill->colour : 0;
    const std::vector<Rect> uncleared = takeFromFill(target, dest);
    const bool drawnDirectly =
        oneToOne ? stretchCopy(*deferred.yuv, window, target, dest, deferred.filter) == win32::kOk
                 : scaleYuv(*deferred.yuv, window, target, dest);
    // The pending clear no longer covers these pieces, so they are filled now; otherwise they
    // would keep their old pixels when the caller draws the strip another way.
    if (!drawnDirectly) {
        for (const Rect& piece : uncleared) {
            fillRect(target, piece, clearColour);
        }
    }
    return drawnDirectly;
}

}  // namespace quorvel::d3d9
