#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/circular_buffer.hpp>

#include "clients/pipeline/stream_pipeline_element.h"
#include "foundation/base/time.h"
#include "foundation/diag/json_builder.h"

namespace quorvel {

// A producer's first-in-first-out queue of elements in front of its source, with
// the number of media elements in it (gaps, events and live statuses are not
// counted). Reactor thread only.
class PipelineElementQueue {
public:
    void pushBack(StreamPipelineElement element);
    // Puts an element taken off with takeFront back at the head.
    void pushFront(StreamPipelineElement element);
    void popFront();
    // Removes the head and hands it over.
    StreamPipelineElement takeFront();
    const StreamPipelineElement& front() const { return elements_.front(); }
    size_t size() const { return elements_.size(); }
    bool empty() const { return elements_.empty(); }
    void clear();

    // Media elements in the queue, with or without a sample.
    uint64_t sampleCount() const { return sampleCount_; }
    // How often the queue has been cleared: tells a caller whether the queue was
    // cleared under it while it held an element taken off the head.
    uint64_t clearCount() const { return clearCount_; }
    // The time of the first sample in queue order; 0 when there is none.
    Time headTimestamp() const;

    // "size", "sampleCount", and "headTimestamp" when it is not 0.
    void writeDiagnostics(JsonBuilder& builder) const;

private:
    // Room for one more, doubling the ring when it is full.
    void makeRoom();

    // A ring that grows to the longest the queue has been and keeps that room, so
    // that an element passing through a queue that fills and empties costs no
    // allocation.
    boost::circular_buffer<StreamPipelineElement> elements_;
    uint64_t sampleCount_ = 0;
    uint64_t clearCount_ = 0;
};

}  // namespace quorvel
