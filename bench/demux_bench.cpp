// Elements per second through the stream demultiplexer on one reactor thread: a
// producer's source that sends one element per ready notification, as the
// retriever does, into the demultiplexer, which splits alternate video and audio
// samples into two track sources linked to counting sinks that take each element
// at once. The reference is the same elements through a bare source-to-sink link
// into one counting sink, measured in the same run. Also reported: the heap
// allocations per element on the reactor thread in steady state.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>

#include "bench/allocation_counter.h"
#include "bench/bench_ratio.h"
#include "bench/reactor_loop.h"
#include "clients/pipeline/stream_pipeline_element.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "playback/demux/stream_demultiplexer.h"

namespace {

using namespace quorvel;

constexpr int32_t kVideo = 1;
constexpr int32_t kAudio = 2;
constexpr uint64_t kElementsPerRound = 20'000;

// Counts what lands in its sink and takes it at once; tells the round when all of
// it has arrived.
class CountingSink {
public:
    explicit CountingSink(std::atomic<uint64_t>& received) : received_(received) {
        sink->setReadyCallback(makeDelegate<&CountingSink::onElement>(this));
    }
    std::shared_ptr<StreamPipelineSink> sink = std::make_shared<StreamPipelineSink>();

private:
    void onElement() {
        if (sink->hasInput()) {
            sink->discard();
            received_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    std::atomic<uint64_t>& received_;
};

// Sends one video or audio sample, alternately, per ready notification; finishes
// the round once every element sent has been counted.
class Producer {
public:
    Producer(MediaSamplePtr video, MediaSamplePtr audio, std::atomic<uint64_t>& received)
        : video_(std::move(video)), audio_(std::move(audio)), received_(received) {
        source->setReadyCallback(makeDelegate<&Producer::sendOne>(this));
    }
    // Reactor thread.
    void startRound(uint64_t count, std::promise<void>* done) {
        toSend_ = count;
        target_ = received_.load(std::memory_order_relaxed) + count;
        done_ = done;
        sendOne();
    }

    std::shared_ptr<StreamPipelineSource> source = std::make_shared<StreamPipelineSource>();

private:
    void sendOne() {
        if (done_ != nullptr && received_.load(std::memory_order_relaxed) == target_) {
            std::exchange(done_, nullptr)->set_value();
            return;
        }
        if (toSend_ > 0 && source->canSend()) {
            --toSend_;
            ++sequence_;
            source->trySend(
                MediaStreamElement{nullptr, sequence_ % 2 == 0 ? audio_ : video_, sequence_});
        }
    }

    MediaSamplePtr video_;
    MediaSamplePtr audio_;
    std::atomic<uint64_t>& received_;
    uint64_t toSend_ = 0;
    uint64_t target_ = 0;
    uint64_t sequence_ = 0;
    std::promise<void>* done_ = nullptr;
};

// The producer, the demultiplexer with its two tracks, and their sinks.
struct DemuxStages {
    DemuxStages(std::shared_ptr<Reactor> reactor, MediaSamplePtr video, MediaSamplePtr audio)
        : producer(std::move(video), std::move(audio), received),
          videoSink(received),
          audioSink(received) {
        connectPipeline<StreamPipelineElement>(demux.getTrackSource(kVideo), videoSink.sink,
                                               reactor);
        connectPipeline<StreamPipelineElement>(demux.getTrackSource(kAudio), audioSink.sink,
                                               reactor);
        connectPipeline<StreamPipelineElement>(producer.source, demux.getInputSink(), reactor);
    }
    std::atomic<uint64_t> received{0};
    Producer producer;
    StreamDemultiplexer demux;
    CountingSink videoSink;
    CountingSink audioSink;
};

// The same producer straight into one sink.
struct BareStages {
    BareStages(std::shared_ptr<Reactor> reactor, MediaSamplePtr video, MediaSamplePtr audio)
        : producer(std::move(video), std::move(audio), received), sink(received) {
        connectPipeline<StreamPipelineElement>(producer.source, sink.sink, reactor);
    }
    std::atomic<uint64_t> received{0};
    Producer producer;
    CountingSink sink;
};

// One round on the loop; returns the allocations made on the reactor thread.
uint64_t runRound(bench::ReactorLoop& loop, Producer& producer) {
    std::promise<void> done;
    uint64_t before = 0;
    loop.sync([&] {
        quorvel::bench::countAllocationsOnThisThread(true);
        before = quorvel::bench::allocationCount();
        producer.startRound(kElementsPerRound, &done);
    });
    done.get_future().wait();
    uint64_t after = 0;
    loop.sync([&] {
        after = quorvel::bench::allocationCount();
        quorvel::bench::countAllocationsOnThisThread(false);
    });
    return after - before;
}

void BM_DemuxElementsIntoTwoTracks(benchmark::State& state) {
    bench::ReactorLoop loop;
    auto samples = std::make_shared<SamplePool>(std::make_shared<BufferPool>(1024));
    MediaSamplePtr video = samples->allocateSample(kVideo, 1000);
    MediaSamplePtr audio = samples->allocateSample(kAudio, 100);
    std::unique_ptr<DemuxStages> ours;
    std::unique_ptr<BareStages> reference;
    loop.sync([&] {
        ours = std::make_unique<DemuxStages>(loop.reactor, video, audio);
        reference = std::make_unique<BareStages>(loop.reactor, video, audio);
    });

    uint64_t oursAllocations = 0;
    uint64_t referenceAllocations = 0;
    uint64_t rounds = 0;
    const auto oursRound = [&] { oursAllocations += runRound(loop, ours->producer); };
    const auto referenceRound = [&] {
        referenceAllocations += runRound(loop, reference->producer);
        ++rounds;
    };

    // Warm the reactor's handler memory, so that what is counted is steady state.
    oursRound();
    referenceRound();
    oursAllocations = 0;
    referenceAllocations = 0;
    rounds = 0;

    bench::compareRates(state, static_cast<int64_t>(kElementsPerRound), oursRound, referenceRound);
    const double elements = static_cast<double>(rounds * kElementsPerRound);
    state.counters["allocations_per_element"] = static_cast<double>(oursAllocations) / elements;
    state.counters["reference_allocations_per_element"] =
        static_cast<double>(referenceAllocations) / elements;

    loop.sync([&] {
        ours.reset();
        reference.reset();
    });
}
BENCHMARK(BM_DemuxElementsIntoTwoTracks)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
