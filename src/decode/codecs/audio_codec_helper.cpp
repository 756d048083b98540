/*
 * Fits an FFmpeg audio context to a track description and turns packets, frames and contexts back
 * into the program's own samples, frames and metadata. configureContext has to run before the
 * decoder is opened: it sets the rate, channels or code size that raw and G.726 bytes do not
 * carry, and copies the first configuration blob into the extradata. needsReinit later compares a
 * new description with what that context holds.
 */
#include "decode/codecs/audio_codec_helper.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

#include "decode/codecs/codec_ids.h"
#include "decode/frames/frame_format.h"

namespace quorvel::ffmpeg {

namespace {

// AVFrame::data has eight plane pointers, so makeFrame must not ask it for a ninth.
constexpr std::size_t kMaxAudioPlanes = 8;

bool isG726Size(int64_t bits) {
    return bits >= AudioCodecHelper::kMinG726Bits && bits <= AudioCodecHelper::kMaxG726Bits;
}

// The old layout is released first because it may own memory, and the context may already hold
// one, such as the stereo layout of an earlier setup.
void setLayout(AVCodecContext* context, const PcmLayout& layout) {
    av_channel_layout_uninit(&context->ch_layout);
    av_channel_layout_default(&context->ch_layout, static_cast<int>(layout.channels));
    context->sample_rate = static_cast<int>(layout.sampleRate);
}

bool plausibleRate(uint32_t rate) {
    return rate >= AudioCodecHelper::kMinSampleRate && rate <= AudioCodecHelper::kMaxSampleRate;
}

bool plausibleChannels(uint32_t channels) {
    return channels >= 1 && channels <= AudioCodecHelper::kMaxChannels;
}

// Bits one sample of one channel takes on the wire.
uint32_t codedBits(mtype::CodecType codec) {
    return codec == mtype::LinearPcm16 ? 16 : 8;
}

// The context frees its extradata with av_free, so it must come from FFmpeg's
// allocator, padded as the decoders read past the end.
void setExtradata(AVCodecContext* context, const std::vector<uint8_t>& configuration) {
    // Pointer and size are cleared before the allocation, so when it throws the context is left
    // without extradata and not with a freed pointer.
    av_freep(&context->extradata);
    context->extradata_size = 0;
    auto* bytes =
        static_cast<uint8_t*>(av_mallocz(configuration.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (bytes == nullptr) {
        throw std::bad_alloc();
    }
    std::copy(configuration.begin(), configuration.end(), bytes);
    context->extradata = bytes;
    context->extradata_size = static_cast<int>(configuration.size());
}

}  // namespace

PcmLayout pcmLayout(const media::TrackMetadata& metadata, mtype::CodecType codec) {
    PcmLayout layout;
    const auto* audio = std::get_if<media::AudioInfo>(&metadata.info);
    // The rate is settled before the channels, which are derived from it. It ends between 4000 and
    // 192000 on every path, so monoRate below is never zero.
    if (audio != nullptr && plausibleRate(audio->sampleRate)) {
        layout.sampleRate = audio->sampleRate;
    } else if (plausibleRate(metadata.clockRate)) {
        layout.sampleRate = metadata.clockRate;
    }
    if (audio != nullptr && plausibleChannels(audio->channels)) {
        // Without a usable channel count the bit rate decides: PCM at 44100 Hz takes 44100 * 16 =
        // 705600 bits a second per channel, so 1411200 means 2. A bit rate of 0 divides evenly but
        // yields 0 channels, which is refused, and mono stays.
        layout.channels = audio->channels;
    } else if (const uint64_t monoRate = uint64_t{layout.sampleRate} * codedBits(codec);
               metadata.bitRate % monoRate == 0 &&
               plausibleChannels(static_cast<uint32_t>(metadata.bitRate / monoRate))) {
        layout.channels = static_cast<uint32_t>(metadata.bitRate / monoRate);
    }
    return layout;
}

int g726BitsPerSample(const media::TrackMetadata& metadata) {
    const uint32_t rate = AudioCodecHelper::kNarrowbandRate;
    // 32000 / 8000 gives 4 bits. 33000 leaves a remainder and 64000 gives 8, past the largest
    // size, so both fall through to the audio information.
    if (metadata.bitRate % rate == 0 && isG726Size(metadata.bitRate / rate)) {
        return static_cast<int>(metadata.bitRate / rate);
    }
    if (const auto* audio = std::get_if<media::AudioInfo>(&metadata.info);
        audio != nullptr && isG726Size(audio->bitsPerSample)) {
        return static_cast<int>(audio->bitsPerSample);
    }
    return AudioCodecHelper::kDefaultG726Bits;
}

void AudioCodecHelper::configureContext(const media::TrackMetadata& metadata,
                                        AVCodecContext* context) {
    if (codec_ == mtype::G711 || codec_ == mtype::LinearPcm16) {
        // Raw samples: nothing in the bytes says how fast they play.
        setLayout(context, pcmLayout(metadata, codec_));
    }
    if (codec_ == mtype::G726) {
        // The decoder cannot tell its code size from the bytes.
        setLayout(context, PcmLayout{});
        context->bits_per_coded_sample = g726BitsPerSample(metadata);
    }
    // Only the first blob counts. The extradata is a separate copy that the context owns, and a
    // description without configuration leaves it as it was.
    if (!metadata.configuration.empty()) {
        configuration_ = metadata.configuration[0];
        setExtradata(context, configuration_);
    }
}

bool AudioCodecHelper::needsReinit(const media::TrackMetadata& metadata, AVCodecContext* context) {
    // Both sides ask "is it A-law?", so a profile of 0 or 2 matches a mu-law context alike.
    if (codec_ == mtype::G711 &&
        (context->codec_id == AV_CODEC_ID_PCM_ALAW) != (metadata.profile == kG711ALawProfile)) {
        // Switching between mu-law and A-law keeps the codec type.
        return true;
    }
    if (context->extradata == nullptr || metadata.configuration.empty()) {
        return false;
    }
    // Sizes are compared first, which keeps std::equal from reading past the extradata.
    const std::vector<uint8_t>& blob = metadata.configuration[0];
    return blob.size() != static_cast<std::size_t>(context->extradata_size) ||
           !std::equal(blob.begin(), blob.end(), context->extradata);
}

MediaSamplePtr AudioCodecHelper::makeSample(const AVPacket* packet, SamplePool& pool) {
    return copyPacketToSample(packet->data, static_cast<std::size_t>(packet->size), pool);
}

MediaFramePtr AudioCodecHelper::makeFrame(AVFrame* frame,
                                          const std::shared_ptr<AccelerationContext>&) {
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const int planeBytes = av_get_bytes_per_sample(format) * frame->nb_samples;
    // Planar formats keep one plane per channel: 1024 float samples make planes of 1024 * 4 = 4096
    // bytes, two of them in stereo.
    const std::size_t planes =
        av_sample_fmt_is_planar(format) != 0
            ? std::min<std::size_t>(static_cast<std::size_t>(frame->ch_layout.nb_channels),
                                    kMaxAudioPlanes)
            : 1;
    std::array<int32_t, kMaxAudioPlanes> sizes{};
    sizes.fill(planeBytes);
    MediaFrame::Builder builder(mtype::Audio, toAudioFrameFormat(format),
                                &FfmpegFrameDeleter::instance());
    builder.buffers(frame->data, sizes.data(), planes)
        .sampleRate(static_cast<uint64_t>(frame->sample_rate))
        .channels(static_cast<uint64_t>(frame->ch_layout.nb_channels));
    MediaFramePtr wrapped(builder.buildNew());
    // The planes point into the AVFrame's memory, so the wrapper takes the frame along and the
    // caller must not free it after a successful return.
    wrapped->setCustomData(frame, MediaFrame::CustomDataHint::AvFrame);
    return wrapped;
}

std::shared_ptr<const media::TrackMetadata> AudioCodecHelper::makeMetadata(
    const AVCodecContext* context) {
    auto metadata = std::make_shared<media::TrackMetadata>();
    const auto [type, codec] = fromAvCodecId(context->codec_id);
    metadata->mediaType = mtype::Audio;
    metadata->codec = codec;
    metadata->clockRate = static_cast<uint32_t>(context->sample_rate);
    // The bytes are copied, so the metadata stays valid once the context and its extradata are
    // freed.
    if (context->extradata != nullptr && context->extradata_size > 0) {
        metadata->configuration.emplace_back(context->extradata,
                                             context->extradata + context->extradata_size);
    }
    metadata->info = media::AudioInfo{static_cast<uint32_t>(context->sample_rate),
                                      static_cast<uint32_t>(context->ch_layout.nb_channels),
                                      static_cast<uint32_t>(context->bits_per_coded_sample)};
    return metadata;
}

}  // namespace quorvel::ffmpeg
