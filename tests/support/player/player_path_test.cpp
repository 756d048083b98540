// Streams as cameras send them, played live through the player's path on the real
// clock: the simulated device on loopback TCP, the retriever, the stream
// controller with its demultiplexer and track buffers, the render controllers
// decoding on a real pool, the video renderer and a headless display. Every
// picture shown is compared with the ffmpeg CLI's decoding of the same stream
// (framemd5, converted as the decoder makes pictures drawable) at the place its
// time gives it, and every audio sample with the
// CLI's PCM; the pictures shown, late and dropped are counted as they are shown.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "decode/testing/reference_decoding.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/reactor/thread_pool_executor.h"
#include "playback/player/multi_video_player.h"
#include "playback/render/renderer.h"
#include "playback/stream/generic_stream_controller.h"
#include "playback/timing/default_render_timing_strategy_factory.h"
#include "playback/timing/synching_render_timing_manager.h"
#include "tests/support/device/device_simulator.h"
#include "tests/support/loop_wait.h"
#include "tests/support/peer_required.h"
#include "tests/support/player/player_camera.h"
#include "tests/support/player/pool_decoder_factory.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/reference_media.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::device::DeviceSimulator;
using testing::device::SimulatedMedia;
using testing::device::StreamOptions;

// Media time each row plays for, from the first picture shown.
constexpr int64_t kPlayMicroseconds = 2'000'000;
constexpr auto kWait = 10s;
constexpr size_t kBufferPoolBlocks = 1024;
constexpr size_t kPoolThreads = 2;
constexpr int kPicturesPerSecond = 25;
// Audio samples compared to find where the first one heard lies in the stream.
constexpr size_t kMatchWindow = 64;
// A loaded machine (a sanitizer's build) misses a picture now and then; a stream
// whose timing or decoding is wrong misses many more than one in this many.
constexpr uint64_t kMostMissed = 10;

// One stream a camera may send: its video as one or more parts of test pictures
// one after another (a size change in band when their sizes differ), and its
// audio, if any.
struct Row {
    std::string name;
    enum class Codec { H264, Mjpeg } codec = Codec::H264;
    std::vector<std::string> sizes;
    // Encoder options past the codec.
    std::vector<std::string> options;
    // 16-bit linear PCM at this rate; 0 for none.
    uint32_t pcmRate = 0;
};

// The row's stream as the device serves it, and what the CLI decodes of it.
struct Stream {
    std::shared_ptr<SimulatedMedia> media;
    // Each picture's MD5, in display order.
    std::vector<std::string> md5s;
    std::set<std::pair<uint64_t, uint64_t>> sizes;
    std::vector<int16_t> pcm;
};

void writeFile(const std::string& path, const testing::Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::vector<int16_t> asSamples(const std::string& bytes) {
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

Stream makeStream(const Row& row, const testing::TempDir& dir) {
    Stream stream;
    stream.media = std::make_shared<SimulatedMedia>();
    const bool h264 = row.codec == Row::Codec::H264;
    const std::string clip = dir.file(h264 ? "clip.h264" : "clip.mjpeg");
    // One second of pictures in all, so that the audio loops with them.
    const std::string seconds = std::to_string(1.0 / static_cast<double>(row.sizes.size()));
    testing::Bytes whole;
    for (size_t p = 0; p < row.sizes.size(); ++p) {
        const std::string part = dir.file("part" + std::to_string(p) + (h264 ? ".h264" : ".mjpeg"));
        std::vector<std::string> encode{
            "-f",   "lavfi",
            "-i",   "testsrc=size=" + row.sizes[p] + ":rate=" + std::to_string(kPicturesPerSecond),
            "-t",   seconds,
            "-c:v", h264 ? "libx264" : "mjpeg"};
        encode.insert(encode.end(), row.options.begin(), row.options.end());
        encode.insert(encode.end(), {"-f", h264 ? "h264" : "mjpeg", part});
        testing::ffmpeg(encode);
        // Each part decoded on its own: the CLI scales pictures after a size
        // change to the first size.
        for (std::string& md5 : testing::frameMd5s(
                 testing::ffmpeg(testing::asDrawn({"-i", part, "-f", "framemd5", "-"})))) {
            stream.md5s.push_back(std::move(md5));
        }
        const size_t at = row.sizes[p].find('x');
        stream.sizes.emplace(std::stoul(row.sizes[p].substr(0, at)),
                             std::stoul(row.sizes[p].substr(at + 1)));
        const testing::Bytes bytes = testing::readFile(part);
        whole.insert(whole.end(), bytes.begin(), bytes.end());
    }
    writeFile(clip, whole);
    if (h264) {
        stream.media->loadH264(clip);
    } else {
        stream.media->loadMjpeg(clip, SimulatedMedia::PictureRate{kPicturesPerSecond, 1});
    }
    if (row.pcmRate != 0) {
        const std::string rate = std::to_string(row.pcmRate);
        const std::string sound = dir.file("clip.s16");
        testing::ffmpeg({"-f", "lavfi", "-i",
                         "anoisesrc=color=white:amplitude=0.5:seed=7:sample_rate=" + rate, "-t",
                         "1", "-f", "s16le", "-ac", "1", sound});
        stream.media->loadPcm16(sound, row.pcmRate);
        stream.pcm = asSamples(testing::ffmpeg(
            {"-f", "s16le", "-ar", rate, "-ac", "1", "-i", sound, "-f", "s16le", "-"}));
    }
    return stream;
}

// The audio renderer's place: takes every frame as it comes and keeps its samples.
class AudioTap final : public Renderer {
public:
    std::vector<int16_t> samples;
    std::set<std::pair<uint64_t, uint64_t>> formats;  // rate, channels

    void writeDiagnostics(JsonBuilder&) override {}
    void clear() override {}
    void setRenderHandler(RenderHandler*) override {}
    void clearRenderHandler() override {}
    void setRenderClock(const std::shared_ptr<RenderClock>&) override {}
    void clearRenderClock() override {}
    bool render(const RenderElement& element, bool) override {
        if (const MediaFrame* frame = element.frame.get();
            frame != nullptr && frame->getBufferCount() > 0) {
            formats.emplace(frame->getSampleRate(), frame->getChannels());
            const MediaDataBuffer& data = frame->getBuffer(0);
            const auto* first = reinterpret_cast<const int16_t*>(data.data);
            samples.insert(samples.end(), first, first + data.length / 2);
        }
        return true;
    }
    void setEnabled(bool) override {}
    Time getCurrentTime() override { return Time(); }
    Duration getRenderLatency() override { return Duration(); }
    void onClockChanged() override {}
    void setLogTag(const std::string&) override {}
};

struct Shown {
    int64_t stamp = 0;
    std::string md5;
    std::pair<uint64_t, uint64_t> size;
};

// What one live play showed and heard.
struct Played {
    std::vector<Shown> shown;
    FrameWatch::Counts counts;
    std::vector<int16_t> heard;
    std::set<std::pair<uint64_t, uint64_t>> audioFormats;
};

class PlayerPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        TARVO_REQUIRE_AVAILABLE(testing::referenceMediaAvailable(), testing::kReferenceMediaTool);
    }

    // Plays the stream live from `device` until kPlayMicroseconds of it were shown.
    Played playLive(const DeviceSimulator& device) {
        Played played;
        std::shared_ptr<SynchingRenderTimingManager> timing;
        std::unique_ptr<MultiVideoPlayer> group;
        std::unique_ptr<PlayerCamera> camera;
        auto audio = std::make_shared<AudioTap>();
        loop_.runSync([&] {
            const auto time = loop_.reactor()->timeProvider();
            timing = std::make_shared<SynchingRenderTimingManager>(
                time, std::make_shared<DefaultRenderTimingStrategyFactory>(time));
            group = std::make_unique<MultiVideoPlayer>(loop_.reactor(), timing);
            camera = std::make_unique<PlayerCamera>(
                loop_.reactor(), decoders_, samples_,
                SocketAddress(inet::IPv4, device.host(), device.port()), 1, audio);
            camera->setShownObserver([&played](const MediaFrame& frame) {
                played.shown.push_back(
                    Shown{static_cast<int64_t>(frame.getSampleInfo().time.toTimestamp()),
                          testing::pictureMd5(frame),
                          {frame.getWidth(), frame.getHeight()}});
            });
            group->add(camera->controller());
            camera->start();
            group->startLive();
        });
        const bool playedEnough = testing::waitOnLoop(
            loop_,
            [&] {
                return !played.shown.empty() &&
                       played.shown.back().stamp - played.shown.front().stamp >= kPlayMicroseconds;
            },
            kWait);
        loop_.runSync([&] {
            EXPECT_TRUE(playedEnough) << "shown " << played.shown.size() << " pictures";
            played.counts = camera->watch().counts();
            played.heard = audio->samples;
            played.audioFormats = audio->formats;
            camera->stop();
            group->removeAll();
            camera.reset();
            group.reset();
            timing.reset();
        });
        testing::drainLoop(loop_);
        return played;
    }

    void playRows(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const testing::TempDir dir;
            const Stream stream = makeStream(row, dir);
            DeviceSimulator device;
            StreamOptions options;
            options.liveLoop = true;
            options.layout.audio = row.pcmRate != 0;
            device.streamOnStart(stream.media, options);
            const Played played = playLive(device);
            expectPictures(stream, played);
            if (row.pcmRate != 0) {
                expectSound(stream, row.pcmRate, played);
            }
        }
    }

    // The pictures from the first one shown on, in order, each the CLI's picture at
    // its place in the looped stream; at most one in kMostMissed of them missed,
    // late or dropped.
    static void expectPictures(const Stream& stream, const Played& played) {
        ASSERT_FALSE(played.shown.empty());
        const auto& md5s = stream.md5s;
        ASSERT_EQ(md5s.size(), stream.media->pictureCount());
        const auto first = std::find(md5s.begin(), md5s.end(), played.shown.front().md5);
        ASSERT_NE(first, md5s.end()) << "the first picture shown is none of the stream's";
        const auto start = static_cast<size_t>(first - md5s.begin());
        const int64_t period = stream.media->picturePeriod();
        std::set<std::pair<uint64_t, uint64_t>> sizes;
        int64_t place = 0;
        for (size_t i = 0; i < played.shown.size(); ++i) {
            const Shown& shown = played.shown[i];
            const int64_t since = shown.stamp - played.shown.front().stamp;
            ASSERT_EQ(since % period, 0) << "picture " << i << " is shown at no picture's time";
            ASSERT_TRUE(i == 0 || since / period > place) << "picture " << i << " out of order";
            place = since / period;
            EXPECT_EQ(shown.md5, md5s[(start + static_cast<size_t>(place)) % md5s.size()])
                << "picture " << i << ", " << place << " after the first";
            sizes.insert(shown.size);
        }
        EXPECT_EQ(sizes, stream.sizes);
        const auto pictures = static_cast<uint64_t>(place + 1);
        const uint64_t shownCount = played.shown.size();
        const std::string counts = std::to_string(shownCount) + " of " + std::to_string(pictures) +
                                   " shown, " + std::to_string(played.counts.late) + " late, " +
                                   std::to_string(played.counts.dropped) + " dropped";
        EXPECT_EQ(played.counts.shown, shownCount);
        EXPECT_LE((pictures - shownCount) * kMostMissed, pictures) << counts;
        EXPECT_LE(played.counts.late * kMostMissed, pictures) << counts;
        EXPECT_LE(played.counts.dropped * kMostMissed, pictures) << counts;
    }

    // From the first sample heard on, the CLI's PCM looped, at its rate.
    static void expectSound(const Stream& stream, uint32_t rate, const Played& played) {
        EXPECT_EQ(played.audioFormats,
                  (std::set<std::pair<uint64_t, uint64_t>>{{uint64_t{rate}, 1u}}));
        const auto& heard = played.heard;
        const auto& pcm = stream.pcm;
        // More than one second: the stream looped at least once.
        ASSERT_GT(heard.size(), static_cast<size_t>(rate));
        const auto found = std::search(pcm.begin(), pcm.end(), heard.begin(),
                                       heard.begin() + static_cast<std::ptrdiff_t>(kMatchWindow));
        ASSERT_NE(found, pcm.end()) << "the first samples heard are none of the stream's";
        const auto start = static_cast<size_t>(found - pcm.begin());
        for (size_t i = 0; i < heard.size(); ++i) {
            ASSERT_EQ(heard[i], pcm[(start + i) % pcm.size()]) << "sample " << i;
        }
    }

    testing::ReactorThread loop_;
    const std::shared_ptr<ThreadPoolExecutor> executor_ =
        std::make_shared<ThreadPoolExecutor>(kPoolThreads);
    const std::shared_ptr<PoolDecoderFactory> decoders_ =
        std::make_shared<PoolDecoderFactory>(loop_.reactor(), executor_);
    const std::shared_ptr<SamplePool> samples_ =
        std::make_shared<SamplePool>(std::make_shared<BufferPool>(kBufferPoolBlocks));
};

TEST_F(PlayerPathTest, LiveStreamsShowEveryPictureAndSampleAsTheCliDecodesThem) {
    const std::vector<std::string> ipOnly{"-profile:v", "baseline", "-g",
                                          "25",         "-pix_fmt", "yuv420p"};
    playRows({
        {"IP-only", Row::Codec::H264, {"320x240"}, ipOnly, 0},
        {"interlaced",
         Row::Codec::H264,
         {"320x240"},
         {"-flags", "+ildct+ilme", "-bf", "0", "-pix_fmt", "yuv420p"},
         0},
        {"Motion-JPEG 4:2:0", Row::Codec::Mjpeg, {"320x240"}, {"-pix_fmt", "yuvj420p"}, 0},
        {"a size change in band", Row::Codec::H264, {"176x144", "320x240"}, ipOnly, 0},
        {"PCM at 8 kHz", Row::Codec::H264, {"320x240"}, ipOnly, 8000},
        {"B-frames, one deep",
         Row::Codec::H264,
         {"320x240"},
         {"-bf", "1", "-b_strategy", "0", "-g", "25", "-pix_fmt", "yuv420p"},
         0},
        {"B-frames, two deep",
         Row::Codec::H264,
         {"320x240"},
         {"-bf", "2", "-b_strategy", "0", "-x264-params", "b-pyramid=none", "-g", "25", "-pix_fmt",
          "yuv420p"},
         0},
        {"B-frames, three deep with a pyramid",
         Row::Codec::H264,
         {"320x240"},
         {"-bf", "3", "-b_strategy", "0", "-x264-params", "b-pyramid=normal", "-g", "25",
          "-pix_fmt", "yuv420p"},
         0},
        {"Motion-JPEG 4:2:2", Row::Codec::Mjpeg, {"320x240"}, {"-pix_fmt", "yuvj422p"}, 0},
        {"PCM at 16 kHz", Row::Codec::H264, {"320x240"}, ipOnly, 16000},
    });
}

}  // namespace
}  // namespace quorvel
