#pragma once

#include <deque>
#include <optional>

#include "clients/pipeline/track_transformer.h"

namespace quorvel {

// Hands samples and descriptions on unchanged, first in, first out. The first
// sample after a description change (in codec, clock rate, profile or codec
// configuration) carries the change.
class PassthroughTransformer : public TrackTransformer {
public:
    bool setInputTrackInfo(const TrackMetadata& metadata) override;
    bool getOutputTrackInfo(TrackInfo& out) override;
    bool getOutputVideoInfo(media::VideoInfo& out) override;
    bool getOutputAudioInfo(media::AudioInfo& out) override;
    void addInputSample(MediaSamplePtr sample) override;
    MediaSamplePtr getOutputSample(bool& trackInfoChanged) override;
    void flush() override {}
    void reset() override {}

private:
    bool hasInput_ = false;
    TrackInfo trackInfo_;
    std::optional<media::VideoInfo> videoInfo_;
    std::optional<media::AudioInfo> audioInfo_;
    bool trackInfoChanged_ = false;
    std::deque<MediaSamplePtr> samples_;
};

}  // namespace quorvel
