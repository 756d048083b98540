#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/bench_ratio.h"
#include "present/fisheye/d3d_fisheye_dewarper.h"
#include "present/fisheye/software_fisheye_dewarper.h"
#include "present/fisheye/testing/fisheye_pane_rig.h"
#include "present/fisheye/testing/synthetic_fisheye.h"

namespace quorvel {
namespace {

constexpr int kFisheyeSide = 2880;
constexpr double kFocalLength = 900;
constexpr int kOutputWidth = 1920;
constexpr int kOutputHeight = 1080;

testing::SyntheticFisheye& fisheyeImage() {
    static testing::SyntheticFisheye image(kFisheyeSide, kFocalLength);
    return image;
}

void configure(SoftwareFisheyeDewarper& dewarper) {
    const fisheye::ImageParams& params = fisheyeImage().params();
    dewarper.setImageParams(params.size, params.center, params.focalLength, params.projection);
    dewarper.setMode(fisheye::Ptz);
    dewarper.setOutputSize({kOutputWidth, kOutputHeight});
    dewarper.setPanTilt(40, 50);
}

// The chroma maps as the dewarper makes them: the full maps at even rows and
// columns, halved.
cv::Mat halved(const cv::Mat& map) {
    cv::Mat half(map.rows / 2, map.cols / 2, CV_32F);
    for (int i = 0; i < half.rows; ++i) {
        for (int j = 0; j < half.cols; ++j) {
            half.at<float>(i, j) = map.at<float>(2 * i, 2 * j) / 2;
        }
    }
    return half;
}

// A 2880 x 2880 fisheye frame dewarped to a 1920 x 1080 PTZ view with unchanged
// parameters (maps built once, before the loop): the dewarper's three plane passes
// against bare cv::remap calls with the same maps and interpolation.
void BM_SoftwareDewarpFrame(benchmark::State& state) {
    SoftwareFisheyeDewarper dewarper;
    configure(dewarper);
    const MediaFramePtr input = fisheyeImage().frame();
    dewarper.transform(input);
    const cv::Mat halfX = halved(dewarper.xMap());
    const cv::Mat halfY = halved(dewarper.yMap());
    const MediaDataBuffer& y = input->getBuffer(0);
    const MediaDataBuffer& u = input->getBuffer(1);
    const MediaDataBuffer& v = input->getBuffer(2);
    const cv::Mat inY(kFisheyeSide, kFisheyeSide, CV_8UC1, y.data, y.stride);
    const cv::Mat inU(kFisheyeSide / 2, kFisheyeSide / 2, CV_8UC1, u.data, u.stride);
    const cv::Mat inV(kFisheyeSide / 2, kFisheyeSide / 2, CV_8UC1, v.data, v.stride);
    cv::Mat outY(kOutputHeight, kOutputWidth, CV_8UC1);
    cv::Mat outU(kOutputHeight / 2, kOutputWidth / 2, CV_8UC1);
    cv::Mat outV(kOutputHeight / 2, kOutputWidth / 2, CV_8UC1);
    bench::compareRates(
        state, 1, [&] { benchmark::DoNotOptimize(dewarper.transform(input)); },
        [&] {
            cv::remap(inY, outY, dewarper.xMap(), dewarper.yMap(), cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT, cv::Scalar(0));
            cv::remap(inU, outU, halfX, halfY, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                      cv::Scalar(128));
            cv::remap(inV, outV, halfX, halfY, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                      cv::Scalar(128));
            benchmark::DoNotOptimize(outV.data);
        });
}
BENCHMARK(BM_SoftwareDewarpFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// Building the maps of that view after a pan (timed apart from the resampling),
// against OpenCV building the undistortion maps of a fisheye lens of that size.
void BM_SoftwareDewarpMapBuild(benchmark::State& state) {
    SoftwareFisheyeDewarper dewarper;
    configure(dewarper);
    const MediaFramePtr input = fisheyeImage().frame();
    dewarper.transform(input);
    const cv::Matx33d lens(kFocalLength, 0, kFisheyeSide / 2.0, 0, kFocalLength, kFisheyeSide / 2.0,
                           0, 0, 1);
    const cv::Matx33d view(kFocalLength, 0, kOutputWidth / 2.0, 0, kFocalLength,
                           kOutputHeight / 2.0, 0, 0, 1);
    cv::Mat mapX;
    cv::Mat mapY;
    int turn = 0;
    bench::compareRates(
        state, 1,
        [&] {
            dewarper.setPanTilt(40 + (++turn % 2), 50);
            benchmark::DoNotOptimize(dewarper.transform(input));
        },
        [&] {
            cv::fisheye::initUndistortRectifyMap(lens, cv::Vec4d(0, 0, 0, 0), cv::Matx33d::eye(),
                                                 view, cv::Size(kOutputWidth, kOutputHeight),
                                                 CV_32FC1, mapX, mapY);
            cv::Mat outY;
            cv::remap(cv::Mat(kFisheyeSide, kFisheyeSide, CV_8UC1, input->getBuffer(0).data,
                              input->getBuffer(0).stride),
                      outY, mapX, mapY, cv::INTER_LINEAR);
            benchmark::DoNotOptimize(outY.data);
        });
}
BENCHMARK(BM_SoftwareDewarpMapBuild)->Unit(benchmark::kMillisecond)->UseRealTime();

// The PTZ view of a 2880 x 2880 fisheye stream drawn into a 1280 x 720 pane on the
// Direct3D stand-in, frames per second, against the plain renderer drawing the same
// frames into the same pane.
void BM_PtzViewOnStandIn(benchmark::State& state) {
    testing::FisheyePaneRig ptz(1280, 720, fisheyeImage().frame());
    D3dFisheyeDewarper dewarper(ptz.pane());
    const fisheye::ImageParams& params = fisheyeImage().params();
    dewarper.setImageParams(params.size, params.center, params.focalLength, params.projection);
    dewarper.setMode(fisheye::Ptz);
    dewarper.setPanTilt(40, 50);
    testing::FisheyePaneRig plain(1280, 720, fisheyeImage().frame());
    bench::compareRates(
        state, 1, [&] { ptz.surface().render(Time{}); }, [&] { plain.surface().render(Time{}); });
}
BENCHMARK(BM_PtzViewOnStandIn)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
