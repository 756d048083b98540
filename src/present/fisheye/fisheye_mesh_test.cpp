#include "present/fisheye/fisheye_mesh.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

constexpr double kPi = 3.14159265358979323846;

double radians(double degrees) {
    return degrees * kPi / 180.0;
}

fisheye::ImageParams image1920() {
    return {{1920, 1920}, {960, 960}, 600, fisheye::Equidistant};
}

// Where an equidistant lens images the ray at azimuth `alpha` and elevation `rho`,
// normalised to the image: the rim of the circle lies f x pi/2 from the centre.
void expectImagedAt(const MeshVertex& vertex, const fisheye::ImageParams& image, double alpha,
                    double rho, const std::string& what) {
    const double r = image.focalLength * (kPi / 2 - rho);
    const double u = (image.center.x + r * std::cos(alpha)) / image.size.width;
    const double v = (image.center.y - r * std::sin(alpha)) / image.size.height;
    EXPECT_NEAR(vertex.u, u, 2e-5) << what;
    EXPECT_NEAR(vertex.v, v, 2e-5) << what;
}

// Every point of the 5 degree hemisphere lies on the unit sphere and carries the
// texture coordinates where the lens images its direction; the pole is the centre.
TEST(FisheyeMeshTest, HemisphereVerticesLieWhereTheLensImagesThem) {
    const std::vector<HemispherePoint> points = hemispherePoints(72, 36);
    ASSERT_EQ(points.size(), 2593u);
    EXPECT_EQ(hemisphereIndices(72, 36).size(), 5184u);
    const fisheye::ImageParams image = image1920();
    const std::vector<MeshVertex> vertices = hemisphereVertices(points, LensMapping::of(image));
    for (size_t n = 0; n + 1 < points.size(); ++n) {
        const double theta = radians(static_cast<double>(n % 72) * 5.0);
        const double phi = radians(static_cast<double>(n / 72) * 2.5);
        const MeshVertex& vertex = vertices[n];
        const std::string what = "vertex " + std::to_string(n);
        EXPECT_NEAR(vertex.x, std::cos(theta) * std::cos(phi), 1e-5) << what;
        EXPECT_NEAR(vertex.y, std::sin(theta) * std::cos(phi), 1e-5) << what;
        EXPECT_NEAR(vertex.z, std::sin(phi), 1e-5) << what;
        expectImagedAt(vertex, image, theta, phi, what);
    }
    EXPECT_NEAR(vertices.back().u, 0.5, 1e-6);
    EXPECT_NEAR(vertices.back().v, 0.5, 1e-6);
    EXPECT_NEAR(vertices[0].u, 0.5 + 942.48 / 1920, 1e-5) << "the rim at azimuth 0";
    EXPECT_NEAR(vertices[0].v, 0.5, 1e-6);
}

// The strips join neighbouring rings in order and close on their first pair; the
// fan turns once around the pole.
TEST(FisheyeMeshTest, HemisphereIndicesCloseEveryRing) {
    const std::vector<uint16_t> indices = hemisphereIndices(72, 36);
    const size_t strip = 2 * 73;
    for (size_t r = 0; r < 35; ++r) {
        EXPECT_EQ(indices[r * strip], r * 72);
        EXPECT_EQ(indices[r * strip + 1], (r + 1) * 72);
        EXPECT_EQ(indices[r * strip + 144], r * 72) << "strip " << r << " closes";
        EXPECT_EQ(indices[r * strip + 145], (r + 1) * 72);
    }
    const size_t fan = 35 * strip;
    EXPECT_EQ(indices[fan], 2592) << "the pole";
    EXPECT_EQ(indices[fan + 1], 35 * 72);
    EXPECT_EQ(indices.back(), 35 * 72);
}

PanoramaShape ceilingShape(int start, int width, int fromEdge, int fromCenter, bool doubled) {
    return {false,
            doubled,
            static_cast<float>(radians(start)),
            static_cast<float>(radians(width)),
            static_cast<float>(radians(fromEdge)),
            static_cast<float>(radians(90 - fromEdge - fromCenter))};
}

PanoramaShape wallShape(int start, int width, int fromTop, int fromBottom) {
    return {true,
            false,
            static_cast<float>(radians(start)),
            static_cast<float>(radians(width)),
            static_cast<float>(radians(fromTop)),
            static_cast<float>(radians(180 - fromTop - fromBottom))};
}

// Grids of 5 degree cells, and at least one cell however small the ranges: a radial
// range under one step once made a grid of no rows, and every vertex a division by
// zero.
TEST(FisheyeMeshTest, PanoramaGridHasFiveDegreeCellsAndNeverNone) {
    const auto step = static_cast<float>(radians(5));
    struct Case {
        const char* what;
        PanoramaShape shape;
        uint64_t columns, rows;
    };
    const Case cases[] = {
        {"ceiling", ceilingShape(0, 360, 5, 5, false), 72, 16},
        {"double", ceilingShape(0, 360, 5, 5, true), 36, 32},
        {"wall", wallShape(0, 180, 40, 40), 36, 20},
        {"quarter wall", wallShape(0, 90, 0, 0), 18, 36},
        {"one degree ring", ceilingShape(0, 360, 44, 45, false), 72, 1},
        {"one degree double", ceilingShape(0, 360, 44, 45, true), 36, 2},
        {"three degree arc", ceilingShape(0, 3, 5, 5, false), 1, 16},
        {"empty arc", ceilingShape(0, 0, 5, 5, false), 1, 16},
    };
    const fisheye::ImageParams image = image1920();
    for (const Case& c : cases) {
        const PanoramaGrid grid = panoramaGrid(c.shape, step);
        EXPECT_EQ(grid.columns, c.columns) << c.what;
        EXPECT_EQ(grid.rows, c.rows) << c.what;
        const std::vector<MeshVertex> vertices =
            panoramaVertices(c.shape, grid, LensMapping::of(image));
        const std::vector<uint16_t> indices = panoramaIndices(c.shape, grid);
        EXPECT_EQ(indices.size(), grid.rows * (grid.columns + 1) * 2) << c.what;
        for (const uint16_t index : indices) {
            ASSERT_LT(index, vertices.size()) << c.what;
            ASSERT_TRUE(std::isfinite(vertices[index].u) && std::isfinite(vertices[index].v))
                << c.what << " vertex " << index;
        }
    }
}

// Each grid vertex sits at its column and row of the unit square and carries the
// image point of the direction it stands for, computed here from the layouts.
TEST(FisheyeMeshTest, PanoramaVerticesLieWhereTheLensImagesThem) {
    const auto step = static_cast<float>(radians(5));
    const fisheye::ImageParams image = image1920();
    const LensMapping lens = LensMapping::of(image);
    {
        const PanoramaShape shape = ceilingShape(30, 300, 10, 20, false);
        const PanoramaGrid grid = panoramaGrid(shape, step);
        const std::vector<MeshVertex> vertices = panoramaVertices(shape, grid, lens);
        for (uint64_t i = 0; i <= grid.rows; ++i) {
            for (uint64_t j = 0; j <= grid.columns; ++j) {
                const MeshVertex& vertex = vertices[i * (grid.columns + 1) + j];
                const double alpha = radians(90 - (30 + j * 300.0 / grid.columns));
                const double rho = radians(10 + i * 60.0 / grid.rows);
                expectImagedAt(vertex, image, alpha, rho, "ceiling " + std::to_string(i));
                EXPECT_FLOAT_EQ(vertex.x, static_cast<float>(j) / grid.columns);
                EXPECT_FLOAT_EQ(vertex.y, static_cast<float>(i) / grid.rows);
            }
        }
    }
    {
        const PanoramaShape shape = ceilingShape(0, 360, 5, 5, true);
        const PanoramaGrid grid = panoramaGrid(shape, step);
        const std::vector<MeshVertex> vertices = panoramaVertices(shape, grid, lens);
        const uint64_t h = grid.rows / 2;
        // The second strip starts where the first one ends, half a turn on.
        const MeshVertex& secondStripTop = vertices[(h + 1) * (grid.columns + 1)];
        expectImagedAt(secondStripTop, image, radians(90 - 180), radians(5), "second strip");
        EXPECT_FLOAT_EQ(secondStripTop.y, 0.5f);
    }
    {
        const PanoramaShape shape = wallShape(0, 180, 40, 40);
        const PanoramaGrid grid = panoramaGrid(shape, step);
        const std::vector<MeshVertex> vertices = panoramaVertices(shape, grid, lens);
        // The middle of the wall panorama looks along the lens axis: the image centre.
        const MeshVertex& middle =
            vertices[(grid.rows / 2) * (grid.columns + 1) + grid.columns / 2];
        EXPECT_NEAR(middle.u, 0.5, 1e-5);
        EXPECT_NEAR(middle.v, 0.5, 1e-5);
        // The top row's left end looks 50 degrees up at the bearing pi: on the circle's
        // left, above the centre.
        expectImagedAt(vertices[0], image, kPi - std::atan(std::tan(radians(50))), 0,
                       "wall top left");
    }
}

}  // namespace
}  // namespace quorvel
