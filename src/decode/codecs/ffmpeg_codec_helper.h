#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "decode/accel/acceleration_context.h"
#include "decode/codecs/track_metadata.h"
#include "decode/frames/media_frame.h"
#include "foundation/buffers/media_sample.h"
#include "foundation/buffers/sample_pool.h"

namespace quorvel::ffmpeg {

// What the codec-neutral decoder driver must know of one codec: how to set up the
// codec context from the track description, which bytes lead the first packet
// and every sample, which samples to leave out, when a new description needs a
// fresh decoder, and how a decoded FFmpeg frame becomes a MediaFrame. The driver
// makes one per decoder it opens and uses it from one decoder thread at a time.
class FfmpegCodecHelper {
public:
    virtual ~FfmpegCodecHelper() = default;

    // Before avcodec_open2.
    virtual void configureContext(const media::TrackMetadata& metadata,
                                  AVCodecContext* context) = 0;
    // Appends what leads the first packet after an opening; returns its length.
    virtual std::size_t writeParameterSets(const media::TrackMetadata& metadata,
                                           AVCodecContext* context,
                                           std::vector<uint8_t>& packet) = 0;
    // True when `metadata` cannot be decoded by the open `context`.
    virtual bool needsReinit(const media::TrackMetadata& metadata, AVCodecContext* context) = 0;
    virtual bool shouldSkip(const MediaSample& sample) = 0;
    // The packet as a sample a device would send; null when it holds none.
    virtual MediaSamplePtr makeSample(const AVPacket* packet, SamplePool& pool) = 0;
    // Takes ownership of `frame` when it returns a frame; null leaves it with the
    // caller.
    virtual MediaFramePtr makeFrame(AVFrame* frame,
                                    const std::shared_ptr<AccelerationContext>& accel) = 0;
    virtual std::shared_ptr<const media::TrackMetadata> makeMetadata(
        const AVCodecContext* context) = 0;
    // The bytes in front of every sample's payload in a packet; null when none.
    virtual const uint8_t* packetPrefix() const = 0;
    virtual std::size_t packetPrefixSize() const = 0;
};

// Copies the whole packet into a new pooled sample of its size; null for an empty
// packet.
MediaSamplePtr copyPacketToSample(const uint8_t* data, std::size_t size, SamplePool& pool);

}  // namespace quorvel::ffmpeg
