/*
 * Checks the camera limits and projection of the PTZ renderer, and the parameter checks and frame
 * size of the panorama renderer. Most tests need no device, because the setters and the matrix and
 * size calculations work without one. Only the last test renders through a pane, to see where the
 * picture ends up. The table tests build a new renderer for each case where earlier state could
 * affect the result.
 */
#include <cmath>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "present/fisheye/d3d_fisheye_dewarper.h"
#include "present/fisheye/d3d_fisheye_panorama_renderer.h"
#include "present/fisheye/d3d_fisheye_ptz_renderer.h"
#include "present/fisheye/testing/fisheye_pane_rig.h"
#include "present/fisheye/testing/synthetic_fisheye.h"

namespace quorvel {
namespace {

// Each mount limits pan and tilt to what its camera can see.
TEST(D3dFisheyePtzRendererTest, ClampsPanAndTiltForEachMount) {
    struct Case {
        fisheye::FisheyeMountType mount;
        double mountAngle, pan, tilt, clampedPan, clampedTilt;
    };
    // A ceiling mount keeps tilt within 1 to 90 and passes a pan of 400 through. A wall mount
    // keeps pan within 90 either way and tilt from -89 up to 89 less the mount angle, so 80 at an
    // angle of 20 becomes 69.
    const Case cases[] = {
        {fisheye::Ceiling, 0, 0, 0, 0, 1},      {fisheye::Ceiling, 0, 0, -10, 0, 1},
        {fisheye::Ceiling, 0, 10, 120, 10, 90}, {fisheye::Ceiling, 0, 400, 45, 400, 45},
        {fisheye::Wall, 0, 120, 0, 90, 0},      {fisheye::Wall, 0, -120, 0, -90, 0},
        {fisheye::Wall, 20, 0, 80, 0, 69},      {fisheye::Wall, 20, 0, -95, 0, -89},
    };
    for (const Case& c : cases) {
        D3dFisheyePtzRenderer renderer(5);
        // The mount comes first because changing it resets pan and tilt.
        renderer.setMountType(c.mount);
        renderer.setMountAngle(c.mountAngle);
        renderer.setPanTilt(c.pan, c.tilt);
        EXPECT_EQ(renderer.getPan(), c.clampedPan) << c.mount << " " << c.pan << " " << c.tilt;
        EXPECT_EQ(renderer.getTilt(), c.clampedTilt) << c.mount << " " << c.pan << " " << c.tilt;
    }
}

// Pan 50 and tilt 60 are within the limits of both mounts, so the values seen after each change
// come from the reset and not from clamping.
TEST(D3dFisheyePtzRendererTest, MountChangeResetsTheView) {
    D3dFisheyePtzRenderer renderer(5);
    EXPECT_EQ(renderer.getTilt(), 30);
    renderer.setPanTilt(50, 60);
    renderer.setMountType(fisheye::Wall);
    EXPECT_EQ(renderer.getPan(), 0);
    EXPECT_EQ(renderer.getTilt(), 0);
    renderer.setPanTilt(50, 60);
    renderer.setMountType(fisheye::Ceiling);
    EXPECT_EQ(renderer.getPan(), 0);
    EXPECT_EQ(renderer.getTilt(), 30);
}

bool finite(const Matrix& matrix) {
    for (const auto& row : matrix.m) {
        for (const float value : row) {
            if (!std::isfinite(value)) {
                return false;
            }
        }
    }
    return true;
}

// A pane without a size has no aspect ratio, and a field of view of 0 or 180 no
// finite projection: the projection stays finite and follows the first real size.
TEST(D3dFisheyePtzRendererTest, ProjectionStaysFiniteWithoutPaneSizeOrFieldOfView) {
    D3dFisheyePtzRenderer renderer(5);
    renderer.setImageParams({1000, 1000}, {500, 500}, 300);
    struct Case {
        const char* what;
        double fieldOfView;
        BasicRectangle<int> position;
    };
    // The rectangles are left, top, right, bottom, so {10, 10, 200, 10} is 190 wide and 0 high.
    // The first two cases leave the projection as it was; the others have a pane size and depend
    // on the field of view being limited.
    const Case cases[] = {
        {"no pane yet", 45, {0, 0, 0, 0}},
        {"pane of no height", 45, {10, 10, 200, 10}},
        {"no field of view", 0, {0, 0, 320, 180}},
        {"half a turn", 180, {0, 0, 320, 180}},
        {"not a number", std::nan(""), {0, 0, 320, 180}},
    };
    for (const Case& c : cases) {
        renderer.update({1000, 1000}, c.position);
        renderer.setFieldOfView(c.fieldOfView);
        EXPECT_TRUE(finite(renderer.projection())) << c.what;
    }
    // After the extreme cases an ordinary angle must give the ordinary matrix, with nothing left
    // over from the NaN before it.
    renderer.setFieldOfView(45);
    renderer.update({1000, 1000}, {0, 0, 320, 180});
    const Matrix expected =
        makePerspectiveFovLH(static_cast<float>(45 * M_PI / 180), 320.0f / 180.0f, 0.5f, 1.0f);
    // These two elements carry the horizontal and vertical scale, so they cover both aspect ratio
    // and angle. The comparison allows for rounding, as the renderer converts degrees in float and
    // the test in double.
    EXPECT_FLOAT_EQ(renderer.projection().m[0][0], expected.m[0][0]);
    EXPECT_FLOAT_EQ(renderer.projection().m[1][1], expected.m[1][1]);
}

TEST(D3dFisheyePanoramaRendererTest, ChecksItsParams) {
    struct Case {
        bool wall;
        int a, b, c, d;
        bool accepted;
    };
    // Ceiling margins must leave something of the 90 degrees: 45 and 45 are refused, 44 and 45
    // pass with one degree left. Wall margins may use up all 180, so 90 and 90 pass but 91 and 0
    // do not. An angular width of 0 is accepted for a ceiling.
    const Case cases[] = {
        {false, 0, 360, 45, 45, false}, {false, 0, 360, 44, 45, true}, {false, 0, 400, 5, 5, false},
        {false, 0, 0, 5, 5, true},      {true, 10, 175, 0, 0, false},  {true, -1, 90, 0, 0, false},
        {true, 0, 180, 90, 90, true},   {true, 0, 180, 91, 0, false},
    };
    for (const Case& c : cases) {
        D3dFisheyePanoramaRenderer renderer(5, false);
        const auto apply = [&] {
            if (c.wall) {
                renderer.setWallParams(c.a, c.b, c.c, c.d);
            } else {
                renderer.setCeilingParams(c.a, c.b, c.c, c.d);
            }
        };
        const std::string what = std::to_string(c.a) + " " + std::to_string(c.b) + " " +
                                 std::to_string(c.c) + " " + std::to_string(c.d);
        if (c.accepted) {
            EXPECT_NO_THROW(apply()) << what;
        } else {
            EXPECT_THROW(apply(), std::invalid_argument) << what;
        }
    }
}

// The virtual frame follows the panorama's extent at 1024 pixels per radian, and
// keeps its aspect ratio in the pane.
TEST(D3dFisheyePanoramaRendererTest, FitsItsVirtualFrameIntoThePane) {
    D3dFisheyePanoramaRenderer single(5, false);
    single.setCeilingParams(0, 360, 5, 5);
    EXPECT_EQ(single.virtualFrameSize(), (BasicRectSize<int>{6433, 1429}));
    // Doubling works on the whole pixels of the single frame: 6433 / 2 drops the half to give
    // 3216, and 2 * 1429 gives 2858.
    D3dFisheyePanoramaRenderer doubled(5, true);
    doubled.setCeilingParams(0, 360, 5, 5);
    EXPECT_EQ(doubled.virtualFrameSize(), (BasicRectSize<int>{3216, 2858}));

    testing::SyntheticFisheye image(200, 60);
    testing::FisheyePaneRig rig(1600, 300, image.frame());
    D3dFisheyeDewarper dewarper(rig.pane());
    dewarper.setImageParams(image.params().size, image.params().center, image.params().focalLength,
                            fisheye::Equidistant);
    dewarper.setMode(fisheye::Panorama);
    // The renderer works out its video position in update, so a frame has to be rendered before
    // the position is read.
    rig.render();
    // The pane is 5.33 times as wide as high and the picture about 4.5 times. It therefore fills
    // the height of 300 and is 1352 wide, with 124 pixels free on either side.
    EXPECT_EQ(rig.pane()->getVideoPosition(), (BasicRectangle<int>{124, 0, 1476, 300}));
}

}  // namespace
}  // namespace quorvel
