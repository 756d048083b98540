/*
 * Sends audio supplied by the host to the requested backchannels through a streamer. The
 * constructor describes the track, builds the streamer and starts it; send then copies bytes into
 * pooled samples and hands them over as stream elements. The track description travels once, with
 * the first element sent.
 */
#include "bridge/stream/native_audio_backchannel.h"

#include <algorithm>

#include "bridge/context/native_context.h"
#include "clients/pipeline/passthrough_transformer.h"
#include "foundation/buffers/sample_pool.h"

namespace quorvel {
namespace {

uint32_t bitsPerSample(mtype::CodecType codec) {
    switch (codec) {
        case mtype::G711:
            return 8;
        case mtype::LinearPcm16:
            return 16;
        default:
            // Other codecs report 0 bits, so a new codec needs its own case here.
            return 0;
    }
}

// The bytes in a fresh pooled sample stamped `time`.
MediaSamplePtr sampleOf(SamplePool& pool, const Time& time, const std::vector<uint8_t>& bytes) {
    MediaSamplePtr sample = pool.allocateSample(0, bytes.size());
    size_t copied = 0;
    for (BufferHeader* part = sample->data.get()->first(); part != nullptr; part = part->next) {
        // A pooled sample may be a chain of buffers, so the bytes are spread over its parts: 1000
        // bytes over parts of 600 and 400 copy 600, then 400. The remainder caps the last copy,
        // and any part after that takes 0.
        const size_t take = std::min<size_t>(part->size, bytes.size() - copied);
        std::copy_n(bytes.data() + copied, take, part->data());
        copied += take;
    }
    sample->info.time = time;
    return sample;
}

}  // namespace

std::shared_ptr<const TrackMetadata> backchannelTrack(mtype::CodecType codec, uint32_t sampleRate) {
    auto track = std::make_shared<TrackMetadata>();
    track->trackInfo.mediaType = mtype::Audio;
    track->trackInfo.codec = codec;
    track->trackInfo.clockRate = sampleRate;
    // The track is described as mono, so callers must supply single-channel audio.
    track->audioInfo = media::AudioInfo{sampleRate, 1, bitsPerSample(codec)};
    return track;
}

NativeAudioBackchannel::NativeAudioBackchannel(std::shared_ptr<NativeContext> context,
                                               std::shared_ptr<RyxConnectClient> connectClient,
                                               mtype::CodecType codec, uint32_t sampleRate,
                                               const std::vector<BackchannelRequest>& requests)
    : context_(std::move(context)),
      streamer_(std::make_shared<RyxAudioStreamer>(context_->getReactor(), std::move(connectClient),
                                                   std::make_shared<PassthroughTransformer>(),
                                                   requests)),
      track_(backchannelTrack(codec, sampleRate)) {
    streamer_->start();
}

void NativeAudioBackchannel::send(const Time& time, const std::vector<uint8_t>& bytes) {
    MediaStreamElement element;
    // Empty input gives an element without a sample; on the first call that element still carries
    // the track description.
    if (!bytes.empty()) {
        element.sample = sampleOf(*context_->getSamplePool(), time, bytes);
    }
    if (!metadataSent_) {
        element.metadata = track_;
        metadataSent_ = true;
    }
    streamer_->send(element);
}

}  // namespace quorvel
