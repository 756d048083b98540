/*
 * Keeps recent samples in a deque that starts on a video key frame, so that playback can begin
 * from memory. Adding appends one sample and then drops whole GOPs from the front until the span
 * and byte bounds hold, or empties the cache when the GOP left is too large by itself. The byte
 * and GOP counters change together with the deque, and the lookup of a start position only reads
 * it.
 */
#include "clients/retriever/gop_cache.h"

#include "foundation/log/logger.h"

namespace quorvel {
namespace {

const Logger kLog("ryxretriever");

}  // namespace

void GopCache::add(const MediaSamplePtr& sample, uint64_t sequenceNumber, int32_t videoTrackId,
                   const std::string& logTag) {
    videoTrackId_ = videoTrackId;
    const bool key = isKeyFrame(sample);
    if (entries_.empty() && !key) {
        return;
    }
    entries_.push_back({sample, sequenceNumber});
    bytes_ += costOf(sample);
    if (key) {
        ++gopCount_;
    }
    // The newest GOP is spared by gopCount_ > 1. With a 30 s span and key frames at 0, 10 and 31
    // s, the sample at 31 s drops the GOP at 0 and keeps the one at 10, which is 21 s back.
    while (!entries_.empty() && gopCount_ > 1 &&
           (sample->info.time - entries_.front().sample->info.time > span_ || bytes_ > maxBytes_)) {
        dropOldestGop(logTag);
    }
    if (bytes_ > maxBytes_) {
        logf(kLog, log::Notice, "%s GOP of %u bytes exceeds the cache bound of %u, dropping it",
             logTag, bytes_, maxBytes_);
        clear();
        return;
    }
    if (entries_.empty() || !isKeyFrame(entries_.front().sample)) {
        logf(kLog, log::Warning, "%s Sample cache is messed up, size is %u!", logTag,
             entries_.size());
        clear();
    }
}

void GopCache::dropOldestGop(const std::string& logTag) {
    logf(kLog, log::Debug, "%s Pruning cached GOP starting from %s", logTag,
         entries_.front().sample->info.time.toString());
    bytes_ -= costOf(entries_.front().sample);
    entries_.pop_front();
    --gopCount_;
    while (!entries_.empty() && !isKeyFrame(entries_.front().sample)) {
        bytes_ -= costOf(entries_.front().sample);
        entries_.pop_front();
    }
}

void GopCache::clear() {
    entries_.clear();
    gopCount_ = 0;
    bytes_ = 0;
}

Time GopCache::firstTime() const {
    return entries_.empty() ? Time() : entries_.front().sample->info.time;
}

Time GopCache::lastTime() const {
    return entries_.empty() ? Time() : entries_.back().sample->info.time;
}

std::optional<size_t> GopCache::startIndex(const Time& time) const {
    if (entries_.empty() || entries_.back().sample->info.time < time) {
        return std::nullopt;
    }
    std::optional<size_t> start;
    // A clean sample of another track counts too, not just a video key frame.
    for (size_t i = 0; i < entries_.size() && entries_[i].sample->info.time <= time; ++i) {
        if (entries_[i].sample->info.clean) {
            start = i;
        }
    }
    return start;
}

uint64_t GopCache::costOf(const MediaSamplePtr& sample) {
    return sample->data.size() + kEntryOverheadBytes;
}

bool GopCache::isKeyFrame(const MediaSamplePtr& sample) const {
    return sample->info.clean && static_cast<int32_t>(sample->info.trackId) == videoTrackId_;
}

}  // namespace quorvel
