/*
 * Bounds the queue on each push: the sample's time becomes the newest, the element goes in at the
 * back, and dropHead takes the oldest for as long as overBound holds.
 */
#include "clients/backchannel/bounded_audio_queue.h"

#include <utility>
#include <variant>

namespace quorvel {

uint64_t BoundedAudioQueue::push(StreamPipelineElement element) {
    if (const auto* media = std::get_if<MediaStreamElement>(&element); media && media->sample) {
        newest_ = media->sample->info.time;
    }
    elements_.pushBack(std::move(element));
    uint64_t dropped = 0;
    // The element just pushed stays even when it alone is over the bound, so dropHead can count on
    // a next element.
    while (elements_.size() > 1 && overBound()) {
        dropHead();
        ++dropped;
    }
    return dropped;
}

bool BoundedAudioQueue::overBound() const {
    if (elements_.size() > kMaxElements) {
        return true;
    }
    const Time oldest = elements_.headTimestamp();
    // Times that run backwards say nothing about the span; the count still holds.
    return oldest.isValid() && newest_ > oldest && newest_ - oldest > maxSpan_;
}

void BoundedAudioQueue::dropHead() {
    StreamPipelineElement dropped = elements_.takeFront();
    const auto* media = std::get_if<MediaStreamElement>(&dropped);
    if (media == nullptr || !media->metadata) {
        return;
    }
    auto* next = std::get_if<MediaStreamElement>(&elements_.front());
    // A next element with its own description keeps it, since the newer one applies from there on.
    if (next != nullptr && !next->metadata) {
        MediaStreamElement described = *next;
        described.metadata = media->metadata;
        elements_.popFront();
        elements_.pushFront(std::move(described));
    }
}

}  // namespace quorvel
