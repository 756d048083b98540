#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "clients/backchannel/backchannel_request.h"
#include "clients/backchannel/ryx_audio_streamer.h"
#include "clients/pipeline/track_metadata.h"
#include "foundation/base/media_types.h"
#include "foundation/base/time.h"
#include "ryx/connect/ryx_connect_client.h"

namespace quorvel {

class NativeContext;

// The description of the operator's audio on its way to the cameras: one channel
// at `sampleRate`, 8 bits a sample for G.711, 16 for 16-bit PCM, 0 otherwise.
std::shared_ptr<const TrackMetadata> backchannelTrack(mtype::CodecType codec, uint32_t sampleRate);

// The host's audio back channel to the cameras of one device: a streamer with a
// back channel per request, started at once, fed the host's encoded audio blocks
// unchanged. Made, used and released under the reactor lock.
class NativeAudioBackchannel {
public:
    NativeAudioBackchannel(std::shared_ptr<NativeContext> context,
                           std::shared_ptr<RyxConnectClient> connectClient, mtype::CodecType codec,
                           uint32_t sampleRate, const std::vector<BackchannelRequest>& requests);
    NativeAudioBackchannel(const NativeAudioBackchannel&) = delete;
    NativeAudioBackchannel& operator=(const NativeAudioBackchannel&) = delete;

    // One block stamped `time`; the first block carries the track description.
    // Empty bytes send an element without a sample. Throws std::bad_alloc when no
    // buffer can be had.
    void send(const Time& time, const std::vector<uint8_t>& bytes);

private:
    // Released in reverse: the description, the streamer, then the context.
    std::shared_ptr<NativeContext> context_;
    std::shared_ptr<RyxAudioStreamer> streamer_;
    std::shared_ptr<const TrackMetadata> track_;
    bool metadataSent_ = false;
};

}  // namespace quorvel
