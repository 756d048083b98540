// One sample through the media pipeline on one reactor thread: a producer's source,
// the link into a track buffer manager, its queue and strategy, and the link into
// a consumer that takes each element at once, with every ready notification going
// through the reactor as in the engine. The reference is a bare std::deque push
// and pop of the same sample pointer, measured in the same run. Also reported: the
// heap allocations per sample on the reactor thread in steady state.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <new>

#include "bench/allocation_counter.h"
#include "bench/bench_ratio.h"
#include "bench/reactor_loop.h"
#include "clients/pipeline/stream_pipeline_element.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "playback/buffers/simple_buffer_strategy.h"
#include "playback/buffers/track_buffer_manager.h"

namespace {

using namespace quorvel;

constexpr int32_t kTrack = 1;
constexpr uint64_t kSamplesPerRound = 20'000;

// A producer that sends one element per ready notification, as the demultiplexer
// does, into the track buffer, and a consumer that takes every element at once.
class Stages {
public:
    Stages(std::shared_ptr<Reactor> reactor, MediaSamplePtr sample) : sample_(std::move(sample)) {
        manager_ = std::make_shared<TrackBufferManager>(reactor, kTrack, strategy_, "[bench]");
        strategy_->registerTrack(kTrack, manager_.get());
        source_->setReadyCallback(makeDelegate<&Stages::sendOne>(this));
        sink_->setReadyCallback(makeDelegate<&Stages::onElement>(this));
        connectPipeline<StreamPipelineElement>(source_, manager_->getInputSink(), reactor);
        connectPipeline<StreamPipelineElement>(manager_->getOutputSource(), sink_, reactor);
    }

    // Reactor thread. `done` is set once `count` samples have reached the consumer.
    void startRound(uint64_t count, std::promise<void>* done) {
        toSend_ = count;
        toReceive_ = count;
        done_ = done;
        sendOne();
    }

private:
    void sendOne() {
        if (toSend_ > 0 && source_->canSend()) {
            --toSend_;
            source_->trySend(MediaStreamElement{nullptr, sample_, ++sequence_});
        }
    }
    void onElement() {
        if (!sink_->hasInput()) {
            return;
        }
        sink_->discard();
        if (--toReceive_ == 0) {
            done_->set_value();
        }
    }

    MediaSamplePtr sample_;
    std::shared_ptr<SimpleBufferStrategy> strategy_ =
        std::make_shared<SimpleBufferStrategy>(SimpleBufferStrategy::kStreamTrackLimit);
    std::shared_ptr<TrackBufferManager> manager_;
    std::shared_ptr<StreamPipelineSource> source_ = std::make_shared<StreamPipelineSource>();
    std::shared_ptr<StreamPipelineSink> sink_ = std::make_shared<StreamPipelineSink>();
    uint64_t toSend_ = 0;
    uint64_t toReceive_ = 0;
    uint64_t sequence_ = 0;
    std::promise<void>* done_ = nullptr;
};

void BM_PipelineSampleThroughTrackBuffer(benchmark::State& state) {
    bench::ReactorLoop loop;
    auto samples = std::make_shared<SamplePool>(std::make_shared<BufferPool>(1024));
    MediaSamplePtr sample = samples->allocateSample(kTrack, 1000);
    std::unique_ptr<Stages> stages;
    loop.sync([&] { stages = std::make_unique<Stages>(loop.reactor, sample); });

    uint64_t oursAllocations = 0;
    uint64_t oursSamples = 0;
    const auto oursRound = [&] {
        std::promise<void> done;
        loop.sync([&] {
            quorvel::bench::countAllocationsOnThisThread(true);
            const uint64_t before = quorvel::bench::allocationCount();
            stages->startRound(kSamplesPerRound, &done);
            // The round runs on in posted work; the count is read once it is over.
            oursAllocations -= before;
        });
        done.get_future().wait();
        loop.sync([&] {
            oursAllocations += quorvel::bench::allocationCount();
            quorvel::bench::countAllocationsOnThisThread(false);
        });
        oursSamples += kSamplesPerRound;
    };
    std::deque<MediaSamplePtr> deque;
    const auto referenceRound = [&] {
        loop.sync([&] {
            for (uint64_t i = 0; i < kSamplesPerRound; ++i) {
                deque.push_back(sample);
                benchmark::DoNotOptimize(deque.front());
                deque.pop_front();
            }
        });
    };

    // Warm the reactor's handler memory and the queues, so that what is counted is
    // steady state.
    oursRound();
    referenceRound();
    oursAllocations = 0;
    oursSamples = 0;

    bench::compareRates(state, static_cast<int64_t>(kSamplesPerRound), oursRound, referenceRound);
    state.counters["ns_per_sample"] = 1e9 / state.counters["ours_per_s"].value;
    state.counters["allocations_per_sample"] =
        static_cast<double>(oursAllocations) / static_cast<double>(oursSamples);

    loop.sync([&] { stages.reset(); });
}
BENCHMARK(BM_PipelineSampleThroughTrackBuffer)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
