/*
 * Keeps a count of media elements in step with a ring buffer that grows on demand. Both push
 * methods and popFront adjust the count by the element's kind, takeFront relies on popFront for
 * it, and clear sets it to 0.
 */
#include "clients/pipeline/pipeline_element_queue.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "foundation/diag/diagnostics_provider.h"

namespace quorvel {

namespace {

constexpr size_t kInitialCapacity = 16;

bool isMedia(const StreamPipelineElement& element) {
    return std::holds_alternative<MediaStreamElement>(element);
}

}  // namespace

void PipelineElementQueue::pushBack(StreamPipelineElement element) {
    const bool media = isMedia(element);
    // Must come before the push: a full circular_buffer does not grow by itself but overwrites the
    // element at its other end.
    makeRoom();
    elements_.push_back(std::move(element));
    sampleCount_ += media ? 1 : 0;
}

void PipelineElementQueue::pushFront(StreamPipelineElement element) {
    const bool media = isMedia(element);
    makeRoom();
    elements_.push_front(std::move(element));
    sampleCount_ += media ? 1 : 0;
}

void PipelineElementQueue::makeRoom() {
    if (elements_.full()) {
        // A new ring has capacity 0, which counts as full, so the first push gives max(16, 0) = 16
        // and the seventeenth element makes it 32.
        elements_.set_capacity(std::max(kInitialCapacity, 2 * elements_.capacity()));
    }
}

void PipelineElementQueue::popFront() {
    sampleCount_ -= isMedia(elements_.front()) ? 1 : 0;
    elements_.pop_front();
}

StreamPipelineElement PipelineElementQueue::takeFront() {
    StreamPipelineElement head = std::move(elements_.front());
    // The moved-from variant still holds the same alternative, so popFront can tell whether to
    // lower the count.
    popFront();
    return head;
}

void PipelineElementQueue::clear() {
    elements_.clear();
    sampleCount_ = 0;
    ++clearCount_;
}

Time PipelineElementQueue::headTimestamp() const {
    for (const StreamPipelineElement& element : elements_) {
        const auto* media = std::get_if<MediaStreamElement>(&element);
        if (media != nullptr && media->sample) {
            return media->sample->info.time;
        }
    }
    return Time();
}

void PipelineElementQueue::writeDiagnostics(JsonBuilder& builder) const {
    builder.addField("size", uint64_t{elements_.size()});
    builder.addField("sampleCount", sampleCount_);
    const Time head = headTimestamp();
    if (head.isValid()) {
        diag::addField(builder, "headTimestamp", head);
    }
}

}  // namespace quorvel
