#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/circular_buffer.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "decode/accel/acceleration_context.h"
#include "decode/codecs/decode_error.h"
#include "decode/codecs/ffmpeg_codec_helper.h"
#include "decode/codecs/packet_buffer.h"
#include "decode/driver/decoder_driver.h"

namespace quorvel::ffmpeg {

// A DecoderDriver on libavcodec's send-packet / receive-frame interface. Decodes on
// the acceleration context's device when it offers a decoder for the track and
// falls back to software when that decoder refuses the first packet. Every picture
// carries the SampleInfo of the sample it was coded in, also when the stream
// reorders pictures. Not thread-safe: one call at a time.
class FfmpegDecoderDriver : public DecoderDriver {
public:
    // Packets accepted whose picture has not come out. Above the deepest reordering
    // H.264 allows (16 pictures), so only packets that made no picture fall out.
    static constexpr std::size_t kMaxPendingPackets = 64;

    FfmpegDecoderDriver(mtype::MediaType type, std::shared_ptr<AccelerationContext> accel);
    ~FfmpegDecoderDriver() override;

    FfmpegDecoderDriver(const FfmpegDecoderDriver&) = delete;
    FfmpegDecoderDriver& operator=(const FfmpegDecoderDriver&) = delete;

    // Throws DecodeError when the decoder cannot be opened.
    void setTrackInfo(std::shared_ptr<const media::TrackMetadata> metadata) override;
    std::shared_ptr<const media::TrackMetadata> getOutputMetadata() override;
    bool decode(MediaSamplePtr sample) override;
    void flush() override;
    // Pictures come out as frames the renderers draw (see VideoCodecHelper). Throws
    // DecodeError for a picture in a format that cannot be converted; that picture
    // is lost, and the next call reads on.
    MediaFramePtr readFrame(bool& more) override;
    void clear() override;

    // The open decoder runs on the acceleration context's device.
    bool accelerated() const { return accelerated_; }

private:
    enum class State {
        AwaitingKey,  // a new start: video waits for a clean sample
        Failed,       // a decode error: the next usable sample re-opens the decoder
        Decoding,
        Draining,  // a flush is under way until its pictures are all read
    };
    struct Pending {
        int64_t pts = 0;
        SampleInfo info;
    };

    void open(const media::TrackMetadata& metadata, bool allowAcceleration);
    void closeContext();
    // Clears and primes the packet with the track's parameter sets again.
    void restart();
    void writeParameterSets();
    // Back to software after the GPU decoder refused the first packet; the bytes
    // collected before `sampleStart` lead the next packet again.
    void fallBackToSoftware(std::size_t sampleStart);
    // Admits or drops a sample by the state; false when it is dropped.
    bool admit(const MediaSample& sample);
    bool takePending(int64_t pts, SampleInfo& info);
    static AVPixelFormat negotiateFormat(AVCodecContext* context, const AVPixelFormat* offered);

    mtype::MediaType mediaType_;
    std::shared_ptr<AccelerationContext> accel_;
    mtype::CodecType codec_ = static_cast<mtype::CodecType>(0);
    bool accelerated_ = false;
    std::shared_ptr<FfmpegCodecHelper> helper_;
    std::shared_ptr<const media::TrackMetadata> metadata_;
    AVFrame* frame_ = nullptr;
    AVCodecContext* context_ = nullptr;
    PacketBuffer packet_;
    // Bounded, and its storage made once: a ring, not a deque that takes and gives
    // back a node every few packets.
    boost::circular_buffer<Pending> pending_{kMaxPendingPackets};
    State state_ = State::AwaitingKey;
    bool firstPacket_ = true;
    int64_t pts_ = 0;
};

}  // namespace quorvel::ffmpeg
