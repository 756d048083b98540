#pragma once

#include <cstdint>
#include <vector>

#include "present/fisheye/lens_mapping.h"

namespace quorvel {

// The vertex layout of both fisheye renderers: position and one texture coordinate.
struct MeshVertex {
    float x = 0;
    float y = 0;
    float z = 0;
    float u = 0;
    float v = 0;
};
static_assert(sizeof(MeshVertex) == 20);

// A direction on the unit hemisphere around the lens: azimuth and elevation in
// radians, and the point itself (the lens axis is +z).
struct HemispherePoint {
    float azimuth = 0;
    float elevation = 0;
    float x = 0;
    float y = 0;
    float z = 0;
};

// `stacks` rings of `slices` points from the rim upwards, then the pole.
std::vector<HemispherePoint> hemispherePoints(int slices, int stacks);
// stacks - 1 triangle strips between neighbouring rings, each closed by its first
// pair, then one fan from the pole over the last ring.
std::vector<uint16_t> hemisphereIndices(int slices, int stacks);
std::vector<MeshVertex> hemisphereVertices(const std::vector<HemispherePoint>& points,
                                           const LensMapping& lens);

// What a panorama unrolls, in radians: the azimuth (or, on a wall, the bearing)
// range of its columns and the radial (or vertical) range of its rows.
struct PanoramaShape {
    bool wall = false;
    bool doubled = false;
    float azimuthStart = 0;
    float azimuthRange = 0;
    float radialStart = 0;
    float radialRange = 0;
};

struct PanoramaGrid {
    uint64_t columns = 0;
    uint64_t rows = 0;
};

// Cells of about `step` radians; never fewer than one column and one row (two rows,
// one per strip, for a double panorama), however small the ranges.
PanoramaGrid panoramaGrid(const PanoramaShape& shape, float step);
// (rows + 2) x (columns + 1) vertices over the unit square, rows top to bottom;
// the last row is written only by a double panorama, whose middle row comes twice.
std::vector<MeshVertex> panoramaVertices(const PanoramaShape& shape, const PanoramaGrid& grid,
                                         const LensMapping& lens);
// One triangle strip of 2 x (columns + 1) indices per row of cells.
std::vector<uint16_t> panoramaIndices(const PanoramaShape& shape, const PanoramaGrid& grid);

}  // namespace quorvel
