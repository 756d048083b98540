#pragma once

#include <memory>

#include "decode/codecs/track_metadata.h"
#include "decode/frames/media_frame.h"
#include "foundation/buffers/media_sample.h"

namespace quorvel {

// Turns the samples of one track into frames. Synchronous: the caller offers a
// sample, then reads the frames it made, one call at a time from one thread.
class DecoderDriver {
public:
    virtual ~DecoderDriver() = default;

    // Before the first decode, and whenever the track's description changes.
    virtual void setTrackInfo(std::shared_ptr<const media::TrackMetadata> metadata) = 0;
    virtual std::shared_ptr<const media::TrackMetadata> getOutputMetadata() = 0;
    // True when the sample is consumed (decoded, held inside the decoder, skipped or
    // dropped); false when nothing of it was taken and it may be offered again
    // after the waiting frames are read.
    virtual bool decode(MediaSamplePtr sample) = 0;
    // Starts draining: readFrame then delivers the pictures still inside.
    virtual void flush() = 0;
    // The next frame, or null. Clears `more` when it returns a frame.
    virtual MediaFramePtr readFrame(bool& more) = 0;
    // Drops pending work; the decoder stays usable for a new start.
    virtual void clear() = 0;
};

}  // namespace quorvel
