/*
 * Checks the Direct3D fisheye dewarper against the software one by comparing the luma of their
 * pictures of one synthetic image. Each view is drawn once through a pane, then computed twice in
 * software: with the same settings, which must match closely, and with mistaken ones, which must
 * differ clearly. The second comparison shows that the scene has enough detail for the first to
 * mean something. Live Direct3D objects are counted around each view to find leaked references.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/d3d9/direct3d_testing.h"
#include "present/fisheye/d3d_fisheye_dewarper.h"
#include "present/fisheye/software_fisheye_dewarper.h"
#include "present/fisheye/testing/fisheye_pane_rig.h"
#include "present/fisheye/testing/synthetic_fisheye.h"

namespace quorvel {
namespace {

constexpr int kImageSide = 1000;
// For an equidistant lens this puts the rim 300 x pi/2, about 471 pixels, from the centre, less
// than half the image side.
constexpr double kFocalLength = 300;

// Applied to both pictures, so levels outside 16 to 235 add no difference: 5 against 16 counts as
// 0.
double limited(double luma) {
    return std::clamp(luma, 16.0, 235.0);
}

// The mean luma difference between a drawn pane and a software dewarper's output of
// the same size.
double meanDifference(const std::vector<double>& drawn, const MediaFramePtr& output) {
    const MediaDataBuffer& luma = output->getBuffer(0);
    const auto w = static_cast<size_t>(output->getWidth());
    const auto h = static_cast<size_t>(output->getHeight());
    EXPECT_EQ(drawn.size(), w * h);
    double total = 0;
    // EXPECT_EQ does not stop the function, so the size is tested again here to keep the index
    // inside `drawn`. On a mismatch the total stays 0, but the test has already failed.
    for (size_t i = 0; i < h && drawn.size() == w * h; ++i) {
        for (size_t j = 0; j < w; ++j) {
            // The drawn pane is packed at w values per row, while rows of the software output lie
            // a stride apart.
            total += std::abs(limited(drawn[i * w + j]) - limited(luma.data[i * luma.stride + j]));
        }
    }
    return total / static_cast<double>(w * h);
}

// The settings go through FisheyeControl, so one function can steer either dewarper.
struct View {
    const char* what;
    BasicRectSize<int> pane;
    std::function<void(FisheyeControl&)> set;
    // A view a plausible mistake would show instead: the other mount, a mirrored
    // axis, the pan the other way round.
    std::function<void(FisheyeControl&)> mistaken;
};

MediaFramePtr softwareView(testing::SyntheticFisheye& image, const View& view,
                           const std::function<void(FisheyeControl&)>& set) {
    SoftwareFisheyeDewarper dewarper;
    const fisheye::ImageParams& params = image.params();
    dewarper.setImageParams(params.size, params.center, params.focalLength, params.projection);
    dewarper.setOutputSize(view.pane);
    set(dewarper);
    // The mode is known only once the settings have been applied. A double panorama asks for twice
    // the pane's width, 960 for a pane of 480, which replaces the width given by setOutputSize.
    const bool doubled = dewarper.getMode() == fisheye::DoublePanorama;
    dewarper.setOutputWidth(doubled ? 2 * view.pane.width : view.pane.width);
    return dewarper.transform(image.frame());
}

// The Direct3D renderers on the stand-in and the software dewarper show the same
// view of a synthetic scene, close enough that a mirrored axis, a wrong mount or a
// pan the wrong way round would stand out.
TEST(FisheyeViewsTest, DirectThreeDAndSoftwareDewarpersShowTheSameView) {
    const auto ptz = [](fisheye::FisheyeMountType mount, double angle, double pan, double tilt,
                        double fov) {
        // Captures by value, as the returned function runs after these parameters are gone.
        return [=](FisheyeControl& control) {
            control.setMountType(mount);
            control.setMountAngle(angle);
            control.setMode(fisheye::Ptz);
            control.setPanTilt(pan, tilt);
            control.setFieldOfView(fov);
        };
    };
    const auto panorama = [](fisheye::FisheyeMode mode, fisheye::FisheyeMountType mount,
                             int start) {
        // Only the ceiling ranges are set, so the wall view runs on the wall ranges each dewarper
        // starts with.
        return [=](FisheyeControl& control) {
            control.setMountType(mount);
            control.setCeilingPanoramaParams(start, 360, 5, 5);
            control.setMode(mode);
        };
    };
    // The mistaken settings stay close to the right ones: a start of 180 swaps the halves of the
    // double panorama, a changed sign mirrors the pan, and the last case changes only the mount.
    const View views[] = {
        {"ceiling panorama",
         {900, 200},
         panorama(fisheye::Panorama, fisheye::Ceiling, 0),
         panorama(fisheye::Panorama, fisheye::Ceiling, 90)},
        {"double panorama",
         {480, 426},
         panorama(fisheye::DoublePanorama, fisheye::Ceiling, 0),
         panorama(fisheye::DoublePanorama, fisheye::Ceiling, 180)},
        {"wall panorama",
         {900, 500},
         panorama(fisheye::Panorama, fisheye::Wall, 0),
         [](FisheyeControl& control) {
             control.setMountType(fisheye::Wall);
             // Looks from 30 degrees up to 70 down, so the middle of the window lies 20 degrees
             // below the lens axis.
             control.setWallPanoramaParams(0, 180, 60, 20);
             control.setMode(fisheye::Panorama);
         }},
        {"ceiling PTZ",
         {320, 180},
         ptz(fisheye::Ceiling, 0, -35, 55, 60),
         ptz(fisheye::Ceiling, 0, 35, 55, 60)},
        {"wall PTZ",
         {320, 180},
         ptz(fisheye::Wall, 15, 20, -10, 50),
         ptz(fisheye::Wall, 15, -20, -10, 50)},
        {"wall PTZ against a ceiling",
         {320, 180},
         ptz(fisheye::Wall, 0, 30, 20, 60),
         ptz(fisheye::Ceiling, 0, 30, 20, 60)},
    };
    testing::SyntheticFisheye image(kImageSide, kFocalLength);
    for (const View& view : views) {
        // Counted before the rig exists, so that everything made for this view must be gone again
        // at the end.
        const int64_t baseline = d3d9::testing::liveObjects();
        double drawnDifference = 0;
        double mistakeDifference = 0;
        {
            // The dewarper is built on the rig's pane, so it is declared second and destroyed
            // first.
            testing::FisheyePaneRig rig(view.pane.width, view.pane.height, image.frame());
            D3dFisheyeDewarper dewarper(rig.pane());
            const fisheye::ImageParams& params = image.params();
            dewarper.setImageParams(params.size, params.center, params.focalLength,
                                    params.projection);
            view.set(dewarper);
            // One drawing serves both comparisons, so they differ only in the software settings.
            const std::vector<double> drawn = rig.renderLuma();
            drawnDifference = meanDifference(drawn, softwareView(image, view, view.set));
            mistakeDifference = meanDifference(drawn, softwareView(image, view, view.mistaken));
        }
        EXPECT_LT(drawnDifference, 1.5) << view.what;
        EXPECT_GT(mistakeDifference, 4 * drawnDifference) << view.what;
        // A floor in luma levels is needed beside the ratio: with a drawn difference near 0,
        // almost any mistake would exceed four times it.
        EXPECT_GT(mistakeDifference, 8.0) << view.what;
        // Stands after the inner scope, once the dewarper and the rig have released their objects.
        EXPECT_EQ(d3d9::testing::liveObjects(), baseline) << view.what << ": a reference leaked";
    }
}

}  // namespace
}  // namespace quorvel
