#pragma once

#include <cstddef>
#include <cstdint>

#include "clients/pipeline/pipeline_element_queue.h"
#include "clients/pipeline/stream_pipeline_element.h"
#include "foundation/base/time.h"

namespace quorvel {

// The audio waiting for a back channel, oldest first, bounded by the span of
// audio it holds (by the samples' times) and by a hard count for audio whose
// times do not tell. Beyond either bound the oldest elements go; a track
// description on a dropped element moves on to the new head, so that what is
// sent later is still described. Not thread-safe: the owner guards it.
class BoundedAudioQueue {
public:
    static constexpr size_t kMaxElements = 4096;

    explicit BoundedAudioQueue(const Duration& maxSpan) : maxSpan_(maxSpan) {}

    void setMaxSpan(const Duration& maxSpan) { maxSpan_ = maxSpan; }
    const Duration& maxSpan() const { return maxSpan_; }

    // Appends, then drops from the head while a bound is exceeded; returns how
    // many were dropped.
    uint64_t push(StreamPipelineElement element);
    PipelineElementQueue& elements() { return elements_; }
    size_t size() const { return elements_.size(); }

private:
    bool overBound() const;
    void dropHead();

    Duration maxSpan_;
    PipelineElementQueue elements_;
    // The time of the newest sample pushed; 0 before the first.
    Time newest_;
};

}  // namespace quorvel
