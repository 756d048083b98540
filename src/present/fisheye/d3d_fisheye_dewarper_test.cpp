/*
 * Compares what D3dFisheyeDewarper draws into a pane with what SoftwareFisheyeDewarper computes
 * from the same synthetic fisheye picture. Both implement FisheyeControl, so a test gives both the
 * same calls, renders the pane at the software view's size and takes the mean luma difference,
 * which must stay below kSameView. Other tests check that refused modes and parameters leave the
 * picture alone, and that views return after a device reset or a failed buffer creation.
 */
#include "present/fisheye/d3d_fisheye_dewarper.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "platform/d3d9/direct3d_testing.h"
#include "present/fisheye/software_fisheye_dewarper.h"
#include "present/fisheye/testing/fisheye_pane_rig.h"
#include "present/fisheye/testing/synthetic_fisheye.h"

namespace quorvel {
namespace {

constexpr int kSurfaceWidth = 900;
constexpr int kSurfaceHeight = 500;
// The mean luma difference within which two drawings show the same view; views that
// look elsewhere differ by 15 and more.
constexpr double kSameView = 3.0;

// Brings luma into the nominal video range of 16 to 235, so that values beyond it do not count as
// a difference: 5 and 16 compare as equal, and so do 235 and 250.
double limited(double luma) {
    return std::clamp(luma, 16.0, 235.0);
}

// Unequal lengths fail the test but do not end it; the loop then keeps to the shared part. `a`
// must not be empty, as its size is the divisor.
double meanDifference(const std::vector<double>& a, const std::vector<double>& b) {
    EXPECT_EQ(a.size(), b.size());
    double total = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        total += std::abs(limited(a[i]) - limited(b[i]));
    }
    return total / static_cast<double>(a.size());
}

std::vector<double> lumaOf(const MediaFramePtr& frame) {
    const MediaDataBuffer& plane = frame->getBuffer(0);
    std::vector<double> luma;
    for (uint64_t i = 0; i < frame->getHeight(); ++i) {
        for (uint64_t j = 0; j < frame->getWidth(); ++j) {
            // Indexing by stride keeps row padding out of the list, which ends up width x height
            // long in row order.
            luma.push_back(plane.data[i * plane.stride + j]);
        }
    }
    return luma;
}

// Member order matters: the rig is built from the image's frame and the dewarper from the rig's
// pane. Both dewarpers start with the same image parameters, without which their views could not
// be compared.
class D3dFisheyeDewarperTest : public ::testing::Test {
protected:
    D3dFisheyeDewarperTest()
        : image_(1000, 300), rig_(kSurfaceWidth, kSurfaceHeight, image_.frame()) {
        dewarper_.setImageParams(image_.params().size, image_.params().center,
                                 image_.params().focalLength, fisheye::Equidistant);
        software_.setImageParams(image_.params().size, image_.params().center,
                                 image_.params().focalLength, fisheye::Equidistant);
    }
    // A failure armed with failOn must not carry over into the next test.
    void TearDown() override { d3d9::testing::clearFailures(); }

    // Draws the pane at the size of the software dewarper's view `width` wide (PTZ:
    // `width` x 9 / 16) and compares the two.
    double differenceFromSoftware(int width) {
        // Width 320 gives a PTZ view of 320 x 180. In double panorama mode the output width is
        // doubled, so 480 asks for 960.
        software_.setOutputSize({width, width * 9 / 16});
        software_.setOutputWidth(software_.getMode() == fisheye::DoublePanorama ? 2 * width
                                                                                : width);
        const MediaFramePtr view = software_.transform(image_.frame());
        // The pane takes the size the software dewarper reports, so both luma lists have the same
        // length.
        const BasicRectSize<int> size = software_.getOutputSize();
        rig_.pane()->setRequestedPosition({0, 0, size.width, size.height});
        return meanDifference(rig_.renderLuma(size.width, size.height), lumaOf(view));
    }

    testing::SyntheticFisheye image_;
    testing::FisheyePaneRig rig_;
    D3dFisheyeDewarper dewarper_{rig_.pane()};
    SoftwareFisheyeDewarper software_;
};

TEST_F(D3dFisheyeDewarperTest, StartsPlainWithTheDefaultView) {
    // A second control on the same pane: building it neither installs a renderer nor changes the
    // pane, so the getters show the bare member defaults.
    D3dFisheyeDewarper fresh(rig_.pane());
    EXPECT_EQ(fresh.getMode(), fisheye::Plain);
    EXPECT_EQ(fresh.getMountType(), fisheye::Ceiling);
    EXPECT_EQ(fresh.getFieldOfView(), 45);
    EXPECT_EQ(fresh.getPan(), 0);
    EXPECT_EQ(fresh.getTilt(), 0);
    EXPECT_EQ(fresh.getImageParams(), fisheye::ImageParams{});
}

TEST_F(D3dFisheyeDewarperTest, RefusesProjectionsOtherThanEquidistant) {
    // The refused values differ from these in size, centre and focal length, so storing even one
    // of them before the check would show below.
    const fisheye::ImageParams before = dewarper_.getImageParams();
    try {
        dewarper_.setImageParams({10, 10}, {5, 5}, 3, fisheye::Stereographic);
        ADD_FAILURE() << "stereographic accepted";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Only equidistant projection is supported");
    }
    EXPECT_EQ(dewarper_.getImageParams(), before);
}

// The host steers the pane from plain through every view and back; each view is the
// software dewarper's, the PTZ view at tilt 1 while the control still answers tilt 0,
// and plain is the picture it was at first.
TEST_F(D3dFisheyeDewarperTest, SwitchesViewsAsTheHostSteers) {
    rig_.pane()->setRequestedPosition({0, 0, 480, 426});
    const std::vector<double> plain = rig_.renderLuma(480, 426);
    struct Step {
        const char* what;
        std::function<void(FisheyeControl&)> change;
        int width;
    };
    // The steps build on each other: a setting stays until a later step changes it. The double
    // panorama, for instance, still uses the 90, 270, 10, 20 set one step earlier.
    const Step steps[] = {
        {"panorama", [](FisheyeControl& c) { c.setMode(fisheye::Panorama); }, 900},
        {"panorama turned", [](FisheyeControl& c) { c.setCeilingPanoramaParams(90, 270, 10, 20); },
         900},
        {"double panorama", [](FisheyeControl& c) { c.setMode(fisheye::DoublePanorama); }, 480},
        {"wall panorama",
         [](FisheyeControl& c) {
             // The new panorama is first made with the ceiling set; the mount change then moves
             // the installed renderer to the wall defaults 0, 180, 40, 40.
             c.setMode(fisheye::Panorama);
             c.setMountType(fisheye::Wall);
         },
         900},
        {"PTZ on a wall",
         [](FisheyeControl& c) {
             // The mount is still Wall from the step before, so the new PTZ renderer has to take
             // it from the stored settings.
             c.setMode(fisheye::Ptz);
             c.setPanTilt(10, 5);
         },
         320},
        {"PTZ on the ceiling", [](FisheyeControl& c) { c.setMountType(fisheye::Ceiling); }, 320},
        {"PTZ aimed and zoomed",
         [](FisheyeControl& c) {
             c.setPanTilt(120, 40);
             c.setFieldOfView(70);
         },
         320},
        {"PTZ with new image parameters",
         [](FisheyeControl& c) {
             c.setImageParams({1000, 1000}, {500, 500}, 280, fisheye::Equidistant);
         },
         320},
        {"PTZ on a tilted wall",
         [](FisheyeControl& c) {
             c.setMountType(fisheye::Wall);
             c.setMountAngle(20);
             c.setPanTilt(-30, 10);
         },
         320},
    };
    for (const Step& step : steps) {
        // Both controls must get each change. If one missed a step, the later comparisons would
        // fail too, since the settings carry over.
        step.change(dewarper_);
        step.change(software_);
        EXPECT_LT(differenceFromSoftware(step.width), kSameView) << step.what;
    }
    dewarper_.setMode(fisheye::Plain);
    // The comparisons above moved and resized the pane, so the first position is restored. The
    // picture must then match exactly, without the kSameView tolerance.
    rig_.pane()->setRequestedPosition({0, 0, 480, 426});
    EXPECT_EQ(rig_.renderLuma(480, 426), plain) << "plain again";
}

TEST_F(D3dFisheyeDewarperTest, DefaultPtzViewLooksOneDegreeFromTheAxis) {
    dewarper_.setMode(fisheye::Ptz);
    EXPECT_EQ(dewarper_.getTilt(), 0);
    software_.setMode(fisheye::Ptz);
    // The software view is told tilt 1 outright, while the pane's control was left at 0 and still
    // reports 0. The two agree only if the PTZ renderer itself draws tilt 0 as 1.
    software_.setPanTilt(0, 1);
    EXPECT_LT(differenceFromSoftware(320), kSameView);
}

// A refused switch checks the new renderer before the pane lets go of the current
// one: the pane keeps drawing its view and the control keeps steering it.
TEST_F(D3dFisheyeDewarperTest, RefusedSwitchLeavesThePaneSteeredAsBefore) {
    dewarper_.setMode(fisheye::Ptz);
    software_.setMode(fisheye::Ptz);
    // Accepted for now, because in PTZ mode there is no panorama renderer to check the width of
    // 400. The setMode call below is the first to use it.
    dewarper_.setCeilingPanoramaParams(0, 400, 5, 5);
    EXPECT_THROW(dewarper_.setMode(fisheye::Panorama), std::invalid_argument);
    try {
        // 4 matches none of the handled modes and so reaches the default branch of setMode.
        dewarper_.setMode(static_cast<fisheye::FisheyeMode>(4));
        ADD_FAILURE() << "mode 4 accepted";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Fisheye mode not supported");
    }
    EXPECT_EQ(dewarper_.getMode(), fisheye::Ptz);
    // Steering after both refusals shows that the control still holds the PTZ renderer the pane
    // draws with, and not one left over from a failed switch.
    dewarper_.setPanTilt(200, 60);
    software_.setPanTilt(200, 60);
    EXPECT_LT(differenceFromSoftware(320), kSameView);
}

TEST_F(D3dFisheyeDewarperTest, StoredPanoramaParamsAreCheckedWhenUsed) {
    rig_.pane()->setRequestedPosition({0, 0, 480, 426});
    const std::vector<double> plain = rig_.renderLuma(480, 426);
    EXPECT_NO_THROW(dewarper_.setCeilingPanoramaParams(0, 400, 5, 5));
    EXPECT_THROW(dewarper_.setMode(fisheye::Panorama), std::invalid_argument);
    EXPECT_EQ(dewarper_.getMode(), fisheye::Plain);
    EXPECT_EQ(rig_.renderLuma(480, 426), plain) << "the pane keeps the plain renderer";
    // The bad width of 400 is still stored after the refusal and would make each later switch to a
    // panorama throw, so it is replaced first.
    dewarper_.setCeilingPanoramaParams(0, 360, 5, 5);
    dewarper_.setMode(fisheye::Panorama);
    // With a panorama installed the setter passes the values straight on, so the same kind of call
    // that succeeded in plain mode now throws at once.
    EXPECT_THROW(dewarper_.setCeilingPanoramaParams(0, 360, 45, 45), std::invalid_argument);
}

// The views come back after the device is made anew at the same pane size.
TEST_F(D3dFisheyeDewarperTest, ViewsSurviveADeviceReset) {
    const struct {
        fisheye::FisheyeMode mode;
        int width;
    } views[] = {{fisheye::Ptz, 320}, {fisheye::Panorama, 900}};
    for (const auto& view : views) {
        for (FisheyeControl* control :
             {static_cast<FisheyeControl*>(&dewarper_), static_cast<FisheyeControl*>(&software_)}) {
            control->setMode(view.mode);
            control->setPanTilt(-60, 45);
        }
        // Compared before the reset as well, so that a view which was wrong from the start is not
        // blamed on the reset.
        EXPECT_LT(differenceFromSoftware(view.width), kSameView) << view.mode;
        rig_.surface().reset();
        EXPECT_LT(differenceFromSoftware(view.width), kSameView) << view.mode << " after the reset";
    }
}

// A fisheye renderer that fails to make its buffers is logged and tries again at
// the next surface frame; the other panes of the surface are drawn all the same.
TEST_F(D3dFisheyeDewarperTest, FailedRendererNeverStopsTheOtherPanes) {
    testing::SteadyFrameSource plainSource(image_.frame());
    const auto plainPane = rig_.surface().createPane();
    plainPane->setFrameSource(&plainSource);
    struct Case {
        const char* what;
        fisheye::FisheyeMode mode;
        // Brings the failing buffer creation into the next surface frame.
        std::function<void()> provoke;
    };
    const Case cases[] = {
        {"PTZ buffers made with a new device", fisheye::Ptz, [&] { rig_.surface().reset(); }},
        {"panorama mesh rebuilt", fisheye::Panorama,
         [&] {
             dewarper_.setImageParams({1000, 1000}, {500, 500}, 290, fisheye::Equidistant);
         }},
    };
    // Cuts a 300 x 300 block out of a luma list of the whole surface, starting at column x0 of the
    // top row. Rows are kSurfaceWidth long: with x0 = 450, the first pixel of row 2 is at 2 x 900
    // + 450 = 2250.
    const auto region = [](const std::vector<double>& luma, int x0) {
        std::vector<double> part;
        for (int y = 0; y < 300; ++y) {
            for (int x = x0; x < x0 + 300; ++x) {
                part.push_back(luma[static_cast<size_t>(y) * kSurfaceWidth + x]);
            }
        }
        return part;
    };
    const auto mean = [](const std::vector<double>& values) {
        double total = 0;
        for (const double value : values) {
            total += value;
        }
        return total / static_cast<double>(values.size());
    };
    // Neither 450 nor 500, so the first case places the plain pane at 500 and the second at 450.
    // Both places lie to the right of the fisheye pane's 300 columns and end within the 900 of the
    // surface.
    int left = 0;
    for (const Case& c : cases) {
        dewarper_.setMode(c.mode);
        rig_.pane()->setRequestedPosition({0, 0, 300, 300});
        // Taken before the failure is provoked, as the picture the pane has to return to.
        const std::vector<double> fisheyeView = region(rig_.renderLuma(), 0);
        c.provoke();
        // Armed after provoke(), so that it meets the buffers made while drawing the next surface
        // frame and nothing created by provoke() itself.
        d3d9::testing::failOn(d3d9::testing::Call::CreateVertexBuffer, d3d9::kOutOfVideoMemory);
        // Moved, so that only a frame drawn after the failure shows it here.
        left = left == 500 ? 450 : 500;
        plainPane->setRequestedPosition({left, 0, left + 300, 300});
        // The order of the two renders counts: this one runs into the failure, and the next one
        // gives the fisheye renderer its new try.
        EXPECT_GT(mean(region(rig_.renderLuma(), left)), 60) << c.what << ": plain pane drawn";
        EXPECT_LT(meanDifference(region(rig_.renderLuma(), 0), fisheyeView), kSameView)
            << c.what << ": the fisheye pane is back";
    }
    // The source is local to this test while the surface belongs to the rig, so the pane lets go
    // of the source before it is destroyed.
    plainPane->setFrameSource(nullptr);
    rig_.surface().removePane(plainPane);
}

}  // namespace
}  // namespace quorvel
