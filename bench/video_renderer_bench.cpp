// Frames per second through the video renderer's hand-over (queued on the reactor
// side, pulled by a display, the presentation reported back through the reactor)
// against a bare mutex-guarded deque of frame pointers, measured in the same run;
// and the heap allocations per frame that the hand-over makes in steady state.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/bench_ratio.h"
#include "decode/frames/frame_deleter.h"
#include "foundation/base/system_time_provider.h"
#include "playback/render/render_handler.h"
#include "present/video/testing/queued_reactor.h"
#include "present/video/testing/recording_display.h"
#include "present/video/video_renderer.h"

namespace {

using namespace quorvel;

constexpr int64_t kFramesPerRound = 10'000;
constexpr std::size_t kDistinctFrames = 16;

std::vector<MediaFramePtr> makeFrames() {
    std::vector<MediaFramePtr> frames;
    for (std::size_t i = 0; i < kDistinctFrames; ++i) {
        MediaFramePtr frame(MediaFrame::Builder(mtype::Video, 1, &GenericFrameDeleter::instance())
                                .width(1920)
                                .height(1080)
                                .buildNew());
        SampleInfo info;
        info.time = Time::fromSeconds(1000 + i);
        frame->setSampleInfo(info);
        frames.push_back(frame);
    }
    return frames;
}

// The render controller's side: counts what it is told.
class CountingHandler final : public RenderHandler {
public:
    void unblockRender() override { ++unblocks; }
    void onFrameRendered(const Time&, const Time&, uint32_t) override { ++rendered; }
    void onMediaStatus(mediastat::MediaStatus, const Time&) override {}

    uint64_t unblocks = 0;
    uint64_t rendered = 0;
};

void BM_VideoRendererHandOver(benchmark::State& state) {
    const std::vector<MediaFramePtr> frames = makeFrames();
    auto reactor = std::make_shared<testing::QueuedReactor>(std::make_shared<SystemTimeProvider>());
    auto display = std::make_shared<testing::RecordingDisplay>();
    VideoRenderer renderer(reactor, display);
    CountingHandler handler;
    renderer.setRenderHandler(&handler);

    std::mutex mutex;
    std::deque<MediaFramePtr> bare;

    uint64_t allocations = 0;
    uint64_t handedOver = 0;
    const auto ours = [&] {
        const uint64_t before = quorvel::bench::allocationCount();
        quorvel::bench::countAllocationsOnEveryThread(true);
        for (int64_t i = 0; i < kFramesPerRound; ++i) {
            renderer.render(RenderElement::ofFrame(frames[i % kDistinctFrames]), false);
            benchmark::DoNotOptimize(display->pull(Time()));
            reactor->runPending();
        }
        quorvel::bench::countAllocationsOnEveryThread(false);
        allocations += quorvel::bench::allocationCount() - before;
        handedOver += kFramesPerRound;
    };
    const auto reference = [&] {
        for (int64_t i = 0; i < kFramesPerRound; ++i) {
            {
                std::lock_guard lock(mutex);
                bare.push_back(frames[i % kDistinctFrames]);
            }
            MediaFramePtr taken;
            {
                std::lock_guard lock(mutex);
                taken = std::move(bare.front());
                bare.pop_front();
            }
            benchmark::DoNotOptimize(taken);
        }
    };

    // Warm the queues so that what is counted is steady state.
    ours();
    reference();
    allocations = 0;
    handedOver = 0;

    bench::compareRates(state, kFramesPerRound, ours, reference);
    state.counters["allocations_per_frame"] =
        static_cast<double>(allocations) / static_cast<double>(handedOver);
}
BENCHMARK(BM_VideoRendererHandOver)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
