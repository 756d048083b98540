/*
 * Measures how many surface frames per second a D3dRenderSurface renders, next to a CPU reference
 * that does comparable work with swscale or OpenCV. A synthetic I420 picture is wrapped once in a
 * SteadyFrameSource, attached to one or more panes and drawn by render(). Setup happens outside
 * the two lambdas given to bench::compareRates, so allocation of the pictures, panes and
 * conversion contexts stays out of the rates. Panes receive raw source pointers, so every
 * benchmark detaches its sources before its locals are destroyed.
 */
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libswscale/swscale.h>
}

#include "bench/bench_ratio.h"
#include "decode/frames/frame_deleter.h"
#include "decode/frames/frame_format.h"
#include "present/d3d/d3d_render_surface.h"

namespace quorvel {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// The same I420 frame (1080p unless told) on every pull.
class SteadyFrameSource : public RenderFrameSource {
public:
    // The three planes lie back to back in `bytes`, which must hold width * height * 3 / 2 bytes.
    // Width and height must be even, or the halved chroma stride and the quarter-size chroma
    // planes no longer match the picture.
    explicit SteadyFrameSource(std::vector<uint8_t>& bytes, int width = kWidth,
                               int height = kHeight) {
        // For 1920 x 1080 luma is 2073600 bytes, so the chroma planes of 518400 bytes each start
        // at 2073600 and 2592000 and end at 3110400, the size of the whole buffer.
        const uint64_t luma = uint64_t(width) * uint64_t(height);
        const auto chromaStride = static_cast<uint64_t>(width / 2);
        const MediaDataBuffer planes[3] = {
            MediaDataBuffer(bytes.data(), bytes.size(), static_cast<uint64_t>(width), 0, luma),
            MediaDataBuffer(bytes.data(), bytes.size(), chromaStride, luma, luma / 4),
            MediaDataBuffer(bytes.data(), bytes.size(), chromaStride, luma + luma / 4, luma / 4)};
        // Built once here, so that a pull during the measured render only returns the finished
        // frame.
        frame_ = MediaFramePtr(
            MediaFrame::Builder(mtype::Video, frameformat::I420, &GenericFrameDeleter::instance())
                .width(static_cast<uint64_t>(width))
                .height(static_cast<uint64_t>(height))
                .buffers(planes, 3)
                .buildNew());
    }
    MediaFramePtr getFrame(const Time&) override { return frame_; }
    mediastat::MediaStatus getMediaStatus() override { return {}; }
    Time getNoFrameNextTime() override { return {}; }

private:
    MediaFramePtr frame_;
};

std::vector<uint8_t> pictureBytes() {
    std::vector<uint8_t> bytes(kWidth * kHeight * 3 / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // 251 is prime, so the values run through 0 to 250 before repeating. The width is no
        // multiple of 251, which shifts the pattern from row to row: row 0 starts with 0 and row 1
        // with 137.
        bytes[i] = static_cast<uint8_t>(i * 7 % 251);
    }
    return bytes;
}

// One 1080p I420 frame uploaded and drawn into a 1920 x 1080 render target per surface
// frame, against a memcpy of the frame and a bare sws_scale of it to BGRA.
void BM_UploadAndDraw1080p(benchmark::State& state) {
    std::vector<uint8_t> bytes = pictureBytes();
    D3dRenderSurface surface(nullptr, nullptr, {kWidth, kHeight}, true, 0);
    surface.setTextureFilterType(1);
    surface.initialize();
    SteadyFrameSource source(bytes);
    const auto pane = surface.createPane();
    pane->setFrameSource(&source);
    pane->setRequestedPosition({0, 0, kWidth, kHeight});

    std::vector<uint8_t> copy(bytes.size());
    std::vector<uint8_t> bgra(static_cast<size_t>(kWidth) * kHeight * 4);
    // Source and destination sizes are equal, so the reference converts the pixel format without
    // scaling. The context is made once and reused by every reference pass.
    SwsContext* context = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kWidth, kHeight,
                                         AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    const int luma = kWidth * kHeight;
    // The planes point into `copy`, not `bytes`, so that sws_scale reads what the memcpy before it
    // has just written. The unlisted fourth entry is null, as I420 has three planes.
    const uint8_t* planes[4] = {copy.data(), copy.data() + luma, copy.data() + luma + luma / 4};
    const int strides[4] = {kWidth, kWidth / 2, kWidth / 2};
    uint8_t* out[4] = {bgra.data()};
    const int outStrides[4] = {kWidth * 4};
    // One call of either lambda counts as one item, here one full picture.
    bench::compareRates(
        state, 1, [&] { surface.render(Time()); },
        [&] {
            std::memcpy(copy.data(), bytes.data(), bytes.size());
            sws_scale(context, planes, strides, 0, kHeight, out, outStrides);
            benchmark::DoNotOptimize(bgra.data());
        });
    sws_freeContext(context);
    // Locals are destroyed in reverse order, so the source goes before the surface; detaching it
    // first leaves the pane no pointer to a dead source.
    pane->setFrameSource(nullptr);
}
BENCHMARK(BM_UploadAndDraw1080p)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Sixteen panes of 1080p frames, a new frame in each on every surface frame, drawn into
// one 1920 x 1080 target on one thread, against OpenCV on one thread converting each
// of the sixteen I420 frames to BGRA and resizing it to the pane size. ours_per_s is
// surface frames per second.
void BM_SixteenPanesPerSurfaceFrame(benchmark::State& state) {
    // Used for the rows as well, which makes a 4 x 4 grid of 480 x 270 panes. A value that does
    // not divide both 1920 and 1080 would leave a strip of the target uncovered.
    constexpr int kColumns = 4;
    constexpr int kPaneWidth = kWidth / kColumns;
    constexpr int kPaneHeight = kHeight / kColumns;
    std::vector<uint8_t> bytes = pictureBytes();
    D3dRenderSurface surface(nullptr, nullptr, {kWidth, kHeight}, true, 0);
    surface.setTextureFilterType(1);
    surface.initialize();
    // Held by unique_ptr so that a source keeps its address when the vector grows; the panes hold
    // that address.
    std::vector<std::unique_ptr<SteadyFrameSource>> sources;
    std::vector<std::shared_ptr<D3dRenderPane>> panes;
    for (int i = 0; i < kColumns * kColumns; ++i) {
        sources.push_back(std::make_unique<SteadyFrameSource>(bytes));
        panes.push_back(surface.createPane());
        panes.back()->setFrameSource(sources.back().get());
        // Panes fill the grid row by row. Pane 6 is in column 2, row 1, and gets left 960, top
        // 270, right 1440, bottom 540.
        const int left = (i % kColumns) * kPaneWidth;
        const int top = (i / kColumns) * kPaneHeight;
        panes.back()->setRequestedPosition({left, top, left + kPaneWidth, top + kPaneHeight});
    }
    // A header over `bytes` without a copy, so `bytes` must outlive it. OpenCV takes I420 as one
    // single-channel image of 1620 rows, the 1080 luma rows followed by the chroma.
    const cv::Mat picture(kHeight * 3 / 2, kWidth, CV_8UC1, bytes.data());
    // Both are kept outside the lambda, so their memory is allocated on the first conversion and
    // reused while size and type stay the same.
    cv::Mat converted;
    cv::Mat resized;
    // The thread count is a setting of the whole process, so it is saved here and put back after
    // the measurement.
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    bench::compareRates(
        state, 1, [&] { surface.render(Time()); },
        [&] {
            for (int i = 0; i < kColumns * kColumns; ++i) {
                cv::cvtColor(picture, converted, cv::COLOR_YUV2BGRA_I420);
                cv::resize(converted, resized, cv::Size(kPaneWidth, kPaneHeight), 0, 0,
                           cv::INTER_LINEAR);
                benchmark::DoNotOptimize(resized.data);
            }
        });
    cv::setNumThreads(threads);
    for (const auto& pane : panes) {
        pane->setFrameSource(nullptr);
    }
}
BENCHMARK(BM_SixteenPanesPerSurfaceFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A host's surface: 1280 x 960 with sixteen 320 x 240 panes, each showing a 320 x 240
// stream 1:1, a new frame in each on every surface frame. Besides the rate against
// copying the sixteen frames and converting each with a bare sws_scale, it reports
// the median and 99th percentile of one render in milliseconds: a host rendering at
// 50 Hz needs the 99th within its 20 ms period.
void BM_SixteenSmallPanesOnAHostSurface(benchmark::State& state) {
    constexpr int kSurfaceWidth = 1280;
    constexpr int kSurfaceHeight = 960;
    constexpr int kColumns = 4;
    constexpr int kPaneWidth = kSurfaceWidth / kColumns;
    constexpr int kPaneHeight = kSurfaceHeight / kColumns;
    std::vector<uint8_t> bytes(static_cast<size_t>(kPaneWidth) * kPaneHeight * 3 / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 % 251);
    }
    D3dRenderSurface surface(nullptr, nullptr, {kSurfaceWidth, kSurfaceHeight}, true, 0);
    surface.setTextureFilterType(1);
    surface.initialize();
    std::vector<std::unique_ptr<SteadyFrameSource>> sources;
    std::vector<std::shared_ptr<D3dRenderPane>> panes;
    for (int i = 0; i < kColumns * kColumns; ++i) {
        sources.push_back(std::make_unique<SteadyFrameSource>(bytes, kPaneWidth, kPaneHeight));
        panes.push_back(surface.createPane());
        panes.back()->setFrameSource(sources.back().get());
        const int left = (i % kColumns) * kPaneWidth;
        const int top = (i / kColumns) * kPaneHeight;
        panes.back()->setRequestedPosition({left, top, left + kPaneWidth, top + kPaneHeight});
    }
    std::vector<uint8_t> copy(bytes.size());
    std::vector<uint8_t> bgra(static_cast<size_t>(kPaneWidth) * kPaneHeight * 4);
    SwsContext* context =
        sws_getContext(kPaneWidth, kPaneHeight, AV_PIX_FMT_YUV420P, kPaneWidth, kPaneHeight,
                       AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    const int luma = kPaneWidth * kPaneHeight;
    const uint8_t* planes[4] = {copy.data(), copy.data() + luma, copy.data() + luma + luma / 4};
    const int strides[4] = {kPaneWidth, kPaneWidth / 2, kPaneWidth / 2};
    uint8_t* out[4] = {bgra.data()};
    const int outStrides[4] = {kPaneWidth * 4};
    // One entry per call of the render lambda, in milliseconds.
    std::vector<double> renders;
    bench::compareRates(
        state, 1,
        [&] {
            const auto start = std::chrono::steady_clock::now();
            surface.render(Time());
            // The end time is read before push_back runs, so a growing vector can slow the overall
            // rate but does not enter the recorded render time.
            renders.push_back(std::chrono::duration<double, std::milli>(
                                  std::chrono::steady_clock::now() - start)
                                  .count());
        },
        [&] {
            for (int i = 0; i < kColumns * kColumns; ++i) {
                std::memcpy(copy.data(), bytes.data(), bytes.size());
                sws_scale(context, planes, strides, 0, kPaneHeight, out, outStrides);
                benchmark::DoNotOptimize(bgra.data());
            }
        });
    sws_freeContext(context);
    // at() picks by index and needs ascending order.
    std::sort(renders.begin(), renders.end());
    // Takes the entry at share * size, rounded down. With 150 renders, 0.5 gives index 75 and 0.99
    // gives 148; with 50, 0.99 gives 49, the slowest. The empty check comes first because size() -
    // 1 would wrap around, and min keeps a share of 1.0 inside the vector.
    const auto at = [&](double share) {
        return renders.empty() ? 0.0
                               : renders[std::min(renders.size() - 1,
                                                  static_cast<size_t>(share * renders.size()))];
    };
    state.counters["render_p50_ms"] = at(0.5);
    state.counters["render_p99_ms"] = at(0.99);
    for (const auto& pane : panes) {
        pane->setFrameSource(nullptr);
    }
}
BENCHMARK(BM_SixteenSmallPanesOnAHostSurface)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
