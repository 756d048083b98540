/*
 * Collects samples into packet_, sends each finished packet to libavcodec and pairs the pictures
 * that come out with the info of the sample that completed them. setTrackInfo() must come before
 * decode(), because it opens the decoder and puts the parameter sets at the front of packet_. An
 * accepted packet leaves its running number, sent as its pts, in pending_, where readFrame() finds
 * it again even if pictures are reordered. state_ decides which samples get in: after an error, a
 * clear or a flush, video waits for a clean sample.
 */
#include "decode/driver/ffmpeg_decoder_driver.h"

#include <algorithm>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "decode/codecs/codec_helper_factory.h"
#include "decode/codecs/codec_ids.h"
#include "foundation/log/ffmpeg_log_hook.h"
#include "foundation/log/logger.h"

namespace quorvel::ffmpeg {

namespace {

const Logger kLog("ffmpegdec");

struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

}  // namespace

FfmpegDecoderDriver::FfmpegDecoderDriver(mtype::MediaType type,
                                         std::shared_ptr<AccelerationContext> accel)
    : mediaType_(type), accel_(std::move(accel)) {
    // FFmpeg's own lines go to their channel from the first decoder on.
    ffmpegLogger();
}

FfmpegDecoderDriver::~FfmpegDecoderDriver() {
    closeContext();
    av_frame_free(&frame_);
}

// An open decoder is kept when the codec is the same and the helper sees no need to reopen. The
// parameter sets are written either way, since open() empties packet_ and a kept decoder may need
// changed ones. This also drops the slices of an unfinished picture.
void FfmpegDecoderDriver::setTrackInfo(std::shared_ptr<const media::TrackMetadata> metadata) {
    if (!metadata) {
        logf(kLog, log::Error, "Null metadata passed to the decoder driver");
        return;
    }
    if (metadata->mediaType != mediaType_) {
        logf(kLog, log::Error, "Metadata of media type %s passed to a %s decoder driver",
             metadata->mediaType, mediaType_);
    }
    metadata_ = std::move(metadata);
    logf(kLog, log::Debug, "Setting track info: %s/%s/%d", metadata_->mediaType, metadata_->codec,
         metadata_->clockRate);
    if (context_ == nullptr || codec_ != metadata_->codec || !helper_ ||
        helper_->needsReinit(*metadata_, context_)) {
        open(*metadata_, true);
    }
    writeParameterSets();
}

std::shared_ptr<const media::TrackMetadata> FfmpegDecoderDriver::getOutputMetadata() {
    return media::emptyMetadata();
}

// Closes the old decoder first and sets codec_ and helper_ only after avcodec_open2 succeeded.
// Each throw leaves context_ null, so the next setTrackInfo() tries again.
void FfmpegDecoderDriver::open(const media::TrackMetadata& metadata, bool allowAcceleration) {
    closeContext();
    logf(kLog, log::Debug, "Initializing decoder of type %s/%s", metadata.mediaType,
         metadata.codec);
    const AVCodec* decoder = nullptr;
    accelerated_ = false;
    if (accel_ && allowAcceleration) {
        decoder = accel_->findDecoder(metadata.mediaType, metadata.codec);
        accelerated_ = decoder != nullptr;
    }
    if (decoder == nullptr) {
        decoder = avcodec_find_decoder(toAvCodecId(metadata));
    }
    if (decoder == nullptr) {
        logf(kLog, log::Warning, "Decoder not found for type %s", metadata.codec);
        throw DecodeError("No decoder found");
    }
    std::shared_ptr<FfmpegCodecHelper> helper =
        createCodecHelper(metadata.mediaType, metadata.codec);
    if (!helper) {
        logf(kLog, log::Warning, "Failed to create a codec helper for %s/%s/%d", metadata.mediaType,
             metadata.codec, metadata.clockRate);
        throw DecodeError("Failed to create codec helper");
    }
    context_ = avcodec_alloc_context3(decoder);
    if (context_ == nullptr) {
        logf(kLog, log::Warning, "Failed to create decoder of type %s", metadata.codec);
        throw DecodeError("Failed to open decoder");
    }
    // negotiateFormat() is static and finds its driver through this pointer.
    context_->opaque = this;
    helper->configureContext(metadata, context_);
    if (accelerated_) {
        context_->get_format = &FfmpegDecoderDriver::negotiateFormat;
        // The context takes over this reference and releases it in avcodec_free_context.
        context_->hw_device_ctx = accel_->getDeviceRef();
        context_->hwaccel_flags |= AV_HWACCEL_FLAG_ALLOW_PROFILE_MISMATCH;
    }
    if (const int result = avcodec_open2(context_, decoder, nullptr); result < 0) {
        logf(kLog, log::Warning, "Failed to open decoder of type %s: %d", metadata.codec, result);
        closeContext();
        throw DecodeError("Failed to open decoder");
    }
    codec_ = metadata.codec;
    helper_ = std::move(helper);
}

void FfmpegDecoderDriver::closeContext() {
    pending_.clear();
    avcodec_free_context(&context_);
    codec_ = static_cast<mtype::CodecType>(0);
    accelerated_ = false;
    packet_.clear();
    firstPacket_ = true;
}

// Starts packet_ afresh, so restart(), which gets here through both clear() and setTrackInfo(),
// still leaves one copy of the sets.
void FfmpegDecoderDriver::writeParameterSets() {
    packet_.clear();
    if (context_ == nullptr || !helper_ || !metadata_) {
        return;
    }
    std::vector<uint8_t> parameterSets;
    helper_->writeParameterSets(*metadata_, context_, parameterSets);
    packet_.append(parameterSets.data(), parameterSets.size());
}

void FfmpegDecoderDriver::restart() {
    if (!metadata_) {
        logf(kLog, log::Warning, "Unable to restart decoder without metadata");
        return;
    }
    clear();
    setTrackInfo(metadata_);
}

bool FfmpegDecoderDriver::admit(const MediaSample& sample) {
    switch (state_) {
        case State::Decoding:
            return true;
        case State::Draining:
            // decode() ends the drain before it asks.
            return false;
        // Audio goes straight in, video only with a clean sample. clear() leaves Failed as it is,
        // so the restart after an error waits for a sample that can start decoding again.
        case State::AwaitingKey:
        case State::Failed:
            if (mediaType_ != mtype::Audio && !sample.info.clean) {
                return false;
            }
            if (state_ == State::Failed) {
                restart();
                if (context_ == nullptr) {
                    logf(kLog, log::Debug, "Failed to restart decoder after error");
                    return false;
                }
            }
            state_ = State::Decoding;
            return true;
    }
    return false;
}

bool FfmpegDecoderDriver::decode(MediaSamplePtr sample) {
    if (context_ == nullptr) {
        logf(kLog, log::Error, "Can't handle sample %s: decoder not initialized", *sample);
        return true;
    }
    // Samples are refused until readFrame() has emptied pending_. The restart is needed because
    // libavcodec takes no packets after a drain until its buffers are flushed.
    if (state_ == State::Draining) {
        if (!pending_.empty()) {
            logf(kLog, log::Debug,
                 "Unable to process more frames until flush is complete (%u remain)",
                 pending_.size());
            return false;
        }
        logf(kLog, log::Debug, "Flush completed resetting context before next frame");
        restart();
        if (context_ == nullptr) {
            logf(kLog, log::Debug, "Failed to restart decoder after flush complete");
            return false;
        }
        state_ = State::AwaitingKey;
    }
    if (!admit(*sample)) {
        return true;
    }
    if (codec_ == mtype::H264 && helper_->shouldSkip(*sample)) {
        return true;
    }
    const std::size_t sampleStart = packet_.size();
    const BufferChain* payload = sample->data.get();
    if (payload == nullptr ||
        !packet_.appendSample(helper_->packetPrefix(), helper_->packetPrefixSize(), *payload)) {
        return true;
    }
    // A video picture can span samples: of three slices, the first two only grow packet_ and the
    // third, with frameEnd set, sends it. Audio is sent sample by sample.
    if (mediaType_ == mtype::Video && !sample->info.frameEnd) {
        return true;
    }

    PacketPtr packet(av_packet_alloc());
    packet->data = const_cast<uint8_t*>(packet_.data());
    packet->size = static_cast<int>(packet_.size());
    // pts_ moves on only when the packet is accepted: from 0, the first packet gets 1, and gets 1
    // again if it was refused. clear() does not reset the count, so a new start reuses no number.
    packet->pts = pts_ + 1;
    logf(kLog, log::Debug, "Decoding sample at %s, data size = %u", sample->info.time,
         packet_.size());
    int result = avcodec_send_packet(context_, packet.get());
    // A refusal of the first packet since an open or clear() switches to software, and false has
    // the sample offered again. A later one counts as a decode error and sets Failed.
    if (accelerated_ && (context_->pix_fmt == AV_PIX_FMT_NONE || result == AVERROR(EINVAL))) {
        if (firstPacket_ && metadata_) {
            logf(kLog, log::Warning,
                 "Failed to GPU decode. Switching to software decoder. Sample: %s", *sample);
            fallBackToSoftware(sampleStart);
            return false;
        }
        result = AVERROR(EINVAL);
    }
    if (result == AVERROR(EAGAIN)) {
        // The decoder wants its pictures read first; this sample goes in whole later.
        packet_.truncate(sampleStart);
        return false;
    }
    // The packet is not reference counted, so libavcodec has made its own copy of the bytes.
    packet_.clear();
    firstPacket_ = false;
    if (result >= 0 || result == AVERROR_EOF) {
        pts_ = packet->pts;
        if (pending_.size() == kMaxPendingPackets) {
            pending_.pop_front();
        }
        pending_.push_back({pts_, sample->info});
    } else {
        logf(kLog, log::Error, "Failed to decode sample %s: %d", *sample, result);
        state_ = State::Failed;
    }
    return true;
}

// The kept bytes already begin with the parameter sets; open() empties packet_ after clear() has
// written them, so they are not doubled. The state skips AwaitingKey because the sample offered
// again may be a later slice that is not clean.
void FfmpegDecoderDriver::fallBackToSoftware(std::size_t sampleStart) {
    const std::vector<uint8_t> kept(packet_.data(), packet_.data() + sampleStart);
    clear();
    open(*metadata_, false);
    packet_.append(kept.data(), kept.size());
    state_ = State::Decoding;
}

void FfmpegDecoderDriver::flush() {
    if (context_ == nullptr || state_ == State::Draining) {
        return;
    }
    // Slices of an unfinished picture are discarded. The null packet below announces the end of
    // input, and AVERROR_EOF only means that was already known.
    packet_.clear();
    logf(kLog, log::Debug, "Flushing decoder");
    state_ = State::Draining;
    if (const int result = avcodec_send_packet(context_, nullptr);
        result < 0 && result != AVERROR_EOF) {
        logf(kLog, log::Error, "Failed to flush decoder: %d", result);
    }
}

// Finds the entry by number, wherever it stands. If packets 1, 2 and 3 hold an I, a P and a B
// picture, they come out as 1, 3, 2, and entry 2 stays while 3 is taken.
bool FfmpegDecoderDriver::takePending(int64_t pts, SampleInfo& info) {
    auto match = std::find_if(pending_.begin(), pending_.end(),
                              [pts](const Pending& entry) { return entry.pts == pts; });
    if (match == pending_.end() && mediaType_ == mtype::Audio && !pending_.empty()) {
        // Audio is never reordered; a decoder that moves a block's time (priming
        // samples cut off) still hands the blocks out in packet order.
        match = pending_.begin();
    }
    if (match == pending_.end()) {
        return false;
    }
    info = match->info;
    // Packets older than the match that made no picture are not waited for.
    pending_.erase(match);
    return true;
}

MediaFramePtr FfmpegDecoderDriver::readFrame(bool& more) {
    if (context_ == nullptr || pending_.empty()) {
        return {};
    }
    if (frame_ == nullptr) {
        frame_ = av_frame_alloc();
    }
    // Bounded: a picture without its sample is dropped and the decoder holds few.
    while (!pending_.empty()) {
        const int result = avcodec_receive_frame(context_, frame_);
        // While draining, anything but a picture ends the drain. Emptying pending_ is what lets
        // decode() accept samples again.
        if (result != 0 && state_ == State::Draining && !pending_.empty()) {
            logf(kLog, log::Warning, "Flushing complete with %u blocked frames", pending_.size());
            pending_.clear();
        }
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            return {};
        }
        if (result < 0) {
            logf(kLog, log::Error, "Failed to read decoded sample: %d", result);
            state_ = State::Failed;
            return {};
        }
        SampleInfo info;
        if (!takePending(frame_->pts, info)) {
            logf(kLog, log::Notice, "Can't find sample info for pts %d", frame_->pts);
            continue;
        }
        MediaFramePtr made = helper_->makeFrame(frame_, accelerated_ ? accel_ : nullptr);
        if (!made) {
            return {};
        }
        // The made frame holds the old picture now. If this allocation fails, the next readFrame()
        // tries again.
        frame_ = av_frame_alloc();
        made->setSampleInfo(info);
        more = false;
        return made;
    }
    return {};
}

void FfmpegDecoderDriver::clear() {
    logf(kLog, log::Debug, "Clearing decoder");
    pending_.clear();
    av_frame_free(&frame_);
    if (context_ != nullptr) {
        // Every decoder can be flushed and stays open for the next start.
        avcodec_flush_buffers(context_);
    }
    writeParameterSets();
    if (state_ == State::Draining || state_ == State::Decoding) {
        state_ = State::AwaitingKey;
    }
    firstPacket_ = true;
}

// Takes the first offered format that is the acceleration context's own or a software one. Offered
// another device's format, then the context's, then yuv420p, it picks the second. AV_PIX_FMT_NONE
// ends the list and, when returned, refuses them all; decode() checks pix_fmt for it.
AVPixelFormat FfmpegDecoderDriver::negotiateFormat(AVCodecContext* context,
                                                   const AVPixelFormat* offered) {
    auto* driver = static_cast<FfmpegDecoderDriver*>(context->opaque);
    if (driver == nullptr || !driver->accel_) {
        return AV_PIX_FMT_NONE;
    }
    for (const AVPixelFormat* format = offered; *format != AV_PIX_FMT_NONE; ++format) {
        const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(*format);
        if (*format == driver->accel_->getPixelFormat() ||
            (descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL) == 0)) {
            return *format;
        }
    }
    logf(kLog, log::Debug, "Did not find valid pixel format");
    return AV_PIX_FMT_NONE;
}

}  // namespace quorvel::ffmpeg
