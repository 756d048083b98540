/*
 * Queues samples and keeps one current track description beside them. setInputTrackInfo decides
 * whether a new description matters to a decoder, and getOutputSample reports that once, with the
 * next sample it returns. The mark is held for the whole transformer and not for each queued
 * sample.
 */
#include "clients/pipeline/passthrough_transformer.h"

#include <utility>

namespace quorvel {

namespace {

// What a decoder has to be told again about; the auxiliary values and the bit
// rate do not count.
bool changesDecoding(const TrackInfo& before, const TrackInfo& after) {
    return before.mediaType != after.mediaType || before.codec != after.codec ||
           before.clockRate != after.clockRate || before.profile != after.profile ||
           before.configuration != after.configuration;
}

}  // namespace

bool PassthroughTransformer::setInputTrackInfo(const TrackMetadata& metadata) {
    // Has to run before trackInfo_ is overwritten, or the new description would be compared with
    // itself.
    trackInfoChanged_ = !hasInput_ || changesDecoding(trackInfo_, metadata.trackInfo);
    trackInfo_ = metadata.trackInfo;
    videoInfo_ = metadata.videoInfo;
    audioInfo_ = metadata.audioInfo;
    hasInput_ = true;
    return true;
}

bool PassthroughTransformer::getOutputTrackInfo(TrackInfo& out) {
    if (!hasInput_) {
        return false;
    }
    out = trackInfo_;
    return true;
}

bool PassthroughTransformer::getOutputVideoInfo(media::VideoInfo& out) {
    if (!hasInput_ || !videoInfo_) {
        return false;
    }
    out = *videoInfo_;
    return true;
}

bool PassthroughTransformer::getOutputAudioInfo(media::AudioInfo& out) {
    if (!hasInput_ || !audioInfo_) {
        return false;
    }
    out = *audioInfo_;
    return true;
}

void PassthroughTransformer::addInputSample(MediaSamplePtr sample) {
    samples_.push_back(std::move(sample));
}

MediaSamplePtr PassthroughTransformer::getOutputSample(bool& trackInfoChanged) {
    if (samples_.empty()) {
        return MediaSamplePtr();
    }
    MediaSamplePtr sample = std::move(samples_.front());
    samples_.pop_front();
    // Runs only with a sample in hand, so a read of an empty queue neither writes the caller's
    // flag nor uses up the pending change.
    trackInfoChanged = std::exchange(trackInfoChanged_, false);
    return sample;
}

}  // namespace quorvel
