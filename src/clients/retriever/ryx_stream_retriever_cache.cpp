// Starts that RyxStreamRetriever serves from its GOP cache, without asking the
// device: the replay of the cached samples from the key frame at or before the
// start.

#include <exception>
#include <utility>
#include <vector>

#include "clients/retriever/ryx_stream_retriever.h"
#include "foundation/log/logger.h"

namespace quorvel {
namespace {

const Logger kLog("ryxretriever");

}  // namespace

bool RyxStreamRetriever::startFromCache(const Time& time, dir::Direction direction) {
    logf(kLog, log::Debug, "%s start(%s, %s): Cache range is %s - %s", logTag_, time.toString(),
         toText(direction), gopCache_.firstTime().toString(), gopCache_.lastTime().toString());
    const auto start = gopCache_.startIndex(time);
    if (!start) {
        return false;
    }
    logf(kLog, log::Debug, "%s Starting new section from cache", logTag_);
    queue_.clear();
    lastVideoTimestamp_ = time;
    // The replay finds its first entry again by number: the cache may move on first.
    replayFrom_ = gopCache_.at(*start).sequenceNumber;
    reactor_->post(postToken_, [this] {
        const auto self = holdSelf();
        replayFromCache();
    });
    return true;
}

void RyxStreamRetriever::replayFromCache() {
    if (!replayFrom_) {
        return;
    }
    const uint64_t firstSequenceNumber = *replayFrom_;
    replayFrom_.reset();
    std::vector<GopCache::Entry> entries;
    bool found = false;
    for (size_t i = 0; i < gopCache_.size(); ++i) {
        found = found || gopCache_.at(i).sequenceNumber == firstSequenceNumber;
        if (found) {
            entries.push_back(gopCache_.at(i));
        }
    }
    if (entries.empty()) {
        logf(kLog, log::Notice, "%s Cached start is gone, replaying nothing", logTag_);
        return;
    }
    try {
        queueElement(StreamEvent{streamevent::NewSection, streamerror::NoError});
        trackInfoSent_.clear();
        for (const GopCache::Entry& entry : entries) {
            // The cached sample went into the pipeline before and may be decoding
            // on a pool thread now: the replay hands on a header of its own,
            // sharing the payload, and never writes to the cached one.
            MediaSamplePtr replayed = replayHeaders_.cloneSample(entry.sample);
            replayed->info.sessionId = sessionId_;
            const auto trackId = static_cast<int32_t>(replayed->info.trackId);
            if (trackId == videoTrackId_) {
                // The device's next sample follows the newest cached one, not the
                // start time: measured from there it is no gap.
                lastVideoTimestamp_ = replayed->info.time;
            }
            queueElement(MediaStreamElement{takeUnsentDescription(trackId), std::move(replayed),
                                            entry.sequenceNumber});
        }
    } catch (const std::exception& e) {
        logf(kLog, log::Error, "%s Replay from cache failed: %s", logTag_, e.what());
    }
}

}  // namespace quorvel
