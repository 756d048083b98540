/*
 * Holds stream markers back until the pictures queued before them are dealt with. New entries take
 * rising positions, and a marker records the newest one at its arrival. Handled pictures, a flush
 * or the size bound remove entries, which lets takeDue() release markers in order.
 */
#include "playback/control/pending_samples.h"

#include <algorithm>

namespace quorvel {

bool PendingSamples::addSample(const Time& time) {
    // Sharing an entry across a marker would make the marker wait for a sample queued after it.
    const bool markerBehindNewest = !markers_.empty() && markers_.back().after == lastPosition_;
    if (!entries_.empty() && entries_.back().time == time && !markerBehindNewest) {
        return false;
    }
    entries_.push_back(Entry{++lastPosition_, time});
    if (entries_.size() > kMaxPictures) {
        entries_.pop_front();
    }
    // The count runs on past 64 until a picture resets it, so equality reports once.
    return ++withoutPicture_ == kMaxPictures;
}

void PendingSamples::pictureDecoded() {
    withoutPicture_ = 0;
}

bool PendingSamples::isBefore(const Time& a, const Time& b) const {
    return backwards_ ? b < a : a < b;
}

void PendingSamples::pictureHandled(const Time& time) {
    const auto match = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const Entry& e) { return e.time == time; });
    if (match == entries_.end()) {
        return;
    }
    if (lastHandled_.isValid() && time != lastHandled_) {
        backwards_ = time < lastHandled_;
    }
    lastHandled_ = time;
    // Copied because erasing invalidates match. With times 3, 1, 2 queued forwards, handling 1
    // keeps 3, which shows later.
    const uint64_t position = match->position;
    std::erase_if(entries_, [&](const Entry& e) {
        return e.position == position || (e.position < position && isBefore(e.time, time));
    });
}

void PendingSamples::flushed() {
    entries_.clear();
}

StreamMarker& PendingSamples::newMarker() {
    if (markers_.empty() || markers_.back().after != lastPosition_) {
        markers_.push_back(Waiting{lastPosition_, StreamMarker{}});
    }
    return markers_.back().marker;
}

void PendingSamples::addGap(const Time& from, const Time& to) {
    StreamMarker& marker = newMarker();
    marker.gapFrom = from;
    marker.gapTo = to;
}

void PendingSamples::addEndOfStream() {
    newMarker().endOfStream = true;
}

void PendingSamples::addError(streamerror::StreamError error) {
    newMarker().error = error;
}

std::optional<StreamMarker> PendingSamples::takeDue() {
    // Both queues rise in position, so their fronts suffice: entry 5 blocks a marker after 5,
    // entry 6 does not.
    if (markers_.empty() ||
        (!entries_.empty() && entries_.front().position <= markers_.front().after)) {
        return std::nullopt;
    }
    const StreamMarker marker = markers_.front().marker;
    markers_.pop_front();
    return marker;
}

void PendingSamples::clear() {
    entries_.clear();
    markers_.clear();
    withoutPicture_ = 0;
    lastHandled_ = Time();
    backwards_ = false;
}

}  // namespace quorvel
