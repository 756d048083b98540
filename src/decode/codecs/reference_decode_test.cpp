/*
 * Each decoding test builds a stream with the CLI, cuts it into Sample values and describes the
 * track in a TrackMetadata. HelperDecoder then takes both: open must come first, since it
 * configures the context and puts the parameter sets into the packet buffer, and decode follows
 * once, since it ends by draining the decoder. The frames gathered on the way are compared with
 * the CLI's output, by MD5 for each picture and byte for byte for audio. A last test covers a
 * codec for which no helper exists.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/md5.h>
}

#include "decode/codecs/codec_helper_factory.h"
#include "decode/codecs/codec_ids.h"
#include "decode/codecs/packet_buffer.h"
#include "decode/codecs/video_codec_helper.h"
#include "decode/frames/frame_format.h"
#include "decode/testing/reference_decoding.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "tests/support/peer_process.h"
#include "tests/support/peer_required.h"
#include "tests/support/reference_media.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

// Decodes media the ffmpeg CLI makes at test time, cut into samples as a device
// sends them, through each codec's helper the way the decoder driver uses it, and
// compares what comes out with the CLI's own decoding of the same input.
namespace quorvel::ffmpeg {
namespace {

using ::quorvel::testing::Bytes;
using ::quorvel::testing::ffmpeg;
using ::quorvel::testing::frameMd5s;
using ::quorvel::testing::pictureMd5;
using ::quorvel::testing::readFile;
using ::quorvel::testing::splitAnnexB;
using ::quorvel::testing::splitEvery;

// One frame of narrowband audio a device sends: 20 ms.
constexpr uint32_t kAudioSampleMs = 20;

// One piece of media as a device would send it. frameEnd marks the last sample of a picture and is
// true by default, which suits audio frames and whole JPEG pictures.
struct Sample {
    Bytes payload;
    bool frameEnd = true;
};

// A decoder opened and fed as the decoder driver does: the helper configures the
// context, its parameter sets lead the first packet, its prefix goes in front of
// every sample, samples of one picture share one packet, and its frames come out
// through makeFrame.
class HelperDecoder {
public:
    // Without a helper, context_ and frame_ stay null. A constructor cannot return a failure, so
    // it is kept in error_ and open reports it.
    HelperDecoder(mtype::MediaType type, mtype::CodecType codec)
        : type_(type), helper_(createCodecHelper(type, codec)) {
        if (!helper_) {
            error_ = "Failed to create codec helper";
            return;
        }
        context_ = avcodec_alloc_context3(avcodec_find_decoder(toAvCodecId(type, codec)));
        frame_ = av_frame_alloc();
    }
    // Both FFmpeg calls accept a pointer to null, so this also works when the constructor gave up
    // early.
    ~HelperDecoder() {
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
    }

    bool open(const media::TrackMetadata& metadata) {
        if (!helper_) {
            return false;
        }
        // The context must be configured before avcodec_open2, because the decoder reads its
        // settings while it is being opened.
        helper_->configureContext(metadata, context_);
        if (avcodec_open2(context_, nullptr, nullptr) < 0) {
            error_ = "Failed to open codec";
            return false;
        }
        Bytes parameterSets;
        helper_->writeParameterSets(metadata, context_, parameterSets);
        // The parameter sets wait in packet_ until the first sample is added behind them. The
        // clear after the first send removes them, so they go out once.
        return packet_.append(parameterSets.data(), parameterSets.size());
    }

    // Runs every sample through the helper and the packet buffer, then drains the decoder. After
    // draining, FFmpeg takes no more packets without a flush, so call this once for each decoder.
    void decode(const std::vector<Sample>& samples, SamplePool& pool) {
        for (const Sample& sample : samples) {
            MediaSamplePtr pooled = pool.allocateSample(1, sample.payload.size());
            pooled->info.frameEnd = sample.frameEnd;
            copyInto(*pooled, sample.payload);
            // A skipped sample adds no bytes, and its frameEnd is not looked at either, so it
            // cannot send out a picture that is still incomplete.
            if (helper_->shouldSkip(*pooled)) {
                continue;
            }
            ASSERT_TRUE(packet_.appendSample(helper_->packetPrefix(), helper_->packetPrefixSize(),
                                             *pooled->data.get()));
            // Only video gathers samples: two slices with frameEnd false and true make one packet.
            // Audio goes out sample by sample, whatever frameEnd says.
            if (type_ == mtype::Video && !sample.frameEnd) {
                continue;
            }
            send(packet_.data(), packet_.size());
            packet_.clear();
        }
        // Null data starts draining, which brings out the pictures the decoder still holds back,
        // for example for reordering.
        send(nullptr, 0);
    }

    const std::vector<MediaFramePtr>& frames() const { return frames_; }
    const std::string& error() const { return error_; }
    FfmpegCodecHelper& helper() { return *helper_; }

private:
    // Spreads the payload over the partitions of the pooled sample, in chain order. The partition
    // sizes together must not exceed the payload, or the copy would read past its end.
    static void copyInto(MediaSample& sample, const Bytes& payload) {
        auto from = payload.begin();
        for (BufferHeader* p = sample.data.get()->first(); p != nullptr; p = p->next) {
            std::copy_n(from, p->size, p->data());
            from += p->size;
        }
    }

    // Sends one packet, or the end of the stream when `data` is null, and collects every frame
    // that is ready. A failed ASSERT here returns only from this method; decode carries on with
    // the next sample.
    void send(const uint8_t* data, std::size_t size) {
        AVPacket* packet = av_packet_alloc();
        // The packet has no buffer reference, so FFmpeg copies the bytes when it needs to keep
        // them, and av_packet_free leaves them alone. That is why decode may clear packet_
        // straight after sending.
        packet->data = const_cast<uint8_t*>(data);
        packet->size = static_cast<int>(size);
        EXPECT_EQ(avcodec_send_packet(context_, data == nullptr ? nullptr : packet), 0);
        av_packet_free(&packet);
        // Receiving until FFmpeg has no more frames leaves the decoder ready to accept the next
        // packet, which the expectation above relies on.
        while (avcodec_receive_frame(context_, frame_) == 0) {
            MediaFramePtr made = helper_->makeFrame(frame_, nullptr);
            ASSERT_TRUE(made);
            frames_.push_back(made);
            // The frame just made has taken over the old AVFrame, so receiving needs a new one.
            // When makeFrame gives null, the old one stays in frame_ for the destructor to free.
            frame_ = av_frame_alloc();
        }
    }

    mtype::MediaType type_;
    std::shared_ptr<FfmpegCodecHelper> helper_;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    PacketBuffer packet_;
    std::vector<MediaFramePtr> frames_;
    std::string error_;
};

// Joins the sound of all frames into one run of bytes. Expecting a single buffer matters for
// planar formats: with one channel, planar and interleaved samples are the same bytes, so the
// result compares directly with the CLI's interleaved output.
Bytes audioBytes(const std::vector<MediaFramePtr>& frames) {
    Bytes out;
    for (const MediaFramePtr& frame : frames) {
        EXPECT_EQ(frame->getBufferCount(), 1u);
        const MediaDataBuffer& plane = frame->getBuffer(0);
        out.insert(out.end(), plane.data, plane.data + plane.length);
    }
    return out;
}

class ReferenceDecodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        TARVO_REQUIRE_AVAILABLE(quorvel::testing::referenceMediaAvailable(),
                                quorvel::testing::kReferenceMediaTool);
    }

    // Cuts a raw stream into 20 ms pieces: 8000 bytes per second gives 160 bytes a sample, 2000
    // gives 40. The multiplication comes before the division, as 20 / 1000 alone would be 0.
    std::vector<Sample> audioSamples(const Bytes& stream, std::size_t bytesPerSecond) {
        std::vector<Sample> samples;
        for (Bytes& piece : splitEvery(stream, bytesPerSecond * kAudioSampleMs / 1000)) {
            samples.push_back({std::move(piece)});
        }
        return samples;
    }

    quorvel::testing::TempDir dir;
    // Must stay declared before `pool`, which is built from it; members are initialised in order
    // of declaration.
    std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>(4096);
    std::shared_ptr<SamplePool> pool = std::make_shared<SamplePool>(buffers);
};

TEST_F(ReferenceDecodeTest, H264PicturesMatchTheReferenceDecodingAndAreCroppedOnce) {
    // 232 rows are coded as 240 with 8 cropped, as many cameras send 1080 lines.
    const std::string path = dir.file("cropped.h264");
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x232:rate=25", "-t", "0.4", "-c:v", "libx264",
            "-pix_fmt", "yuv420p", "-slices", "2", "-bsf:v", "h264_mp4toannexb", "-f", "h264",
            path});
    media::TrackMetadata metadata;
    metadata.mediaType = mtype::Video;
    metadata.codec = mtype::H264;
    std::vector<Sample> samples;
    for (Bytes& unit : splitAnnexB(readFile(path))) {
        // The low five bits of the first byte are the NAL unit type: 7 and 8 are the sequence and
        // picture parameter sets, 1 and 5 the slices of ordinary and IDR pictures. Parameter sets
        // go only into the metadata, so decoding works only if the helper writes them into the
        // first packet.
        const uint8_t type = unit[0] & 0x1f;
        if (type == 7 || type == 8) {
            metadata.configuration.push_back(std::move(unit));
        } else {
            // Two slices a picture: the first does not end it.
            const bool firstSlice = (type == 1 || type == 5) && (unit[1] & 0x80) != 0;
            // A slice header opens with the number of its first macroblock, where 0 is coded as a
            // single 1 bit. A set top bit in the second byte therefore marks the slice that begins
            // a picture. Of two slices, the first gets frameEnd false and the second true.
            samples.push_back({std::move(unit), !firstSlice});
        }
    }
    ASSERT_FALSE(metadata.configuration.empty());

    HelperDecoder decoder(mtype::Video, mtype::H264);
    ASSERT_TRUE(decoder.open(metadata)) << decoder.error();
    decoder.decode(samples, *pool);

    const std::vector<std::string> expected =
        frameMd5s(ffmpeg({"-i", path, "-f", "framemd5", "-"}));
    ASSERT_EQ(decoder.frames().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const MediaFrame& frame = *decoder.frames()[i];
        EXPECT_EQ(frame.getFormat(), frameformat::I420);
        EXPECT_EQ(frame.getHeight(), 232u);
        EXPECT_EQ(frame.getCropBottom(), 0u) << "FFmpeg already cropped this picture";
        EXPECT_EQ(pictureMd5(frame), expected[i]) << "picture " << i;
    }
    // The helper still reports the crop it read from the stream, 240 - 232 = 8 rows, while the
    // software frames above must carry none, or those rows would be cut twice.
    EXPECT_EQ(static_cast<VideoCodecHelper&>(decoder.helper()).crop().bottom, 8u);
}

TEST_F(ReferenceDecodeTest, MjpegPicturesOfAnOddSizeMatchTheReferenceDecoding) {
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=161x121:rate=10", "-t", "0.5", "-c:v", "mjpeg",
            "-pix_fmt", "yuvj420p", "-f", "image2", dir.file("picture%02d.jpg")});
    std::vector<Sample> samples;
    std::vector<std::string> pictures;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        pictures.push_back(entry.path().string());
    }
    // A directory is listed in no particular order. The two-digit numbers make sorting by name the
    // same as sorting by picture, and the samples are read afterwards, so frame i belongs to
    // pictures[i].
    std::sort(pictures.begin(), pictures.end());
    ASSERT_FALSE(pictures.empty());
    for (const std::string& picture : pictures) {
        samples.push_back({readFile(picture)});
    }
    media::TrackMetadata metadata;
    HelperDecoder decoder(mtype::Video, mtype::Mjpeg);
    ASSERT_TRUE(decoder.open(metadata)) << decoder.error();
    decoder.decode(samples, *pool);

    ASSERT_EQ(decoder.frames().size(), pictures.size());
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const MediaFrame& frame = *decoder.frames()[i];
        EXPECT_EQ(frame.getWidth(), 161u);
        // Chroma of an odd height rounds up: 121 rows of luma need (121 + 1) / 2 = 61 rows, where
        // plain halving would lose the last one.
        EXPECT_EQ(frame.getBuffer(1).length, frame.getBuffer(1).stride * 61);
        // Full range as JPEG codes it, brought to the limited range the renderers read.
        const std::vector<std::string> expected = frameMd5s(
            ffmpeg(quorvel::testing::asDrawn({"-i", pictures[i], "-f", "framemd5", "-"})));
        ASSERT_EQ(expected.size(), 1u);
        EXPECT_EQ(pictureMd5(frame), expected[0]) << pictures[i];
    }
}

TEST_F(ReferenceDecodeTest, NarrowbandAudioMatchesTheReferenceDecoding) {
    // One raw audio format. Such files have no header, so `input` must tell the CLI the format and
    // its parameters again. bytesPerSecond is bitRate / 8.
    struct Case {
        std::string name;
        mtype::CodecType codec;
        std::vector<std::string> encode;  // after the input
        std::vector<std::string> input;   // how the CLI reads it back
        uint32_t bitRate;
        std::size_t bytesPerSecond;
    };
    const Case cases[] = {
        {"mulaw",
         mtype::G711,
         {"-f", "mulaw"},
         {"-f", "mulaw", "-ar", "8000", "-ac", "1"},
         64000,
         8000},
        {"s16le",
         mtype::LinearPcm16,
         {"-f", "s16le"},
         {"-f", "s16le", "-ar", "8000", "-ac", "1"},
         128000,
         16000},
        {"g726-16k",
         mtype::G726,
         {"-c:a", "g726", "-b:a", "16k", "-f", "g726"},
         {"-f", "g726", "-code_size", "2", "-sample_rate", "8000"},
         16000,
         2000},
        {"g726-24k",
         mtype::G726,
         {"-c:a", "g726", "-b:a", "24k", "-f", "g726"},
         {"-f", "g726", "-code_size", "3", "-sample_rate", "8000"},
         24000,
         3000},
        {"g726-32k",
         mtype::G726,
         {"-c:a", "g726", "-b:a", "32k", "-f", "g726"},
         {"-f", "g726", "-code_size", "4", "-sample_rate", "8000"},
         32000,
         4000},
        {"g726-40k",
         mtype::G726,
         {"-c:a", "g726", "-b:a", "40k", "-f", "g726"},
         {"-f", "g726", "-code_size", "5", "-sample_rate", "8000"},
         40000,
         5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name + ".raw");
        // Options apply to the file that follows them, so rate and channel count stand behind the
        // input and the codec options of the case come just before the output path.
        std::vector<std::string> encode{
            "-f",   "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "1", "-ar",
            "8000", "-ac",   "1"};
        encode.insert(encode.end(), c.encode.begin(), c.encode.end());
        encode.push_back(path);
        ffmpeg(encode);
        std::vector<std::string> reference = c.input;
        reference.insert(reference.end(), {"-i", path, "-f", "s16le", "-"});
        const std::string expected = ffmpeg(reference);

        media::TrackMetadata metadata;
        metadata.mediaType = mtype::Audio;
        metadata.codec = c.codec;
        metadata.clockRate = 8000;
        // In the metadata, only the bit rate tells the four G.726 cases apart: at 8000 samples a
        // second, 16000 bit/s means 2 bits a sample and 40000 means 5, matching the code_size
        // given to the CLI.
        metadata.bitRate = c.bitRate;
        HelperDecoder decoder(mtype::Audio, c.codec);
        ASSERT_TRUE(decoder.open(metadata)) << decoder.error();
        decoder.decode(audioSamples(readFile(path), c.bytesPerSecond), *pool);

        ASSERT_FALSE(decoder.frames().empty());
        EXPECT_EQ(decoder.frames()[0]->getFormat(), frameformat::S16);
        EXPECT_EQ(decoder.frames()[0]->getSampleRate(), 8000u);
        EXPECT_EQ(decoder.frames()[0]->getChannels(), 1u);
        const Bytes decoded = audioBytes(decoder.frames());
        // One second of 8000 mono samples at 2 bytes each, so a lost or repeated sample shows up
        // here.
        EXPECT_EQ(decoded.size(), 16000u);
        EXPECT_TRUE(decoded == Bytes(expected.begin(), expected.end()));
    }
}

TEST_F(ReferenceDecodeTest, AacFromAdtsMatchesTheReferenceDecoding) {
    const std::string path = dir.file("tone.aac");
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000", "-t", "1", "-ac", "1",
            "-c:a", "aac", "-b:a", "32k", "-f", "adts", path});
    // Each ADTS frame is one sample; its length is in its header.
    const Bytes stream = readFile(path);
    std::vector<Sample> samples;
    // Goes on only while a full 7-byte header is left, so the reads up to at + 5 stay inside the
    // stream.
    for (std::size_t at = 0; at + 7 <= stream.size();) {
        const std::size_t length =
            ((stream[at + 3] & 0x03u) << 11) | (stream[at + 4] << 3) | (stream[at + 5] >> 5);
        // The length counts the header too, so a valid frame is longer than 7 bytes. The check
        // also keeps the loop moving, since a length of 0 would never advance it. As an example of
        // the sum above, low bits 0, then 0x20 and 0x5F, give 256 + 2 = 258.
        ASSERT_GT(length, 7u);
        // The sample keeps its ADTS header, and the metadata below gets no decoder configuration.
        samples.push_back(
            {Bytes(stream.begin() + static_cast<long>(at),
                   stream.begin() + static_cast<long>(std::min(stream.size(), at + length)))});
        at += length;
    }
    media::TrackMetadata metadata;
    metadata.mediaType = mtype::Audio;
    metadata.codec = mtype::Aac;
    metadata.clockRate = 16000;
    HelperDecoder decoder(mtype::Audio, mtype::Aac);
    ASSERT_TRUE(decoder.open(metadata)) << decoder.error();
    decoder.decode(samples, *pool);

    ASSERT_FALSE(decoder.frames().empty());
    EXPECT_EQ(decoder.frames()[0]->getFormat(), frameformat::FloatPlanar);
    EXPECT_EQ(decoder.frames()[0]->getSampleRate(), 16000u);
    // Asked for as 32-bit float, the format the frames hold, so no rounding to integers comes
    // between the two results.
    const std::string expected = ffmpeg({"-i", path, "-f", "f32le", "-"});
    const Bytes decoded = audioBytes(decoder.frames());
    EXPECT_TRUE(decoded == Bytes(expected.begin(), expected.end()))
        << decoded.size() << " bytes against " << expected.size();
}

TEST_F(ReferenceDecodeTest, Mpeg4VideoHasNoHelperAndDoesNotOpen) {
    HelperDecoder decoder(mtype::Video, mtype::Mpeg4);
    // open must return before it uses context_, which is still null here.
    EXPECT_FALSE(decoder.open(media::TrackMetadata()));
    EXPECT_EQ(decoder.error(), "Failed to create codec helper");
}

}  // namespace
}  // namespace quorvel::ffmpeg
