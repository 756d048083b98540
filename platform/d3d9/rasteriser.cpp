/*
 * Draws triangles in software. The corners go through the matrix, are clipped before the divide by
 * w, and the remaining polygon is fanned into screen triangles. Those are filled by runs of
 * covered pixels when a texture maps without perspective, and pixel by pixel otherwise. The same
 * edge functions decide coverage and weigh the corners for interpolation, so their order and sign
 * matter to both paths.
 */
#include "platform/d3d9/rasteriser.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/d3d9/texture_sampling.h"

namespace quorvel::d3d9 {

namespace {

// Clipping keeps w above this, so the perspective divide stays finite.
constexpr double kMinW = 1e-6;
// A polygon clipped by three planes has at most six corners.
constexpr size_t kMaxClippedVertices = 9;

// A corner before the divide by w. Here positions and texture coordinates still vary linearly
// along an edge, so clipping can cut them with a plain lerp.
struct ClipVertex {
    double x, y, z, w, u, v;
};

struct ScreenVertex {
    double x, y;
    // Reciprocal w and the texture coordinates over w, interpolated linearly on screen.
    double invW, uOverW, vOverW;
};

using Polygon = std::array<ClipVertex, kMaxClippedVertices>;

// Multiplies a row vector by the matrix, so translation sits in row 3, where the input is 1, and
// in a product the left matrix acts first.
ClipVertex transform(const TexturedVertex& vertex, const Matrix& m) {
    const double in[4] = {vertex.x, vertex.y, vertex.z, 1.0};
    double out[4] = {};
    for (int column = 0; column < 4; ++column) {
        for (int row = 0; row < 4; ++row) {
            out[column] += in[row] * m.m[row][column];
        }
    }
    return {out[0], out[1], out[2], out[3], vertex.u, vertex.v};
}

ClipVertex lerp(const ClipVertex& a, const ClipVertex& b, double t) {
    return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t,
            a.w + (b.w - a.w) * t, a.u + (b.u - a.u) * t, a.v + (b.v - a.v) * t};
}

// Keeps the part of the polygon where distance(vertex) >= 0.
template <class Distance>
size_t clipAgainst(const Polygon& in, size_t count, Polygon& out, Distance distance) {
    size_t written = 0;
    for (size_t i = 0; i < count; ++i) {
        const ClipVertex& current = in[i];
        const ClipVertex& next = in[(i + 1) % count];
        const double dc = distance(current);
        const double dn = distance(next);
        if (dc >= 0) {
            out[written++] = current;
        }
        // The edge crosses the plane, so a new corner goes where the distance is zero: dc = 3 and
        // dn = -1 give t = 0.75. The signs differ, so the divisor is not zero. A corner exactly on
        // the plane may be written twice; the resulting triangle of no area is dropped in
        // fillTriangle.
        if ((dc >= 0) != (dn >= 0)) {
            out[written++] = lerp(current, next, dc / (dc - dn));
        }
    }
    return written;
}

// Cuts by w, then the near plane z >= 0, then the far plane z <= w. The sides are not cut here;
// fillTriangle limits pixels to the viewport instead. The passes swap buffers, and the third ends
// in scratch, hence the copy back.
size_t clip(Polygon& polygon, size_t count) {
    Polygon scratch;
    count = clipAgainst(polygon, count, scratch, [](const ClipVertex& v) { return v.w - kMinW; });
    count = clipAgainst(scratch, count, polygon, [](const ClipVertex& v) { return v.z; });
    count = clipAgainst(polygon, count, scratch, [](const ClipVertex& v) { return v.w - v.z; });
    polygon = scratch;
    return count;
}

// Maps x/w from -1..1 to the viewport's left and right, and y/w upside down, as screen rows grow
// downward. In a 640x480 viewport at the origin, x/w = 0 lands on 320 and y/w = 0.5 on 120.
ScreenVertex toScreen(const ClipVertex& v, const Viewport& viewport) {
    const double invW = 1.0 / v.w;
    return {viewport.x + (v.x * invW + 1.0) * 0.5 * viewport.width,
            viewport.y + (1.0 - v.y * invW) * 0.5 * viewport.height, invW, v.u * invW, v.v * invW};
}

// A line as a signed function: positive on the inside, zero on the line, growing with the distance
// from it. The topLeft flag settles who owns a pixel centre that lies exactly on the line.
struct Edge {
    double nx, ny, originX, originY;
    bool topLeft;

    double at(double px, double py) const { return nx * (px - originX) + ny * (py - originY); }
    bool covers(double value) const { return value > 0 || (value == 0 && topLeft); }
};

// The edge from a to b, its normal turned toward the inside of a triangle of
// positive area. Left edges have the inside to their right; top edges are
// horizontal with the inside below (y grows downward).
Edge makeEdge(const ScreenVertex& a, const ScreenVertex& b) {
    // The value at a point is the cross product of a-to-b and a-to-point. From (0, 0) to (4, 0)
    // the normal is (0, 4), so the point (1, 2) gives 8 and is inside, below a top edge.
    const double nx = -(b.y - a.y);
    const double ny = b.x - a.x;
    return {nx, ny, a.x, a.y, nx > 0 || (nx == 0 && ny > 0)};
}

struct Colour {
    double a, r, g, b;
};

Colour unpack(uint32_t argb) {
    return {static_cast<double>(argb >> 24), static_cast<double>((argb >> 16) & 0xff),
            static_cast<double>((argb >> 8) & 0xff), static_cast<double>(argb & 0xff)};
}

Colour mix(const Colour& p, const Colour& q, double t) {
    return {p.a + (q.a - p.a) * t, p.r + (q.r - p.r) * t, p.g + (q.g - p.g) * t,
            p.b + (q.b - p.b) * t};
}

// Reads the texture at u and v, where 0..1 spans its full width and height. Texel numbers may fall
// outside the texture, so they go to fetchTexel together with the sampler.
Colour sample(const PixelStorage& texture, const SamplerSettings& sampler, double u, double v,
              bool minifying) {
    const double x = u * texture.width;
    const double y = v * texture.height;
    const TextureFilter filter = minifying ? sampler.minFilter : sampler.magFilter;
    if (filter != TextureFilter::Linear && filter != TextureFilter::Anisotropic) {
        return unpack(fetchTexel(texture, sampler, static_cast<int32_t>(std::floor(x)),
                                 static_cast<int32_t>(std::floor(y))));
    }
    // Texel centres lie at half coordinates, so half a texel is taken off before finding the four
    // neighbours. With u = 0.5 on a texture 4 wide, x is 2, fx is 1 and ax is 0.5: texels 1 and 2
    // count equally.
    const double fx = std::floor(x - 0.5);
    const double fy = std::floor(y - 0.5);
    const double ax = x - 0.5 - fx;
    const double ay = y - 0.5 - fy;
    const auto ix = static_cast<int32_t>(fx);
    const auto iy = static_cast<int32_t>(fy);
    const Colour top = mix(unpack(fetchTexel(texture, sampler, ix, iy)),
                           unpack(fetchTexel(texture, sampler, ix + 1, iy)), ax);
    const Colour bottom = mix(unpack(fetchTexel(texture, sampler, ix, iy + 1)),
                              unpack(fetchTexel(texture, sampler, ix + 1, iy + 1)), ax);
    return mix(top, bottom, ay);
}

double blendFactor(Blend blend, double sourceAlpha) {
    switch (blend) {
        case Blend::Zero:
            return 0;
        case Blend::SrcAlpha:
            return sourceAlpha;
        case Blend::InvSrcAlpha:
            return 1 - sourceAlpha;
        // Blend::One and the values without a case of their own leave the colour unscaled.
        default:
            return 1;
    }
}

// Clamps before adding the half that rounds to nearest: 127.5 becomes 128, while 300 becomes 255
// and cannot spill into the neighbouring channel.
uint32_t channel(double value) {
    return static_cast<uint32_t>(std::clamp(value, 0.0, 255.0) + 0.5);
}

// Alpha is blended with the same two factors as the colours. With SrcAlpha and InvSrcAlpha, a
// source of alpha 51 weighs 0.2, so red 255 over red 0 gives 51.
uint32_t blend(const RasterSettings& settings, const Colour& source, uint32_t destArgb) {
    Colour out = source;
    // Opaque texels over the usual source-alpha blend replace what is there.
    const bool replaces = source.a == 255 && settings.sourceBlend == Blend::SrcAlpha &&
                          settings.destBlend == Blend::InvSrcAlpha;
    if (settings.alphaBlend && !replaces) {
        const Colour dest = unpack(destArgb);
        const double alpha = source.a / 255.0;
        const double fs = blendFactor(settings.sourceBlend, alpha);
        const double fd = blendFactor(settings.destBlend, alpha);
        out = {source.a * fs + dest.a * fd, source.r * fs + dest.r * fd,
               source.g * fs + dest.g * fd, source.b * fs + dest.b * fd};
    }
    return (channel(out.a) << 24) | (channel(out.r) << 16) | (channel(out.g) << 8) | channel(out.b);
}

// With y growing downward, a positive area means clockwise on screen. Other cull values drop
// nothing.
bool culled(Cull cull, double signedArea) {
    return (cull == Cull::CounterClockwise && signedArea < 0) ||
           (cull == Cull::Clockwise && signedArea > 0);
}

// Needs the corners in the order of the edges, edges[i] lying opposite v[i], and the positive area
// that belongs to them.
struct Interpolator {
    ScreenVertex v[3];
    double area;

    // Texture coordinates at a screen point, corrected for perspective.
    void at(const Edge (&edges)[3], double px, double py, double& u, double& v_) const {
        // An edge's value divided by the area is the weight of the corner opposite: 1 at that
        // corner, 0 along the edge. The three weights sum to 1.
        const double la = edges[0].at(px, py) / area;
        const double lb = edges[1].at(px, py) / area;
        const double lc = edges[2].at(px, py) / area;
        const double invW = la * v[0].invW + lb * v[1].invW + lc * v[2].invW;
        // u/w and 1/w are linear on screen while u is not, so the division comes after the
        // interpolation.
        u = (la * v[0].uOverW + lb * v[1].uOverW + lc * v[2].uOverW) / invW;
        v_ = (la * v[0].vOverW + lb * v[1].vOverW + lc * v[2].vOverW) / invW;
    }
};

bool linearFilter(TextureFilter filter) {
    return filter == TextureFilter::Linear || filter == TextureFilter::Anisotropic;
}

// The first x in [from, to) where the edge covers row `py`, or `to`. The edge value
// grows with x when its normal points right, and floating point keeps that order,
// so a bisection finds exactly the pixels the per-pixel test would.
int64_t firstCovered(const Edge& edge, double py, int64_t from, int64_t to) {
    while (from < to) {
        // If pixel 5 of 0..8 is the first covered, the middles tried are 4, 6 and 5. The tests use
        // pixel centres, as the per-pixel loop does.
        const int64_t middle = from + (to - from) / 2;
        if (edge.covers(edge.at(static_cast<double>(middle) + 0.5, py))) {
            to = middle;
        } else {
            from = middle + 1;
        }
    }
    return from;
}

// One past the last x in [from, to) where an edge whose normal points left covers
// row `py`, or `from`.
int64_t pastLastCovered(const Edge& edge, double py, int64_t from, int64_t to) {
    while (from < to) {
        const int64_t middle = from + (to - from) / 2;
        // The mirror image of firstCovered: a covered middle moves the start past it, so the
        // result can serve directly as an exclusive end.
        if (edge.covers(edge.at(static_cast<double>(middle) + 0.5, py))) {
            from = middle + 1;
        } else {
            to = middle;
        }
    }
    return from;
}

// The covered pixels of row `py` within [x0, x1): one run, the triangle being convex.
void coveredRun(const Edge (&edges)[3], double py, int64_t& x0, int64_t& x1) {
    for (const Edge& edge : edges) {
        // A normal pointing right bounds the run on its left, one pointing left on its right. Each
        // edge searches just what the ones before it left over.
        if (edge.nx > 0) {
            x0 = firstCovered(edge, py, x0, x1);
        } else if (edge.nx < 0) {
            // Along a horizontal edge the value does not change with x, so one pixel decides for
            // the whole row.
            x1 = pastLastCovered(edge, py, x0, x1);
        } else if (!edge.covers(edge.at(static_cast<double>(x0) + 0.5, py))) {
            x1 = x0;
        }
    }
}

// Rounds to the nearest fixed-point step, for negative values too, in the format TexelWalk takes.
int64_t toFixed(double texels) {
    return std::llround(std::ldexp(texels, TexelWalk::kFractionBits));
}

// Writes `count` colours from x0 on without checking bounds; the caller has already limited the
// run to the target.
void writeSpan(PixelStorage& target, const RasterSettings& settings, int64_t y, int64_t x0,
               const uint32_t* colours, int64_t count) {
    uint8_t* row = target.row(static_cast<uint32_t>(y)) + static_cast<size_t>(x0) * 4;
    const bool overBlend =
        settings.sourceBlend == Blend::SrcAlpha && settings.destBlend == Blend::InvSrcAlpha;
    for (int64_t i = 0; i < count; ++i) {
        uint32_t colour = colours[i];
        // Opaque texels over the usual source-alpha blend replace what is there.
        if (settings.alphaBlend && !(overBlend && (colour >> 24) == 0xff)) {
            colour = blend(settings, unpack(colour),
                           target.argb(static_cast<uint32_t>(x0 + i), static_cast<uint32_t>(y)));
        }
        std::memcpy(row + i * 4, &colour, sizeof colour);
    }
}

// A textured triangle with one w at every corner maps the texture affinely onto the
// screen: texture coordinates step by the same amount from pixel to pixel, and the
// filter is the same everywhere. Rows are walked as runs of covered pixels.
void fillAffine(PixelStorage& target, const RasterSettings& settings, const PixelStorage& texture,
                const SamplerSettings& sampler, const Edge (&edges)[3],
                const Interpolator& interpolator, double footprint, int64_t x0, int64_t y0,
                int64_t x1, int64_t y1) {
    // Also keeps the buffer size below from being computed from a negative width.
    if (x0 >= x1 || y0 >= y1) {
        return;
    }
    // The small tolerance lets a one-to-one picture count as magnified even if rounding puts its
    // footprint a hair above 1.
    const bool linear =
        linearFilter(footprint > 1.0 + 1e-9 ? sampler.minFilter : sampler.magFilter);
    const double width = texture.width;
    const double height = texture.height;
    const double centre = linear ? 0.5 : 0.0;
    double u = 0, v = 0, uNext = 0, vNext = 0;
    // The mapping is affine, so two neighbouring pixels give the step for the whole triangle, even
    // if they lie outside it.
    interpolator.at(edges, 0.5, 0.5, u, v);
    interpolator.at(edges, 1.5, 0.5, uNext, vNext);
    const int64_t stepX = toFixed((uNext - u) * width);
    const int64_t stepY = toFixed((vNext - v) * height);
    // Kept per thread, so its allocation is reused by later triangles.
    thread_local std::vector<uint32_t> colours;
    colours.resize(static_cast<size_t>(x1 - x0));
    for (int64_t y = y0; y < y1; ++y) {
        const double py = static_cast<double>(y) + 0.5;
        int64_t first = x0;
        int64_t end = x1;
        coveredRun(edges, py, first, end);
        if (first >= end) {
            continue;
        }
        // Each row starts afresh from the exact position, so the rounding of the step adds up
        // along one run but not from row to row.
        interpolator.at(edges, static_cast<double>(first) + 0.5, py, u, v);
        const TexelWalk walk{toFixed(u * width - centre), toFixed(v * height - centre), stepX,
                             stepY};
        const auto count = static_cast<int32_t>(end - first);
        sampleSpan(texture, sampler, linear, walk, colours.data(), count);
        writeSpan(target, settings, y, first, colours.data(), count);
    }
}

void fillTriangle(PixelStorage& target, const RasterSettings& settings, const PixelStorage* texture,
                  const SamplerSettings& sampler, ScreenVertex a, ScreenVertex b, ScreenVertex c) {
    // Twice the signed area; its sign is the winding. Culling must come before the swap below,
    // which turns a negative winding into a positive one and so loses that sign.
    double area = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
    if (area == 0 || culled(settings.cull, area)) {
        return;
    }
    if (area < 0) {
        // Swapping two corners reverses the winding, which turns the edge normals inward as
        // makeEdge expects.
        std::swap(b, c);
        area = -area;
    }
    // edges[0] is opposite a, edges[1] opposite b, edges[2] opposite c.
    const Edge edges[3] = {makeEdge(b, c), makeEdge(c, a), makeEdge(a, b)};
    const Interpolator interpolator{{a, b, c}, area};

    // The pixels to visit: the triangle's bounding box, cut to the viewport and the target. The
    // sums are taken in double, so x plus width cannot wrap around.
    const Viewport& vp = settings.viewport;
    const double clipLeft = std::max<double>(vp.x, 0);
    const double clipTop = std::max<double>(vp.y, 0);
    const double clipRight = std::min<double>(double(vp.x) + vp.width, target.width);
    const double clipBottom = std::min<double>(double(vp.y) + vp.height, target.height);
    const auto x0 = static_cast<int64_t>(std::max(clipLeft, std::floor(std::min({a.x, b.x, c.x}))));
    const auto y0 = static_cast<int64_t>(std::max(clipTop, std::floor(std::min({a.y, b.y, c.y}))));
    const auto x1 = static_cast<int64_t>(std::min(clipRight, std::ceil(std::max({a.x, b.x, c.x}))));
    const auto y1 =
        static_cast<int64_t>(std::min(clipBottom, std::ceil(std::max({a.y, b.y, c.y}))));

    // Without perspective (one w for all corners) the texel footprint of a pixel is the
    // same everywhere in the triangle.
    const bool affine = a.invW == b.invW && b.invW == c.invW;
    // The longer of the texture steps, in texels, for one pixel right and one pixel down. A
    // texture 256 wide shown over 128 pixels gives 2, which selects the minifying filter. Needs a
    // texture, so both callers check for one first.
    const auto footprintAt = [&](double px, double py) {
        double u = 0, v = 0, ux = 0, vx = 0, uy = 0, vy = 0;
        interpolator.at(edges, px, py, u, v);
        interpolator.at(edges, px + 1, py, ux, vx);
        interpolator.at(edges, px, py + 1, uy, vy);
        const double w = texture->width;
        const double h = texture->height;
        return std::max(std::hypot((ux - u) * w, (vx - v) * h),
                        std::hypot((uy - u) * w, (vy - v) * h));
    };
    if (texture != nullptr && affine) {
        fillAffine(target, settings, *texture, sampler, edges, interpolator, footprintAt(a.x, a.y),
                   x0, y0, x1, y1);
        return;
    }
    for (int64_t y = y0; y < y1; ++y) {
        const double py = static_cast<double>(y) + 0.5;
        for (int64_t x = x0; x < x1; ++x) {
            const double px = static_cast<double>(x) + 0.5;
            if (!edges[0].covers(edges[0].at(px, py)) || !edges[1].covers(edges[1].at(px, py)) ||
                !edges[2].covers(edges[2].at(px, py))) {
                continue;
            }
            Colour colour{255, 255, 255, 255};
            if (texture != nullptr) {
                double u = 0, v = 0;
                interpolator.at(edges, px, py, u, v);
                // Under perspective the footprint varies, so the filter is chosen afresh for this
                // pixel.
                const double here = footprintAt(px, py);
                colour = sample(*texture, sampler, u, v, here > 1.0 + 1e-9);
            }
            const auto tx = static_cast<uint32_t>(x);
            const auto ty = static_cast<uint32_t>(y);
            target.setArgb(tx, ty, blend(settings, colour, target.argb(tx, ty)));
        }
    }
}

}  // namespace

// Rows of the left matrix times columns of the right one. As vertices are row vectors, the left
// transform is applied first.
Matrix multiply(const Matrix& left, const Matrix& right) {
    Matrix out;
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 4; ++column) {
            float sum = 0;
            for (int k = 0; k < 4; ++k) {
                sum += left.m[row][k] * right.m[k][column];
            }
            out.m[row][column] = sum;
        }
    }
    return out;
}

void rasteriseTriangle(PixelStorage& target, const RasterSettings& settings,
                       const PixelStorage* texture, const SamplerSettings& sampler,
                       const TexturedVertex& a, const TexturedVertex& b, const TexturedVertex& c) {
    Polygon polygon;
    polygon[0] = transform(a, settings.transform);
    polygon[1] = transform(b, settings.transform);
    polygon[2] = transform(c, settings.transform);
    const size_t count = clip(polygon, 3);
    // Clipping left no polygon: the triangle lies outside at least one of the planes or barely
    // touches it.
    if (count < 3) {
        return;
    }
    const ScreenVertex first = toScreen(polygon[0], settings.viewport);
    // The clipped polygon is convex, so a fan from corner 0 covers it: five corners give 0-1-2,
    // 0-2-3 and 0-3-4. The fan keeps the winding, so culling judges the pieces alike, and the
    // top-left rule stops the shared diagonals from being blended twice.
    for (size_t i = 1; i + 1 < count; ++i) {
        fillTriangle(target, settings, texture, sampler, first,
                     toScreen(polygon[i], settings.viewport),
                     toScreen(polygon[i + 1], settings.viewport));
    }
}

}  // namespace quorvel::d3d9
