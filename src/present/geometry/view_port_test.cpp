/*
 * Checks where fitViewPort and stretchViewPort place a frame, with a table of cases run by one
 * parameterised test for each function. A Placement carries both the inputs and the two rectangles
 * expected back, so a new case is just another row. A separate test feeds an extreme view port
 * whose edges have to be limited before they are converted to int.
 */
#include "present/geometry/view_port.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace quorvel {

// Stays outside the unnamed namespace: gtest finds it by argument-dependent lookup in quorvel,
// which does not reach into a nested unnamed namespace.
template <typename T>
std::ostream& operator<<(std::ostream& out, const BasicRectangle<T>& r) {
    return out << '{' << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << '}';
}

namespace {

struct Placement {
    const char* name;
    BasicRectangle<int> pane;
    BasicRectSize<int> video;
    // Fractions of the padded canvas, bars included, for fitViewPort, but of the frame itself for
    // stretchViewPort.
    BasicRectangle<double> viewPort;
    BasicRectangle<int> source;
    BasicRectangle<int> videoPosition;
};

// Lets gtest report a parameter by its name instead of dumping the struct's bytes.
void PrintTo(const Placement& placement, std::ostream* out) {
    *out << placement.name;
}

std::string placementName(const testing::TestParamInfo<Placement>& param) {
    // gtest accepts only letters, digits and underscores here, and names must be unique within a
    // table.
    return param.param.name;
}

class FitViewPort : public testing::TestWithParam<Placement> {};

TEST_P(FitViewPort, PlacesTheVisiblePartOfTheFrameInThePane) {
    const Placement& p = GetParam();
    // No case expects -1, so an output left unwritten fails the comparison.
    BasicRectangle<int> source{-1, -1, -1, -1};
    BasicRectangle<int> videoPosition{-1, -1, -1, -1};
    fitViewPort(p.pane, p.video, p.viewPort, source, videoPosition);
    EXPECT_EQ(source, p.source);
    EXPECT_EQ(videoPosition, p.videoPosition);
}

// An 800x600 pane pads the 1920x1080 frame to a canvas 1920 * 600 / 800 = 1440 high, with a margin
// of (1440 - 1080) / 2 = 180. The whole canvas leaves bars of 180 * 600 / 1440 = 75 pixels, hence
// 75 to 525. The centre zoom spans 360 to 1080 of the canvas, which is 180 to 900 of the frame. At
// the bottom, 1080 to 1440 slides up by 180 and becomes 720 to 1080 of the frame. The portrait
// frame gets bars of 231.25 pixels, cut to 231.
INSTANTIATE_TEST_SUITE_P(
    Cases, FitViewPort,
    testing::Values(Placement{"WideFrameIsLetterboxed",
                              {0, 0, 800, 600},
                              {1920, 1080},
                              {0, 0, 1, 1},
                              {0, 0, 1920, 1080},
                              {0, 75, 800, 525}},
                    Placement{"PortraitFrameIsPillarboxed",
                              {0, 0, 800, 600},
                              {1080, 1920},
                              {0, 0, 1, 1},
                              {0, 0, 1080, 1920},
                              {231, 0, 569, 600}},
                    Placement{"ZoomInsideTheFrameFillsThePane",
                              {0, 0, 800, 600},
                              {1920, 1080},
                              {0.25, 0.25, 0.75, 0.75},
                              {480, 180, 1440, 900},
                              {0, 0, 800, 600}},
                    Placement{"SameShapeHasNoBars",
                              {0, 0, 640, 360},
                              {1920, 1080},
                              {0, 0, 1, 1},
                              {0, 0, 1920, 1080},
                              {0, 0, 640, 360}},
                    Placement{"BarsFollowAnOffsetPane",
                              {100, 50, 900, 650},
                              {1920, 1080},
                              {0, 0, 1, 1},
                              {0, 0, 1920, 1080},
                              {100, 125, 900, 575}},
                    // The top quarter of the canvas lies mostly in the bar: it slides down until
                    // it starts at the video's top edge and needs no bar.
                    Placement{"ZoomInTheBarSlidesIntoTheVideo",
                              {0, 0, 800, 600},
                              {1920, 1080},
                              {0, 0, 0.5, 0.25},
                              {0, 0, 960, 360},
                              {0, 0, 800, 600}},
                    Placement{"ZoomAtTheBottomSlidesUp",
                              {0, 0, 800, 600},
                              {1920, 1080},
                              {0.5, 0.75, 1, 1},
                              {960, 720, 1920, 1080},
                              {0, 0, 800, 600}},
                    // As tall as the canvas: it cannot slide into the video and keeps both bars.
                    Placement{"ZoomTallerThanTheVideoKeepsItsBars",
                              {0, 0, 800, 600},
                              {1920, 1080},
                              {0.25, 0, 0.75, 1},
                              {480, 0, 1440, 1080},
                              {0, 75, 800, 525}},
                    Placement{"EmptyPaneShowsTheWholeFrame",
                              {10, 10, 10, 400},
                              {1920, 1080},
                              {0, 0, 1, 1},
                              {0, 0, 1920, 1080},
                              {10, 10, 10, 400}},
                    Placement{"EmptyFrameGivesAnEmptySource",
                              {0, 0, 800, 600},
                              {0, 0},
                              {0, 0, 1, 1},
                              {0, 0, 0, 0},
                              {0, 0, 800, 600}}),
    placementName);

TEST(FitViewPort, ViewPortFarOutsideTheFrameStaysWithinInt) {
    BasicRectangle<int> source;
    BasicRectangle<int> videoPosition;
    // The source is clipped to the frame. Each bar is limited to one pane length, so left moves
    // from 0 to 800 and right from 800 to 0, which is why the expected rectangle has its edges
    // swapped.
    fitViewPort({0, 0, 800, 600}, {1920, 1080}, {-1e300, -1e300, 1e300, 1e300}, source,
                videoPosition);
    EXPECT_EQ(source, (BasicRectangle<int>{0, 0, 1920, 1080}));
    EXPECT_EQ(videoPosition, (BasicRectangle<int>{800, 600, 0, 0}));
}

class StretchViewPort : public testing::TestWithParam<Placement> {};

TEST_P(StretchViewPort, DrawsTheViewPortOverTheWholePane) {
    const Placement& p = GetParam();
    BasicRectangle<int> source;
    BasicRectangle<int> videoPosition;
    stretchViewPort(p.pane, p.video, p.viewPort, source, videoPosition);
    EXPECT_EQ(source, p.source);
    EXPECT_EQ(videoPosition, p.videoPosition);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StretchViewPort,
    testing::Values(Placement{"WholeFrame",
                              {0, 0, 800, 600},
                              {1920, 1080},
                              {0, 0, 1, 1},
                              {0, 0, 1920, 1080},
                              {0, 0, 800, 600}},
                    Placement{"CentreZoom",
                              {0, 0, 800, 600},
                              {1920, 1080},
                              {0.25, 0.25, 0.75, 0.75},
                              {480, 270, 1440, 810},
                              {0, 0, 800, 600}},
                    // The width is truncated on its own, not recomputed from the right edge.
                    Placement{"EdgesTruncateTowardZero",
                              {5, 5, 105, 55},
                              {1001, 999},
                              {0.3333, 0.5005, 0.6667, 0.9},
                              {333, 499, 666, 898},
                              {5, 5, 105, 55}}),
    placementName);

}  // namespace
}  // namespace quorvel
