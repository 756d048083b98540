/*
 * Computes two kinds of textured mesh as plain vectors: a hemisphere of view directions and a flat
 * panorama grid. Each vertex gets its texture coordinates from a LensMapping, which places a
 * direction in the fisheye image. For the hemisphere, points and indices depend only on slices and
 * stacks, which must be the same for both, while the vertices also depend on the lens. For a
 * panorama, one PanoramaGrid must serve both the vertices and the indices, together with the same
 * shape.
 */
#include "present/fisheye/fisheye_mesh.h"

#include <algorithm>
#include <cmath>

namespace quorvel {

namespace {

constexpr float kHalfPi = 1.5707963f;
constexpr float kPi = 3.1415927f;

// Keeps only the low 16 bits, so a mesh may have at most 65536 vertices before its indices wrap.
uint16_t index16(uint64_t value) {
    return static_cast<uint16_t>(value);
}

// The texture coordinates of a panorama vertex at `azimuth` and `radial` of its row.
void panoramaTexture(const PanoramaShape& shape, const LensMapping& lens, float azimuth,
                     float radial, MeshVertex& vertex) {
    // On a ceiling, the radial value is already the elevation above the rim. The azimuth is turned
    // round: 30 degrees becomes 60, so columns run against the lens's azimuth.
    if (!shape.wall) {
        lens.textureCoordinates(kHalfPi - azimuth, radial, vertex.u, vertex.v);
        return;
    }
    // Rows on a wall count down from the top: with a start of 40 degrees and a range of 100,
    // elevation runs from 50 to -50. The bearing falls from pi as the azimuth grows.
    const float elevation = (kHalfPi - shape.radialStart) - radial;
    const float bearing = kPi - azimuth;
    float x = 0, y = 0, z = 0;
    // Bearing and elevation are relative to the wall, so the ray is converted to angles around the
    // lens axis before the lookup.
    wallRay(bearing, elevation, x, y, z);
    lens.textureCoordinates(rayAzimuth(x, y), rayElevation(x, y, z), vertex.u, vertex.v);
}

}  // namespace

std::vector<HemispherePoint> hemispherePoints(int slices, int stacks) {
    std::vector<HemispherePoint> points;
    points.reserve(static_cast<size_t>(slices) * static_cast<size_t>(stacks) + 1);
    for (int i = 0; i < stacks; ++i) {
        // The rings stop short of the pole, which is added once at the end: with 36 stacks the
        // last ring lies at 87.5 degrees.
        const float phi = static_cast<float>(i) * kHalfPi / static_cast<float>(stacks);
        for (int j = 0; j < slices; ++j) {
            const float theta = static_cast<float>(j) * 2.0f * kPi / static_cast<float>(slices);
            points.push_back({theta, phi, std::cos(theta) * std::cos(phi),
                              std::sin(theta) * std::cos(phi), std::sin(phi)});
        }
    }
    points.push_back({0.0f, kHalfPi, 0.0f, 0.0f, 1.0f});
    return points;
}

std::vector<uint16_t> hemisphereIndices(int slices, int stacks) {
    const auto n = static_cast<uint64_t>(slices);
    std::vector<uint16_t> indices;
    for (uint64_t r = 0; r + 1 < static_cast<uint64_t>(stacks); ++r) {
        for (uint64_t j = 0; j < n; ++j) {
            indices.push_back(index16(r * n + j));
            indices.push_back(index16((r + 1) * n + j));
        }
        // No vertex is stored for the full turn, so the first pair is repeated to close the ring.
        // For 72 slices a strip has 146 indices.
        indices.push_back(index16(r * n));
        indices.push_back(index16((r + 1) * n));
    }
    const uint64_t lastStack = (static_cast<uint64_t>(stacks) - 1) * n;
    // The pole is the last vertex, number 2592 for 72 by 36. The fan takes 74 indices: the pole,
    // 72 ring points and the first of them again.
    indices.push_back(index16(n * static_cast<uint64_t>(stacks)));
    for (uint64_t j = 0; j < n; ++j) {
        indices.push_back(index16(lastStack + j));
    }
    indices.push_back(index16(lastStack));
    return indices;
}

std::vector<MeshVertex> hemisphereVertices(const std::vector<HemispherePoint>& points,
                                           const LensMapping& lens) {
    std::vector<MeshVertex> vertices;
    vertices.reserve(points.size());
    // Keeps the order of the points, on which the indices rely.
    for (const HemispherePoint& point : points) {
        MeshVertex vertex{point.x, point.y, point.z, 0, 0};
        lens.textureCoordinates(point.azimuth, point.elevation, vertex.u, vertex.v);
        vertices.push_back(vertex);
    }
    return vertices;
}

PanoramaGrid panoramaGrid(const PanoramaShape& shape, float step) {
    PanoramaGrid grid;
    if (shape.doubled && !shape.wall) {
        // Each strip covers half the azimuth, while the rows of both are counted together: 360 by
        // 80 degrees at a step of 5 gives 36 columns and 32 rows.
        grid.columns = static_cast<uint64_t>((shape.azimuthRange * 0.5f) / step);
        grid.rows = static_cast<uint64_t>((2.0f * shape.radialRange) / step);
        // An odd count is raised so that both strips get equally many rows: 33 becomes 34.
        grid.rows += grid.rows % 2;
        grid.rows = std::max<uint64_t>(grid.rows, 2);
    } else {
        grid.columns = static_cast<uint64_t>(shape.azimuthRange / step);
        // The cast truncates, so a range below one step would give 0 rows, and the vertex code
        // divides by this count.
        grid.rows = std::max<uint64_t>(static_cast<uint64_t>(shape.radialRange / step), 1);
    }
    grid.columns = std::max<uint64_t>(grid.columns, 1);
    return grid;
}

std::vector<MeshVertex> panoramaVertices(const PanoramaShape& shape, const PanoramaGrid& grid,
                                         const LensMapping& lens) {
    const uint64_t columns = grid.columns;
    const uint64_t rows = grid.rows;
    const auto fc = static_cast<float>(columns);
    const auto fr = static_cast<float>(rows);
    std::vector<MeshVertex> vertices((rows + 2) * (columns + 1));
    // Vertices are stored in the order of the calls to row, so these must run from top to bottom.
    size_t next = 0;
    const auto row = [&](uint64_t i, float radial, uint64_t firstColumn, float columnSpan) {
        for (uint64_t j = 0; j <= columns; ++j) {
            MeshVertex& vertex = vertices[next++];
            vertex.x = static_cast<float>(j) / fc;
            vertex.y = static_cast<float>(i) / fr;
            vertex.z = 1.0f;
            // The second strip of a 36-column double panorama starts at column 36 of 72, half the
            // azimuth range further on.
            const float azimuth = shape.azimuthStart + static_cast<float>(firstColumn + j) *
                                                           shape.azimuthRange / columnSpan;
            panoramaTexture(shape, lens, azimuth, radial, vertex);
        }
    };
    if (shape.doubled && !shape.wall) {
        const uint64_t h = rows / 2;
        const auto fh = static_cast<float>(h);
        for (uint64_t i = 0; i <= h; ++i) {
            row(i, shape.radialStart + static_cast<float>(i) * shape.radialRange / fh, 0, 2 * fc);
        }
        // Row h is written again at the same height, because the lower strip starts there with
        // another azimuth and the radial start.
        for (uint64_t i = h; i <= rows; ++i) {
            row(i, shape.radialStart + static_cast<float>(i - h) * shape.radialRange / fh, columns,
                2 * fc);
        }
        return vertices;
    }
    for (uint64_t i = 0; i <= rows; ++i) {
        const float step = static_cast<float>(i) * shape.radialRange / fr;
        // A wall passes the bare offset, since panoramaTexture subtracts the radial start itself.
        row(i, shape.wall ? step : shape.radialStart + step, 0, fc);
    }
    return vertices;
}

std::vector<uint16_t> panoramaIndices(const PanoramaShape& shape, const PanoramaGrid& grid) {
    const uint64_t width = grid.columns + 1;
    std::vector<uint16_t> indices;
    indices.reserve(grid.rows * width * 2);
    const auto strip = [&](uint64_t firstVertexRow) {
        for (uint64_t j = 0; j < width; ++j) {
            const uint64_t k = firstVertexRow * width + j;
            indices.push_back(index16(k));
            indices.push_back(index16(k + width));
        }
    };
    if (shape.doubled && !shape.wall) {
        const uint64_t h = grid.rows / 2;
        for (uint64_t s = 0; s < h; ++s) {
            strip(s);
        }
        for (uint64_t s = h; s < grid.rows; ++s) {
            // Skips the gap between the two copies of the middle row. With 32 rows, strip 15 joins
            // vertex rows 15 and 16, and strip 16 joins 17 and 18.
            strip(s + 1);
        }
        return indices;
    }
    for (uint64_t s = 0; s < grid.rows; ++s) {
        strip(s);
    }
    return indices;
}

}  // namespace quorvel
