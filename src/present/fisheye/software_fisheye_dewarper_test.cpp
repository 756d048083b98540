/*
 * Checks the dewarper's state, its errors, its handling of frames and the pixels it produces.
 * Small grey frames serve the tests where only sizes, pointers or exceptions matter, and a
 * synthetic fisheye image serves those that compare pixels. Map positions are compared with worked
 * numbers, while whole views are compared with scene values computed here from each view's
 * geometry.
 */
#include "present/fisheye/software_fisheye_dewarper.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decode/frames/frame_deleter.h"
#include "decode/frames/frame_format.h"
#include "foundation/log/logger.h"
#include "present/fisheye/fisheye_dewarper_factory.h"
#include "present/fisheye/testing/synthetic_fisheye.h"
#include "tests/support/log_capture.h"

namespace quorvel {
namespace {

constexpr double kPi = 3.14159265358979323846;

double radians(double degrees) {
    return degrees * kPi / 180.0;
}

// A grey I420 frame of its own memory.
struct OwnedFrame {
    // Declared before the frame, so it is destroyed after it and the memory behind the planes
    // outlives the frame held here.
    std::vector<uint8_t> bytes;
    MediaFramePtr frame;

    // Two bytes per pixel suffice for either layout, as I420 uses one and a half and the packed
    // format two. The value 128 is mid-grey in luma and neutral in chroma.
    OwnedFrame(uint32_t format, int width, int height)
        : bytes(static_cast<size_t>(width) * height * 2, 128) {
        const auto w = static_cast<uint64_t>(width);
        const auto h = static_cast<uint64_t>(height);
        MediaFrame::Builder builder(mtype::Video, format, &GenericFrameDeleter::instance());
        builder.width(w).height(h);
        if (format == frameformat::I420) {
            // The three planes lie one after another in one allocation. For 64 x 64 they start at
            // 0, 4096 and 5120 and end at 6144 of the 8192 bytes.
            const MediaDataBuffer planes[3] = {
                MediaDataBuffer(bytes.data(), bytes.size(), w, 0, w * h),
                MediaDataBuffer(bytes.data(), bytes.size(), w / 2, w * h, w * h / 4),
                MediaDataBuffer(bytes.data(), bytes.size(), w / 2, w * h * 5 / 4, w * h / 4)};
            builder.buffers(planes, 3);
        } else {
            // The packed format has a single plane with two bytes per pixel in each row.
            const MediaDataBuffer plane(bytes.data(), bytes.size(), w * 2, 0, 0);
            builder.buffers(&plane, 1);
        }
        frame = MediaFramePtr(builder.buildNew());
    }
};

void setImage(SoftwareFisheyeDewarper& dewarper, const fisheye::ImageParams& params) {
    dewarper.setImageParams(params.size, params.center, params.focalLength, params.projection);
}

TEST(SoftwareFisheyeDewarperTest, StartsPlainCeilingLookingThirtyDegreesFromTheAxis) {
    const auto dewarper = FisheyeDewarperFactory::create();
    EXPECT_EQ(dewarper->getMode(), fisheye::Plain);
    EXPECT_EQ(dewarper->getMountType(), fisheye::Ceiling);
    EXPECT_EQ(dewarper->getPan(), 0);
    EXPECT_EQ(dewarper->getTilt(), 30);
    EXPECT_EQ(dewarper->getFieldOfView(), 45);
    // The size is derived only by a setter or a map build, so a new dewarper still answers 0 x 0.
    EXPECT_EQ(dewarper->getOutputSize(), (BasicRectSize<int>{0, 0}));
}

// Each step's output size follows the mode, mount and panorama parameters in use,
// rounded up to even sizes.
TEST(SoftwareFisheyeDewarperTest, OutputSizeFollowsModeMountAndPanorama) {
    // One dewarper goes through all the steps, so each one starts from the state the previous
    // steps left and their order matters.
    SoftwareFisheyeDewarper dewarper;
    struct Step {
        const char* what;
        std::function<void()> change;
        BasicRectSize<int> size;
    };
    // The heights follow from integer division: 1920 * 80 / 360 = 426 on the ceiling and 1920 *
    // 100 / 180 = 1066 on the wall. The double panorama gives 1920 * 80 * 2 / 360 = 853, rounded
    // up to 854, on both mounts because it uses the ceiling angles.
    const Step steps[] = {
        {"panorama", [&] { dewarper.setMode(fisheye::Panorama); }, {1920, 426}},
        {"wall panorama", [&] { dewarper.setMountType(fisheye::Wall); }, {1920, 1066}},
        {"double panorama on a wall",
         [&] { dewarper.setMode(fisheye::DoublePanorama); },
         {960, 854}},
        {"double panorama on a ceiling",
         [&] { dewarper.setMountType(fisheye::Ceiling); },
         {960, 854}},
        {"PTZ", [&] { dewarper.setMode(fisheye::Ptz); }, {1280, 720}},
        {"PTZ output size",
         [&] {
             // Both sides are odd, so each is rounded up by one.
             dewarper.setOutputSize({641, 359});
         },
         {642, 360}},
        {"half-circle panorama",
         [&] {
             dewarper.setMode(fisheye::Panorama);
             // Margins of 10 and 10 leave a radial range of 70 degrees, so the height is 1920 * 70
             // / 180 = 746. At width 960 in the next step it is 373, rounded up to 374.
             dewarper.setCeilingPanoramaParams(0, 180, 10, 10);
         },
         {1920, 746}},
        {"narrower panorama", [&] { dewarper.setOutputWidth(960); }, {960, 374}},
        {"plain after image parameters",
         [&] {
             dewarper.setImageParams({1001, 751}, {500, 375}, 300, fisheye::Equidistant);
             // The switch to plain mode is what makes the new image size the output size.
             dewarper.setMode(fisheye::Plain);
         },
         {1002, 752}},
    };
    for (const Step& step : steps) {
        step.change();
        EXPECT_EQ(dewarper.getOutputSize(), step.size) << step.what;
    }
    // The change to the wall set the tilt to 0 and the change back set it to 30; the later mode
    // changes leave both angles alone.
    EXPECT_EQ(dewarper.getPan(), 0);
    EXPECT_EQ(dewarper.getTilt(), 30) << "back on the ceiling the view starts at tilt 30";
}

TEST(SoftwareFisheyeDewarperTest, RefusesBadPanoramaParamsChangingNothing) {
    const testing::LogCapture log("swfisheye");
    SoftwareFisheyeDewarper dewarper;
    // In ceiling panorama mode an accepted ceiling parameter would show at once in the output
    // size.
    dewarper.setMode(fisheye::Panorama);
    struct Case {
        bool wall;
        int a, b, c, d;
    };
    // The cases sit at or just past the limits. Margins of 45 and 45 add up to 90 and leave no
    // range, and on the wall 10 + 175 passes 180. An angular width of 0 is refused for both
    // mounts.
    const Case cases[] = {
        {false, 0, 360, 45, 45}, {false, -1, 90, 5, 5}, {false, 0, 400, 5, 5},
        {false, 0, 360, 5, 91},  {false, 0, 0, 5, 5},   {true, 10, 175, 0, 0},
        {true, -1, 90, 0, 0},    {true, 0, 181, 0, 0},  {true, 0, 90, 0, 91},
        {true, 0, 0, 40, 40},
    };
    for (const Case& c : cases) {
        const std::string what = (c.wall ? "wall " : "ceiling ") + std::to_string(c.a) + " " +
                                 std::to_string(c.b) + " " + std::to_string(c.c) + " " +
                                 std::to_string(c.d);
        try {
            if (c.wall) {
                dewarper.setWallPanoramaParams(c.a, c.b, c.c, c.d);
            } else {
                dewarper.setCeilingPanoramaParams(c.a, c.b, c.c, c.d);
            }
            // Reached only when the setter did not throw. The failure is recorded and the
            // remaining cases still run.
            ADD_FAILURE() << what << " accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(),
                         c.wall ? "Bad wall mount params" : "Bad ceiling mount params")
                << what;
        }
        // 426 is the height for the default angles, so the refused values were not stored for the
        // ceiling.
        EXPECT_EQ(dewarper.getOutputSize(), (BasicRectSize<int>{1920, 426})) << what;
    }
    EXPECT_TRUE(log.contains("Refused ceiling panorama (0, 0, 5, 5)"));
}

// The rim straight above the centre, and a quarter turn clockwise, of a 2000 x 2000
// image dewarped from frames of half its size.
TEST(SoftwareFisheyeDewarperTest, PanoramaMapsPointsWhereTheLensImagesThem) {
    SoftwareFisheyeDewarper dewarper;
    dewarper.setImageParams({2000, 2000}, {1000, 1000}, 600, fisheye::Equidistant);
    dewarper.setMode(fisheye::Panorama);
    OwnedFrame input(frameformat::I420, 1000, 1000);
    // The output is dropped; the call is made because only a transform builds the maps.
    dewarper.transform(input.frame);
    struct Point {
        int row, column;
        float x, y;
    };
    // The first row is 5 degrees above the rim plane, so its radius is 600 * 1.4835 = 890.12.
    // Column 0 looks up: y = (1000 - 890.12) / 2 = 54.94. Column 480 is a quarter of 1920 and
    // looks right: x = (1000 + 890.12) / 2 = 945.06.
    const Point points[] = {{0, 0, 500.0f, 54.94f}, {0, 480, 945.06f, 500.0f}};
    for (const Point& p : points) {
        EXPECT_NEAR(dewarper.xMap().at<float>(p.row, p.column), p.x, 0.01) << p.column;
        EXPECT_NEAR(dewarper.yMap().at<float>(p.row, p.column), p.y, 0.01) << p.column;
    }
}

TEST(SoftwareFisheyeDewarperTest, PassesFramesThroughInPlainModeAndForOtherFormats) {
    SoftwareFisheyeDewarper dewarper;
    dewarper.setImageParams({64, 64}, {32, 32}, 20, fisheye::Equidistant);
    OwnedFrame i420(frameformat::I420, 64, 64);
    // Equal pointers show that the very same frame came back, not a copy.
    EXPECT_EQ(dewarper.transform(i420.frame), i420.frame) << "plain";
    dewarper.setMode(fisheye::Panorama);
    // The dewarper is now in panorama mode, so only the format can be the reason for passing this
    // frame through.
    OwnedFrame yuy2(frameformat::YUYV, 64, 64);
    EXPECT_EQ(dewarper.transform(yuy2.frame), yuy2.frame) << "YUY2";
}

TEST(SoftwareFisheyeDewarperTest, KeepsPanAndTiltAsGivenWhileTheViewClampsThem) {
    testing::SyntheticFisheye image(400, 120);
    SoftwareFisheyeDewarper asked;
    SoftwareFisheyeDewarper clamped;
    for (SoftwareFisheyeDewarper* dewarper : {&asked, &clamped}) {
        setImage(*dewarper, image.params());
        dewarper->setMode(fisheye::Ptz);
        dewarper->setOutputSize({64, 36});
    }
    // A pan of 400 is 40 plus a full turn, and a tilt of -10 is raised to the lower limit of 1, so
    // both dewarpers must look the same way.
    asked.setPanTilt(400, -10);
    clamped.setPanTilt(40, 1);
    EXPECT_EQ(asked.getPan(), 400);
    EXPECT_EQ(asked.getTilt(), -10);
    const MediaFramePtr a = asked.transform(image.frame());
    const MediaFramePtr b = clamped.transform(image.frame());
    const MediaDataBuffer& ya = a->getBuffer(0);
    const MediaDataBuffer& yb = b->getBuffer(0);
    // A difference of 1 is allowed because the two pan angles are not bound to round alike in
    // floating point.
    for (uint64_t i = 0; i < ya.length; ++i) {
        ASSERT_NEAR(ya.data[i], yb.data[i], 1) << "pixel " << i;
    }
}

TEST(SoftwareFisheyeDewarperTest, BadProjectionFailsEachTransformUntilMended) {
    SoftwareFisheyeDewarper dewarper;
    dewarper.setMode(fisheye::Panorama);
    // The setter takes the value without complaint; it is refused only when the maps are filled.
    dewarper.setImageParams({64, 64}, {32, 32}, 20, static_cast<fisheye::FisheyeProjection>(3));
    EXPECT_EQ(dewarper.getImageParams().projection, 3);
    OwnedFrame input(frameformat::I420, 64, 64);
    // The second attempt shows that a failed build leaves the maps marked stale. Were the flag
    // cleared too early, this transform would go on with unfinished maps.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            dewarper.transform(input.frame);
            ADD_FAILURE() << "transformed with projection 3";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Invalid fisheye projection");
        }
    }
    // The dewarper's reference was dropped while the exception unwound, which leaves only the
    // test's own.
    EXPECT_EQ(input.frame->getReferenceCount(), 1) << "the input is released";
    dewarper.setImageParams({64, 64}, {32, 32}, 20, fisheye::Equidistant);
    // Correct parameters are enough to recover, and a different pointer shows that a new frame was
    // made.
    EXPECT_NE(dewarper.transform(input.frame), input.frame);
}

TEST(SoftwareFisheyeDewarperTest, RefusesFramesWithoutTheirPlanes) {
    SoftwareFisheyeDewarper dewarper;
    dewarper.setMode(fisheye::Panorama);
    dewarper.setImageParams({64, 64}, {32, 32}, 20, fisheye::Equidistant);
    std::vector<uint8_t> bytes(64 * 64, 0);
    const MediaDataBuffer luma(bytes.data(), bytes.size(), 64, 0, 0);
    // Claims only half the rows of a 64 x 64 picture, 2048 bytes where 4096 are needed.
    const MediaDataBuffer shortLuma(bytes.data(), 64 * 32, 64, 0, 0);
    const auto frameOf = [](const MediaDataBuffer* planes, size_t count) {
        return MediaFramePtr(
            MediaFrame::Builder(mtype::Video, frameformat::I420, &GenericFrameDeleter::instance())
                .width(64)
                .height(64)
                .buffers(planes, count)
                .buildNew());
    };
    // The luma plane is complete here, so the error comes from asking for the first chroma plane.
    EXPECT_THROW(dewarper.transform(frameOf(&luma, 1)), std::out_of_range);
    // Chroma is missing here too, but luma is checked first, so its size decides which exception
    // is thrown.
    EXPECT_THROW(dewarper.transform(frameOf(&shortLuma, 1)), std::invalid_argument);
}

TEST(SoftwareFisheyeDewarperTest, OutputCarriesTheInputTimestampAndOutlivesTheDewarper) {
    OwnedFrame input(frameformat::I420, 64, 64);
    SampleInfo info;
    info.time = Time(1'700'000'000'123'456);
    info.sampleNumber = 7;
    input.frame->setSampleInfo(info);
    MediaFramePtr output;
    {
        SoftwareFisheyeDewarper dewarper;
        dewarper.setImageParams({64, 64}, {32, 32}, 20, fisheye::Equidistant);
        dewarper.setMode(fisheye::Ptz);
        // The output leaves the block while the dewarper and its pool are destroyed at the closing
        // brace, so the checks below read a frame whose pool is gone.
        output = dewarper.transform(input.frame);
    }
    EXPECT_EQ(output->getSampleInfo().time, info.time);
    EXPECT_EQ(output->getSampleInfo().sampleNumber, 7u);
    // The default PTZ width, as no output size was set.
    EXPECT_EQ(output->getWidth(), 1280u);
    output.reset();  // freed by the process-wide deleter; the sanitizers see a leak or a reuse
}

TEST(SoftwareFisheyeDewarperTest, ReusesItsOutputFramesWhileTheViewKeepsItsSize) {
    SoftwareFisheyeDewarper dewarper;
    dewarper.setImageParams({64, 64}, {32, 32}, 20, fisheye::Equidistant);
    dewarper.setMode(fisheye::Ptz);
    dewarper.setOutputSize({32, 18});
    OwnedFrame input(frameformat::I420, 64, 64);
    MediaFramePtr first = dewarper.transform(input.frame);
    // Kept only to compare addresses; it is not dereferenced once the frame is released.
    MediaFrame* const reused = first.get();
    // Gives up the last reference held here, so the pool can hand the frame out again.
    first.reset();
    // The new view rebuilds the maps but keeps the 32 x 18 size, so the released frame still fits.
    dewarper.setPanTilt(90, 45);
    EXPECT_EQ(dewarper.transform(input.frame).get(), reused) << "same size, same buffer";
    // A frame of the old size cannot serve any more, so the next output must have the new
    // dimensions.
    dewarper.setOutputSize({48, 28});
    const MediaFramePtr resized = dewarper.transform(input.frame);
    EXPECT_EQ(resized->getWidth(), 48u);
    EXPECT_EQ(resized->getHeight(), 28u);
}

// Every output pixel of each view shows the scene in the direction that pixel looks,
// computed here from the view's own definition.
TEST(SoftwareFisheyeDewarperTest, SyntheticSceneLandsWhereEachViewLooks) {
    // One image serves all the views; each view gets a new dewarper in the loop below, so no
    // setting carries over.
    testing::SyntheticFisheye image(1000, 300);
    struct View {
        const char* what;
        std::function<void(SoftwareFisheyeDewarper&)> set;
        // The scene luma that output pixel (row, column) of a width x height output shows.
        std::function<double(int, int, int, int)> expected;
    };
    // Builds the camera axes with cross products instead of a look-at matrix and its inverse, so
    // that it does not share the dewarper's way of computing them.
    const auto ptzLuma = [](double pan, double tilt, double fov) {
        // Captures by value, because the returned function is called after pan, tilt and fov have
        // gone out of scope.
        return [=](int i, int j, int w, int h) {
            // Ceiling: the forward direction and the camera's right and up axes.
            const double a = radians(90 - pan);
            const double b = radians(90 - tilt);
            const double f[3] = {std::cos(a) * std::cos(b), std::sin(a) * std::cos(b), std::sin(b)};
            // right = normalise((0, 0, -1) x forward), up = forward x right.
            const double rl = std::hypot(f[0], f[1]);
            const double r[3] = {f[1] / rl, -f[0] / rl, 0};
            const double u[3] = {f[1] * r[2] - f[2] * r[1], f[2] * r[0] - f[0] * r[2],
                                 f[0] * r[1] - f[1] * r[0]};
            const double s = std::tan(radians(fov) / 2);
            const double x = (j - w / 2) * s / h;
            const double y = (h / 2 - i) * s / h;
            // Matches the scaling of x and y: at the top row y is s / 2, and divided by 0.5 that
            // is the tangent of half the field of view.
            const double z = 0.5;
            const double d[3] = {x * r[0] + y * u[0] + z * f[0], x * r[1] + y * u[1] + z * f[1],
                                 x * r[2] + y * u[2] + z * f[2]};
            const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            return testing::sceneLuma(d[0] / n, d[1] / n, d[2] / n);
        };
    };
    const View views[] = {
        {"ceiling panorama", [](SoftwareFisheyeDewarper& d) { d.setMode(fisheye::Panorama); },
         [](int i, int j, int w, int h) {
             // The default ceiling angles: a full circle clockwise from the top, and elevations
             // from 5 up to 85 degrees.
             return testing::SyntheticFisheye::lumaAt(radians(90 - j * 360.0 / w),
                                                      radians(5 + i * 80.0 / h));
         }},
        {"double panorama", [](SoftwareFisheyeDewarper& d) { d.setMode(fisheye::DoublePanorama); },
         [](int i, int j, int w, int h) {
             // Each strip covers 180 degrees over w columns, and the second continues from the
             // first while its rows start again at 5 degrees.
             const int strip = i < h / 2 ? 0 : 1;
             return testing::SyntheticFisheye::lumaAt(
                 radians(90 - (strip * w + j) * 180.0 / w),
                 radians(5 + (i - strip * h / 2) * 80.0 / (h / 2)));
         }},
        {"wall panorama",
         [](SoftwareFisheyeDewarper& d) {
             d.setMode(fisheye::Panorama);
             d.setMountType(fisheye::Wall);
         },
         [](int i, int j, int w, int h) {
             // The default wall angles: 40 degrees are cut off at the top, so elevation falls from
             // 50 to -50, and bearing falls from 180 to 0 from left to right.
             const double elevation = radians(50 - i * 100.0 / h);
             const double bearing = radians(180 - j * 180.0 / w);
             return testing::sceneLuma(std::cos(bearing) * std::cos(elevation), std::sin(elevation),
                                       std::sin(bearing) * std::cos(elevation));
         }},
        {"ceiling PTZ",
         [](SoftwareFisheyeDewarper& d) {
             d.setMode(fisheye::Ptz);
             // The mode is already PTZ and the mount is still the ceiling, the case ptzLuma
             // computes. It must receive the same three angles as these setters.
             d.setPanTilt(-35, 55);
             d.setFieldOfView(60);
         },
         ptzLuma(-35, 55, 60)},
    };
    for (const View& view : views) {
        SoftwareFisheyeDewarper dewarper;
        setImage(dewarper, image.params());
        // Both sizes are set for every view, and the mode chosen next decides which one counts. A
        // width of 720 makes the ceiling panorama 720 x 160 and the wall panorama 720 x 400.
        dewarper.setOutputWidth(720);
        dewarper.setOutputSize({320, 180});
        view.set(dewarper);
        const MediaFramePtr output = dewarper.transform(image.frame());
        const int w = static_cast<int>(output->getWidth());
        const int h = static_cast<int>(output->getHeight());
        const MediaDataBuffer& luma = output->getBuffer(0);
        double total = 0;
        int far = 0;
        for (int i = 0; i < h; ++i) {
            for (int j = 0; j < w; ++j) {
                // Rows are found by the plane's stride, which may be larger than the width.
                const double difference =
                    std::abs(luma.data[static_cast<size_t>(i) * luma.stride + j] -
                             view.expected(i, j, w, h));
                total += difference;
                // Counts the pixels that miss by more than 6 levels, which an average over the
                // whole picture could hide.
                far += difference > 6 ? 1 : 0;
            }
        }
        // The mean catches a view that is shifted or turned as a whole, and the count below
        // catches errors in one region. For 320 x 180 fewer than 576 pixels may be far off.
        EXPECT_LT(total / (w * h), 1.5) << view.what;
        EXPECT_LT(far, w * h / 100) << view.what;
    }
}

}  // namespace
}  // namespace quorvel
