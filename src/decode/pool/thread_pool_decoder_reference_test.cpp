#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "decode/accel/testing/fake_acceleration_context.h"
#include "decode/codecs/codec_ids.h"
#include "decode/driver/ffmpeg_decoder_driver.h"
#include "decode/frames/frame_format.h"
#include "decode/pool/thread_pool_decoder.h"
#include "decode/testing/reference_decoding.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/reactor/thread_pool_executor.h"
#include "tests/support/loop_wait.h"
#include "tests/support/peer_required.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/reference_media.h"
#include "tests/support/temp_dir.h"

// Streams the ffmpeg CLI makes at test time, cut into samples as a device sends
// them and decoded through the thread-pool decoder on a real pool, compared
// picture by picture with `ffmpeg -f framemd5` of the same stream (audio byte for
// byte with the CLI's decoding).
namespace quorvel {
namespace {

using ::quorvel::testing::Bytes;
using ::quorvel::testing::ffmpeg;
using ::quorvel::testing::frameMd5s;
using ::quorvel::testing::pictureMd5;
using ::quorvel::testing::readFile;

constexpr std::chrono::seconds kDecodeDeadline{30};
// Our conversion and the CLI's run the same scaler; rounding may differ by one.
constexpr int kTolerance = 1;
constexpr std::size_t kPoolThreads = 2;

struct Stream {
    TrackInfo info;
    std::vector<MediaSamplePtr> samples;
    std::vector<std::string> md5s;  // video: the CLI's pictures in display order
    Bytes pcm;                      // audio: the CLI's decoding
    // What the CLI reads to decode it: the stream, or the pattern of its pictures.
    std::string file;
};

// The render controller's side, on the loop thread: offers samples until one is
// refused and again on unblockDecode, flushes after the last, takes every frame.
class Feeder : public DecodeHandler {
public:
    Feeder(Decoder& decoder, const std::vector<MediaSamplePtr>& samples)
        : decoder_(decoder), samples_(samples), loopThread_(std::this_thread::get_id()) {}

    void offer() {
        while (next_ < samples_.size() && decoder_.queueSample(samples_[next_])) {
            ++next_;
        }
        if (next_ == samples_.size() && !flushRequested_) {
            flushRequested_ = true;
            decoder_.flush();
        }
    }
    void onFrameDecoded() override {
        offLoop_ |= std::this_thread::get_id() != loopThread_;
        if (MediaFramePtr frame = decoder_.getFrame()) {
            frames.push_back(frame);
            decoder_.frameRead();
        } else if (decoder_.isFlushed()) {
            done = true;
        }
    }
    void unblockDecode() override {
        offLoop_ |= std::this_thread::get_id() != loopThread_;
        offer();
    }
    void onDecodeError() override { ++errors; }
    bool offLoop() const { return offLoop_; }

    std::vector<MediaFramePtr> frames;
    bool done = false;
    int errors = 0;

private:
    Decoder& decoder_;
    const std::vector<MediaSamplePtr>& samples_;
    std::size_t next_ = 0;
    bool flushRequested_ = false;
    bool offLoop_ = false;
    std::thread::id loopThread_;
};

class PoolReferenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        TARVO_REQUIRE_AVAILABLE(quorvel::testing::referenceMediaAvailable(),
                                quorvel::testing::kReferenceMediaTool);
    }

    MediaSamplePtr makeSample(const Bytes& payload, Time time, bool clean, bool frameEnd) {
        MediaSamplePtr sample = pool->allocateSample(1, payload.size());
        sample->info.time = time;
        sample->info.clean = clean;
        sample->info.frameEnd = frameEnd;
        auto from = payload.begin();
        for (BufferHeader* p = sample->data.get()->first(); p != nullptr; p = p->next) {
            std::copy_n(from, p->size, p->data());
            from += p->size;
        }
        return sample;
    }

    struct Encode {
        std::string size;
        std::string duration;
        std::vector<std::string> options;
    };

    // Encodes concatenated as one Annex B stream, one sample per NAL unit. The
    // parameter sets before the first slice are the track's description; later ones
    // travel in the stream ahead of their slice.
    Stream h264Stream(const std::vector<Encode>& encodes) {
        Stream stream;
        stream.info.mediaType = mtype::Video;
        stream.info.codec = mtype::H264;
        stream.info.clockRate = 90000;
        Bytes all;
        for (std::size_t i = 0; i < encodes.size(); ++i) {
            const std::string path = dir.file("part" + std::to_string(i) + ".h264");
            std::vector<std::string> encode{
                "-f",       "lavfi",
                "-i",       "testsrc=size=" + encodes[i].size + ":rate=25",
                "-t",       encodes[i].duration,
                "-c:v",     "libx264",
                "-pix_fmt", "yuv420p"};
            encode.insert(encode.end(), encodes[i].options.begin(), encodes[i].options.end());
            encode.insert(encode.end(), {"-f", "h264", path});
            ffmpeg(encode);
            const Bytes part = readFile(path);
            all.insert(all.end(), part.begin(), part.end());
        }
        const std::string joined = dir.file("stream.h264");
        std::ofstream(joined, std::ios::binary)
            .write(reinterpret_cast<const char*>(all.data()),
                   static_cast<std::streamsize>(all.size()));
        // Without -autoscale 0 the CLI would scale pictures after a size change to the first size.
        stream.md5s = frameMd5s(ffmpeg({"-i", joined, "-autoscale", "0", "-f", "framemd5", "-"}));
        stream.file = joined;
        const std::vector<Bytes> units = quorvel::testing::splitAnnexB(all);
        bool sliceSeen = false;
        for (std::size_t i = 0; i < units.size(); ++i) {
            const uint8_t type = units[i][0] & 0x1f;
            const Time time = Time::fromSeconds(100) + Duration::milliseconds(40 * i);
            if ((type == 7 || type == 8) && !sliceSeen) {
                stream.info.configuration.push_back(units[i]);
                continue;
            }
            const bool slice = type == 1 || type == 5;
            sliceSeen |= slice;
            // Parameter sets go out in one packet with the slices after them.
            const bool frameEnd = slice ? endsPicture(units, i + 1) : type != 7 && type != 8;
            stream.samples.push_back(makeSample(units[i], time, type == 5 || type == 7, frameEnd));
        }
        return stream;
    }

    // The next NAL unit does not continue the picture: it is not a slice, or a
    // slice whose first macroblock is 0 (its header's first bit set).
    static bool endsPicture(const std::vector<Bytes>& units, std::size_t next) {
        if (next >= units.size()) {
            return true;
        }
        const uint8_t type = units[next][0] & 0x1f;
        return (type != 1 && type != 5) || units[next].size() < 2 || (units[next][1] & 0x80) != 0;
    }

    // Half a second of pictures, each a sample; `options` go to the encoder.
    Stream mjpegStream(const std::string& size,
                       const std::vector<std::string>& options = {"-pix_fmt", "yuvj420p"}) {
        const std::string prefix = "mjpeg" + std::to_string(++streams_) + "-";
        std::vector<std::string> encode{"-f", "lavfi", "-i",   "testsrc=size=" + size + ":rate=10",
                                        "-t", "0.5",   "-c:v", "mjpeg"};
        encode.insert(encode.end(), options.begin(), options.end());
        encode.insert(encode.end(), {"-f", "image2", dir.file(prefix + "%02d.jpg")});
        ffmpeg(encode);
        return mjpegPictures(prefix);
    }

    // Every picture whose file name starts with `prefix` (then a number from 01),
    // a sample each.
    Stream mjpegPictures(const std::string& prefix) {
        const std::string pattern = dir.file(prefix + "%02d.jpg");
        std::vector<std::string> pictures;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            if (entry.path().filename().string().rfind(prefix, 0) == 0) {
                pictures.push_back(entry.path().string());
            }
        }
        std::sort(pictures.begin(), pictures.end());
        Stream stream;
        stream.info.mediaType = mtype::Video;
        stream.info.codec = mtype::Mjpeg;
        stream.file = pattern;
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            stream.samples.push_back(
                makeSample(readFile(pictures[i]), Time::fromSeconds(100 + i), true, true));
        }
        // Full range as JPEG codes it, brought to the limited range the renderers read.
        stream.md5s =
            frameMd5s(ffmpeg(quorvel::testing::asDrawn({"-i", pattern, "-f", "framemd5", "-"})));
        return stream;
    }

    // The CLI's decoding of `stream` converted to I420, one entry a picture.
    static std::vector<Bytes> referencePictures(const Stream& stream, int width, int height) {
        return quorvel::testing::splitPictures(
            ffmpeg(quorvel::testing::asDrawn({"-i", stream.file, "-f", "rawvideo", "-"})),
            frameformat::I420, width, height);
    }

    struct DecodedFormat {
        std::vector<std::string> options;  // of the encoder
        std::string decodedAs;             // FFmpeg's picture format
        int tolerance;                     // 0 where nothing is converted
    };

    // Decodes `stream` through the pool and compares each frame with the CLI's own
    // conversion to limited-range I420, the format every renderer draws.
    void expectDrawable(const Stream& stream, const DecodedFormat& c, int width, int height) {
        EXPECT_EQ(quorvel::testing::runMediaTool("ffprobe", {"-show_entries", "stream=pix_fmt",
                                                             "-of", "csv=p=0", stream.file}),
                  c.decodedAs + "\n");
        const std::vector<Bytes> reference = referencePictures(stream, width, height);
        const std::vector<MediaFramePtr> frames = decodeThroughPool(stream);
        ASSERT_EQ(frames.size(), reference.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const MediaFrame& frame = *frames[i];
            // What the pane and the user display ask of a frame they draw.
            ASSERT_EQ(frame.getFormat(), frameformat::I420) << "picture " << i;
            EXPECT_EQ(frame.getBufferCount(), 3u);
            EXPECT_LE(quorvel::testing::largestDifference(quorvel::testing::packedPicture(frame),
                                                          reference[i]),
                      c.tolerance)
                << "picture " << i;
        }
    }

    // One second of a tone in `format` at `rate` with `channels`, 20 ms a sample,
    // described by `info`'s rates.
    Stream audioStream(const std::string& format, mtype::CodecType codec, uint32_t profile,
                       int rate = 8000, int channels = 1) {
        const std::string path = dir.file("tone" + std::to_string(++streams_) + "." + format);
        const std::string layout = std::to_string(channels);
        ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + std::to_string(rate), "-t",
                "1", "-ar", std::to_string(rate), "-ac", layout, "-f", format, path});
        const std::string pcm = ffmpeg({"-f", format, "-ar", std::to_string(rate), "-ac", layout,
                                        "-i", path, "-f", "s16le", "-"});
        Stream stream;
        stream.pcm.assign(pcm.begin(), pcm.end());
        stream.info.mediaType = mtype::Audio;
        stream.info.codec = codec;
        stream.info.clockRate = 8000;
        stream.info.profile = profile;
        const std::size_t bytesPerSample = static_cast<std::size_t>(rate) / 50 *
                                           static_cast<std::size_t>(channels) *
                                           (codec == mtype::LinearPcm16 ? 2 : 1);
        const Bytes bytes = readFile(path);
        for (std::size_t at = 0; at < bytes.size(); at += bytesPerSample) {
            const auto from = bytes.begin() + static_cast<long>(at);
            const auto to =
                bytes.begin() + static_cast<long>(std::min(bytes.size(), at + bytesPerSample));
            stream.samples.push_back(
                makeSample(Bytes(from, to), Time::fromSeconds(10 + at), false, true));
        }
        return stream;
    }

    std::shared_ptr<ThreadPoolDecoder> makeDecoder(
        const Stream& stream, std::shared_ptr<ffmpeg::AccelerationContext> accel = nullptr) {
        return std::make_shared<ThreadPoolDecoder>(
            loop.reactor(), executor,
            std::make_shared<ffmpeg::FfmpegDecoderDriver>(stream.info.mediaType, std::move(accel)),
            stream.info.mediaType, stream.info.codec);
    }

    // Every sample through a decoder on the pool, to the end of its flush.
    std::vector<MediaFramePtr> decodeThroughPool(
        const Stream& stream, std::shared_ptr<ffmpeg::AccelerationContext> accel = nullptr) {
        std::shared_ptr<ThreadPoolDecoder> decoder;
        std::unique_ptr<Feeder> feeder;
        loop.runSync([&] {
            decoder = makeDecoder(stream, accel);
            feeder = std::make_unique<Feeder>(*decoder, stream.samples);
            decoder->setDecodeHandler(feeder.get());
            decoder->setTrackInfo(stream.info);
            feeder->offer();
        });
        EXPECT_TRUE(quorvel::testing::waitOnLoop(
            loop, [&] { return feeder->done; }, kDecodeDeadline));
        std::vector<MediaFramePtr> frames;
        loop.runSync([&] {
            EXPECT_FALSE(feeder->offLoop()) << "a notification ran off the reactor thread";
            EXPECT_EQ(feeder->errors, 0);
            frames = feeder->frames;
            decoder.reset();
            feeder.reset();
        });
        return frames;
    }

    static void expectPictures(const std::vector<MediaFramePtr>& frames,
                               const std::vector<std::string>& md5s) {
        ASSERT_EQ(frames.size(), md5s.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(pictureMd5(*frames[i]), md5s[i]) << "picture " << i;
        }
    }

    // The interleaved samples of every channel, as the audio renderer reads them.
    static Bytes pcmOf(const std::vector<MediaFramePtr>& frames) {
        Bytes decoded;
        for (const MediaFramePtr& frame : frames) {
            const MediaDataBuffer& plane = frame->getBuffer(0);
            const uint64_t bytes = frame->getSampleCount() * frame->getChannels() * 2;
            decoded.insert(decoded.end(), plane.data, plane.data + bytes);
        }
        return decoded;
    }

    int streams_ = 0;
    quorvel::testing::TempDir dir;
    quorvel::testing::ReactorThread loop;
    std::shared_ptr<ThreadPoolExecutor> executor =
        std::make_shared<ThreadPoolExecutor>(kPoolThreads);
    std::shared_ptr<SamplePool> pool =
        std::make_shared<SamplePool>(std::make_shared<BufferPool>(4096));
};

TEST_F(PoolReferenceTest, VideoPicturesMatchTheReferenceFrameForFrame) {
    struct Case {
        std::string name;
        std::vector<Encode> encodes;
    };
    const Case cases[] = {
        {"H.264 Baseline", {{"320x240", "1", {"-profile:v", "baseline"}}}},
        {"H.264 High with B-frames", {{"320x240", "1", {"-profile:v", "high", "-bf", "3"}}}},
        {"several slices per picture", {{"320x240", "1", {"-profile:v", "main", "-slices", "4"}}}},
        {"cropped 1366x766", {{"1366x766", "0.4", {"-profile:v", "high"}}}},
        {"resolution change mid-stream",
         {{"320x240", "0.5", {"-profile:v", "high", "-bf", "2"}},
          {"176x144", "0.5", {"-profile:v", "high", "-bf", "2"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Stream stream = h264Stream(c.encodes);
        expectPictures(decodeThroughPool(stream), stream.md5s);
    }
    SCOPED_TRACE("MJPEG at an odd size");
    const Stream mjpeg = mjpegStream("161x121");
    expectPictures(decodeThroughPool(mjpeg), mjpeg.md5s);
}

TEST_F(PoolReferenceTest, AFirstSampleTheGpuDecoderRefusesIsDecodedInSoftwareNotLost) {
    const Stream stream = h264Stream({{"320x240", "0.4", {"-profile:v", "high", "-bf", "2"}}});
    auto control = std::make_shared<ffmpeg::testing::FakeAccelerationControl>();
    control->failFirstPacket(true);
    const std::vector<MediaFramePtr> frames = decodeThroughPool(
        stream, std::make_shared<ffmpeg::testing::FakeAccelerationContext>(control));
    expectPictures(frames, stream.md5s);
}

TEST_F(PoolReferenceTest, AudioMatchesTheReferenceByteForByte) {
    struct Case {
        std::string format;
        mtype::CodecType codec;
        uint32_t profile;
    };
    const Case cases[] = {
        {"mulaw", mtype::G711, 0},
        {"alaw", mtype::G711, ffmpeg::kG711ALawProfile},
        {"s16le", mtype::LinearPcm16, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const Stream stream = audioStream(c.format, c.codec, c.profile);
        const std::vector<MediaFramePtr> frames = decodeThroughPool(stream);
        EXPECT_EQ(frames.size(), stream.samples.size());
        EXPECT_TRUE(pcmOf(frames) == stream.pcm) << pcmOf(frames).size() << " bytes decoded";
    }
}

TEST_F(PoolReferenceTest, ClearFlushAndRestartThroughThePoolDecodeTheStreamAgain) {
    const Stream stream = h264Stream({{"320x240", "1", {"-profile:v", "high", "-bf", "2"}}});
    std::shared_ptr<ThreadPoolDecoder> decoder;
    std::unique_ptr<Feeder> feeder;
    const auto runToFlushed = [&] {
        EXPECT_TRUE(quorvel::testing::waitOnLoop(
            loop, [&] { return feeder->done; }, kDecodeDeadline));
    };
    // Half the stream, then a clear: what was inside is dropped.
    const std::vector<MediaSamplePtr> half(stream.samples.begin(),
                                           stream.samples.begin() + stream.samples.size() / 2);
    loop.runSync([&] {
        decoder = makeDecoder(stream);
        feeder = std::make_unique<Feeder>(*decoder, half);
        decoder->setDecodeHandler(feeder.get());
        decoder->setTrackInfo(stream.info);
        feeder->offer();
    });
    runToFlushed();
    loop.runSync([&] { decoder->clear(); });
    // The whole stream from its start, twice: after a clear and after a flush.
    for (const char* restart : {"after a clear", "after a flush"}) {
        SCOPED_TRACE(restart);
        loop.runSync([&] {
            feeder = std::make_unique<Feeder>(*decoder, stream.samples);
            decoder->setDecodeHandler(feeder.get());
            feeder->offer();
        });
        runToFlushed();
        loop.runSync([&] { expectPictures(feeder->frames, stream.md5s); });
    }
    loop.runSync([&] {
        decoder.reset();
        feeder.reset();
    });
}

// Every picture format FFmpeg's decoders give for what cameras send reaches the
// renderers as limited-range I420, which they all draw; the CLI's own conversion
// of the same stream is the reference.
TEST_F(PoolReferenceTest, H264PicturesOfEveryDecodedFormatReachTheRenderersInAFormatTheyDraw) {
    const DecodedFormat cases[] = {
        {{"-pix_fmt", "yuv420p"}, "yuv420p", 0},
        {{"-pix_fmt", "yuvj420p"}, "yuvj420p", kTolerance},
        {{"-pix_fmt", "yuv422p"}, "yuv422p", kTolerance},
        {{"-pix_fmt", "yuvj422p"}, "yuvj422p", kTolerance},
        {{"-pix_fmt", "yuv444p"}, "yuv444p", kTolerance},
        {{"-pix_fmt", "yuvj444p"}, "yuvj444p", kTolerance},
        // A monochrome stream: FFmpeg gives it grey chroma planes.
        {{"-pix_fmt", "gray"}, "yuvj420p", kTolerance},
        {{"-pix_fmt", "yuv420p10le"}, "yuv420p10le", kTolerance},
        {{"-pix_fmt", "yuv422p10le"}, "yuv422p10le", kTolerance},
        {{"-pix_fmt", "yuv444p10le"}, "yuv444p10le", kTolerance},
        {{"-c:v", "libx264rgb", "-pix_fmt", "rgb24"}, "gbrp", kTolerance},
    };
    for (const DecodedFormat& c : cases) {
        SCOPED_TRACE(c.decodedAs + " from " + c.options.back());
        expectDrawable(h264Stream({{"96x64", "0.2", c.options}}), c, 96, 64);
    }
}

TEST_F(PoolReferenceTest, MjpegPicturesOfEveryDecodedFormatReachTheRenderersInAFormatTheyDraw) {
    const DecodedFormat cases[] = {
        {{"-pix_fmt", "yuvj420p"}, "yuvj420p", kTolerance},
        {{"-pix_fmt", "yuvj422p"}, "yuvj422p", kTolerance},
        {{"-pix_fmt", "yuvj444p"}, "yuvj444p", kTolerance},
        // Marked as limited range in the picture's comment.
        {{"-strict", "-1", "-pix_fmt", "yuv420p"}, "yuv420p", 0},
        {{"-strict", "-1", "-pix_fmt", "yuv422p"}, "yuv422p", kTolerance},
    };
    for (const DecodedFormat& c : cases) {
        SCOPED_TRACE(c.decodedAs + " from " + c.options.back());
        expectDrawable(mjpegStream("96x64", c.options), c, 96, 64);
    }
    SCOPED_TRACE("grey");
    for (int i = 1; i <= 3; ++i) {
        const Bytes picture = quorvel::testing::greyJpeg(96, 64, i);
        std::ofstream(dir.file("grey-0" + std::to_string(i) + ".jpg"), std::ios::binary)
            .write(reinterpret_cast<const char*>(picture.data()),
                   static_cast<std::streamsize>(picture.size()));
    }
    expectDrawable(mjpegPictures("grey-"), {{}, "gray", kTolerance}, 96, 64);
}

// Raw audio plays at the rate and with the channels its track description gives;
// 8 kHz mono stands only where it says nothing.
TEST_F(PoolReferenceTest, RawAudioFramesCarryTheRateAndChannelsOfTheirTrack) {
    struct Case {
        std::string name;
        std::string format;
        mtype::CodecType codec;
        int rate;
        int channels;
        bool described;  // clock rate and bit rate given
    };
    const Case cases[] = {
        {"PCM at 8 kHz", "s16le", mtype::LinearPcm16, 8000, 1, true},
        {"PCM at 16 kHz", "s16le", mtype::LinearPcm16, 16000, 1, true},
        {"PCM at 16 kHz in stereo", "s16le", mtype::LinearPcm16, 16000, 2, true},
        {"PCM saying nothing", "s16le", mtype::LinearPcm16, 8000, 1, false},
        {"G.711 at 8 kHz", "mulaw", mtype::G711, 8000, 1, true},
        {"G.711 at 16 kHz", "mulaw", mtype::G711, 16000, 1, true},
        {"G.711 in stereo", "alaw", mtype::G711, 8000, 2, true},
        {"G.711 saying nothing", "mulaw", mtype::G711, 8000, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t profile = c.format == "alaw" ? ffmpeg::kG711ALawProfile : 0;
        Stream stream = audioStream(c.format, c.codec, profile, c.rate, c.channels);
        const uint32_t bits = c.codec == mtype::LinearPcm16 ? 16 : 8;
        stream.info.clockRate = c.described ? static_cast<uint32_t>(c.rate) : 0;
        stream.info.bitRate = c.described ? static_cast<uint32_t>(c.rate * c.channels) * bits : 0;
        const std::vector<MediaFramePtr> frames = decodeThroughPool(stream);
        ASSERT_EQ(frames.size(), stream.samples.size());
        for (const MediaFramePtr& frame : frames) {
            EXPECT_EQ(frame->getSampleRate(), static_cast<uint64_t>(c.rate));
            EXPECT_EQ(frame->getChannels(), static_cast<uint64_t>(c.channels));
        }
        // Twenty milliseconds a sample, whatever the rate.
        EXPECT_EQ(frames[0]->getSampleCount(), static_cast<uint64_t>(c.rate / 50));
        EXPECT_TRUE(pcmOf(frames) == stream.pcm) << pcmOf(frames).size() << " bytes decoded";
    }
}

TEST_F(PoolReferenceTest, AFrameHeldByTheHandlerKeepsItsPicturesAfterTheDecoderIsGone) {
    const Stream stream = h264Stream({{"320x240", "0.4", {"-profile:v", "high", "-bf", "2"}}});
    std::vector<MediaFramePtr> frames = decodeThroughPool(stream);
    // The decoder, its driver and the pool are gone; only the frames hold FFmpeg's
    // pictures now.
    executor.reset();
    expectPictures(frames, stream.md5s);
}

}  // namespace
}  // namespace quorvel
