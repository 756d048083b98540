#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "clients/pipeline/pipeline_element_queue.h"
#include "clients/pipeline/stream_pipeline_element.h"
#include "foundation/base/async_handle.h"
#include "foundation/diag/diagnostics_provider.h"
#include "foundation/reactor/reactor.h"
#include "playback/buffers/buffer_info.h"
#include "playback/buffers/buffer_strategy.h"

namespace quorvel {

// One track's buffer between the demultiplexer and the track's render controller.
// It takes the track's elements from its input sink into its queue and hands them
// on to the render controller as fast as that takes them. The buffer strategy
// decides for every sample whether it is queued, stays in the input sink (which
// stops the demultiplexer for every track) or is dropped; track descriptions,
// gaps, events and live statuses are queued without asking it.
//
// Reactor thread only. The owner registers the manager with the strategy and
// connects both ends; work the manager posts is dropped once it is destroyed.
class TrackBufferManager : public BufferInfo, public DiagnosticsProvider {
public:
    // Elements of every kind the queue holds at most. Gaps, events and live
    // statuses do not count against the strategy's sample limit, so without this
    // bound a device that sends only those would grow the queue without end; the
    // element that finds the queue this full waits in the input sink.
    static constexpr size_t kMaxQueuedElements = 1024;

    // Throws std::invalid_argument without a reactor or a strategy.
    TrackBufferManager(std::shared_ptr<Reactor> reactor, int32_t trackId,
                       std::shared_ptr<BufferStrategy> strategy, const std::string& ownerLogTag);
    ~TrackBufferManager() override;
    TrackBufferManager(const TrackBufferManager&) = delete;
    TrackBufferManager& operator=(const TrackBufferManager&) = delete;

    // The end the demultiplexer's track source is connected to.
    std::weak_ptr<StreamPipelineSink> getInputSink() const { return input_; }
    // The end connected to the render controller's input sink.
    std::weak_ptr<StreamPipelineSource> getOutputSource() const { return output_; }

    // Decides on the element in the input sink: runs whenever one arrives, and
    // again after the queue has handed elements on.
    void processInput();
    // Hands queued elements on while the render controller takes them; runs when it
    // has emptied its sink. Having handed any on, posts processInput, so a sample
    // left in the input is decided on again.
    void flushQueue();
    // Drops the queue and the element in the input sink (which wakes the
    // demultiplexer). Whether the track is active is kept.
    void clear();

    // The media elements in the queue.
    uint64_t getBufferedAmount() override { return queue_.sampleCount(); }
    // From the first sample decided on.
    bool isActive() override { return active_; }
    // "trackId", "source", "sink", "queue", "active" and "logTag".
    void writeDiagnostics(JsonBuilder& builder) override;

    const std::string& logTag() const { return logTag_; }

private:
    bufferaction::BufferAction decide(const StreamPipelineElement& element);

    std::shared_ptr<Reactor> reactor_;
    int32_t trackId_;
    std::shared_ptr<StreamPipelineSource> output_;
    std::shared_ptr<StreamPipelineSink> input_;
    std::shared_ptr<BufferStrategy> strategy_;
    PipelineElementQueue queue_;
    bool active_ = false;
    AsyncHandle livenessToken_;
    std::string logTag_;
};

}  // namespace quorvel
