#pragma once

#include "clients/pipeline/track_metadata.h"
#include "decode/codecs/track_info.h"
#include "decode/codecs/track_metadata.h"
#include "foundation/buffers/media_sample.h"

namespace quorvel {

// Converts a producer's samples and their track description before they enter a
// pipeline. Reactor thread only.
class TrackTransformer {
public:
    virtual ~TrackTransformer() = default;
    // A new input description; true when it is taken.
    virtual bool setInputTrackInfo(const TrackMetadata& metadata) = 0;
    // Each fills `out` and returns true when there is such an output description.
    virtual bool getOutputTrackInfo(TrackInfo& out) = 0;
    virtual bool getOutputVideoInfo(media::VideoInfo& out) = 0;
    virtual bool getOutputAudioInfo(media::AudioInfo& out) = 0;
    virtual void addInputSample(MediaSamplePtr sample) = 0;
    // The next output sample, or an empty pointer when none is ready; `trackInfoChanged`
    // tells whether the output description changed before this sample.
    virtual MediaSamplePtr getOutputSample(bool& trackInfoChanged) = 0;
    virtual void flush() = 0;
    virtual void reset() = 0;
};

}  // namespace quorvel
