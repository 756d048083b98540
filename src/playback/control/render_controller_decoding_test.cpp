/*
 * Checks decoded pictures against MD5 sums that the ffmpeg CLI computes from the same file. The
 * fixture cuts the encoded file into samples and records the time given to each picture. A
 * producer then pushes the description, the samples and the end-of-stream event on the loop
 * thread, while the test thread waits for an element without a frame to be the last one the
 * renderer took. The controller is created, fed and destroyed inside runSync, because it belongs
 * to the reactor thread.
 */
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/pipeline/pipeline_element_queue.h"
#include "clients/pipeline/pipeline_pump.h"
#include "clients/pipeline/render_timing_reporter.h"
#include "decode/driver/ffmpeg_decoder_driver.h"
#include "decode/pool/thread_pool_decoder.h"
#include "decode/testing/reference_decoding.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/reactor/thread_pool_executor.h"
#include "playback/control/generic_render_controller.h"
#include "playback/render/testing/recording_renderer.h"
#include "tests/support/loop_wait.h"
#include "tests/support/peer_required.h"
#include "tests/support/reference_media.h"
#include "tests/support/temp_dir.h"

// An H.264 stream the ffmpeg CLI makes at test time, sent as a device sends it
// through the render controller, decoded on a real decoder pool and handed to a
// recording renderer: every picture arrives once, in display order, with the time
// of its sample, and the end of stream after the last.
namespace quorvel {
namespace {

using ::quorvel::testing::Bytes;

constexpr std::chrono::seconds kDecodeDeadline{60};
constexpr std::size_t kPoolThreads = 2;
// Stamped on every sample and set on the controller before the first send; with different values
// the controller would decode none of the samples.
constexpr uint32_t kSession = 3;
const Time kStart = Time::fromSeconds(100);
// The spacing of the test source's 25 pictures per second: 1000 / 25 = 40 ms.
constexpr int64_t kPictureMs = 40;

// The index counts pictures in the order they stand in the file, which is decode order. Index 3
// gives 100 s + 3 * 40 ms = 100.12 s.
Time pictureTime(std::size_t index) {
    return kStart + Duration::milliseconds(kPictureMs * static_cast<int64_t>(index));
}

// Each call makes a decoder with a driver of its own, while all of them share the one reactor and
// executor.
class PoolDecoderFactory final : public DecoderFactory {
public:
    PoolDecoderFactory(std::shared_ptr<Reactor> reactor, std::shared_ptr<Executor> executor)
        : reactor_(std::move(reactor)), executor_(std::move(executor)) {}
    std::shared_ptr<Decoder> createDecoder(mtype::MediaType mediaType,
                                           mtype::CodecType codecType) override {
        return std::make_shared<ThreadPoolDecoder>(
            reactor_, executor_, std::make_shared<ffmpeg::FfmpegDecoderDriver>(mediaType, nullptr),
            mediaType, codecType);
    }

private:
    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<Executor> executor_;
};

// Counts decoded frames and ignores the rest. The controller keeps its reporter weakly, so
// playThrough must hold this object for as long as it wants the count.
class CountingReporter final : public RenderTimingReporter {
public:
    void setActive(bool) override {}
    void setMinBufferTime(const Duration&) override {}
    void frameReceived(const Time&, bool) override {}
    void frameDecoded(const Time&, bool, const Duration&) override { ++decoded; }
    int decoded = 0;
};

// The track buffer manager's end of the link: queues everything and sends while
// the controller takes, on the loop thread.
class Producer {
public:
    // The callback stores this object's address, so a Producer must neither move nor go away while
    // its source can still call back.
    Producer() { source->setReadyCallback(makeDelegate<&Producer::pump>(this)); }
    // Elements go through the queue even when the link is free, so a new one can't overtake those
    // still waiting.
    void send(StreamPipelineElement element) {
        queue.pushBack(std::move(element));
        pump();
    }
    void pump() { pumpPipelineQueue(queue, *source); }

    std::shared_ptr<StreamPipelineSource> source = std::make_shared<StreamPipelineSource>();
    PipelineElementQueue queue;
};

// The two lists have one entry per picture but different orders: pictureTimes follows the file,
// md5s follows display. Equal indexes mean the same picture only when the stream has no
// reordering.
struct Stream {
    std::shared_ptr<TrackMetadata> metadata;
    std::vector<MediaSamplePtr> samples;
    std::vector<Time> pictureTimes;
    std::vector<std::string> md5s;  // the CLI's pictures in display order
};

class RenderControllerDecodingTest : public ::testing::Test {
protected:
    void SetUp() override {
        TARVO_REQUIRE_AVAILABLE(quorvel::testing::referenceMediaAvailable(),
                                quorvel::testing::kReferenceMediaTool);
    }

    // One sample per NAL unit; every unit of a picture, and what precedes its first
    // slice, carries the picture's time. The leading parameter sets describe the track.
    Stream h264Stream(const std::vector<std::string>& options) {
        const std::string path = dir.file("stream.h264");
        // One second at 25 pictures per second makes 25 pictures. The case's options are inserted
        // before the output arguments, so they apply to the encoder.
        std::vector<std::string> encode{
            "-f",      "lavfi",    "-i",     "testsrc=size=320x240:rate=25", "-t", "1", "-c:v",
            "libx264", "-pix_fmt", "yuv420p"};
        encode.insert(encode.end(), options.begin(), options.end());
        encode.insert(encode.end(), {"-f", "h264", path});
        quorvel::testing::ffmpeg(encode);
        Stream stream;
        // The reference sums come from decoding the very file that is sent below, so loss in the
        // encoder can't cause a mismatch.
        stream.md5s = quorvel::testing::frameMd5s(
            quorvel::testing::ffmpeg({"-i", path, "-f", "framemd5", "-"}));
        stream.metadata = std::make_shared<TrackMetadata>();
        stream.metadata->trackId = 1;
        stream.metadata->trackInfo.mediaType = mtype::Video;
        stream.metadata->trackInfo.codec = mtype::H264;
        stream.metadata->trackInfo.clockRate = 90000;
        stream.metadata->videoInfo = media::VideoInfo{320, 240};
        const std::vector<Bytes> units =
            quorvel::testing::splitAnnexB(quorvel::testing::readFile(path));
        std::size_t pictures = 0;
        for (std::size_t i = 0; i < units.size(); ++i) {
            // The low five bits of the first byte are the NAL unit type: 0x65 & 0x1f is 5, a slice
            // of an IDR picture, and 0x67 & 0x1f is 7, a sequence parameter set. Type 1 is a slice
            // of another picture, type 8 a picture parameter set.
            const uint8_t type = units[i][0] & 0x1f;
            const bool slice = type == 1 || type == 5;
            // Parameter sets ahead of the first picture travel only in the track description.
            // Later ones, once a picture has been counted, are sent as ordinary samples.
            if (!slice && pictures == 0 && (type == 7 || type == 8)) {
                stream.metadata->trackInfo.configuration.push_back(units[i]);
                continue;
            }
            // A slice header starts with the number of its first macroblock in Exp-Golomb code,
            // where 0 is the single bit 1. A set top bit after the one-byte unit header therefore
            // marks a new picture; with four slices per picture, only the first has it.
            const bool firstSlice = slice && units[i].size() > 1 && (units[i][1] & 0x80) != 0;
            if (firstSlice) {
                stream.pictureTimes.push_back(pictureTime(pictures));
                ++pictures;
            }
            // A slice belongs to the picture already counted, any other unit to the one still to
            // come. After three pictures, a further slice of the third gets index 2 and a unit
            // ahead of the fourth gets index 3.
            const std::size_t picture = slice ? pictures - 1 : pictures;
            const bool frameEnd = slice ? endsPicture(units, i + 1) : type != 7 && type != 8;
            stream.samples.push_back(
                makeSample(units[i], pictureTime(picture), type == 5, frameEnd));
        }
        return stream;
    }

    // Decides by looking one unit ahead: the picture is over when the stream ends, a unit other
    // than a slice follows, or the next slice opens a new picture. With four slices in a row the
    // answer is false after the first three and true after the fourth.
    static bool endsPicture(const std::vector<Bytes>& units, std::size_t next) {
        if (next >= units.size()) {
            return true;
        }
        const uint8_t type = units[next][0] & 0x1f;
        return (type != 1 && type != 5) || units[next].size() < 2 || (units[next][1] & 0x80) != 0;
    }

    // A payload may be spread over several chained buffers, so the copy walks the chain and takes
    // as many bytes as each buffer holds. It relies on those sizes adding up to the payload's
    // size.
    MediaSamplePtr makeSample(const Bytes& payload, Time time, bool clean, bool frameEnd) {
        MediaSamplePtr sample = pool->allocateSample(1, payload.size());
        sample->info.time = time;
        sample->info.clean = clean;
        sample->info.frameEnd = frameEnd;
        sample->info.sessionId = kSession;
        auto from = payload.begin();
        for (BufferHeader* p = sample->data.get()->first(); p != nullptr; p = p->next) {
            std::copy_n(from, p->size, p->data());
            from += p->size;
        }
        return sample;
    }

    // Sends the whole stream and its end through a controller; what the renderer
    // took, once the end of stream has reached it.
    std::vector<RenderElement> playThrough(const Stream& stream, int& reported) {
        auto renderer = std::make_shared<quorvel::testing::RecordingRenderer>();
        auto reporter = std::make_shared<CountingReporter>();
        std::shared_ptr<GenericRenderController> controller;
        Producer producer;
        // The session, the reporter and the link are in place before the first element goes out.
        // What the link doesn't take at once stays in the producer's queue and follows through the
        // ready callback, after this block has returned and the loop runs on.
        loop.runSync([&] {
            controller = std::make_shared<GenericRenderController>(
                loop.reactor(), renderer,
                std::make_shared<PoolDecoderFactory>(loop.reactor(), executor));
            controller->setSessionId(kSession);
            controller->setTimingReporter(reporter);
            connectPipeline<StreamPipelineElement>(producer.source, controller->getInputSink(),
                                                   loop.reactor());
            producer.send(MediaStreamElement{stream.metadata, {}, 0});
            uint64_t number = 0;
            for (const MediaSamplePtr& sample : stream.samples) {
                producer.send(MediaStreamElement{{}, sample, ++number});
            }
            producer.send(StreamEvent{streamevent::EndOfStream, streamerror::NoError});
        });
        // Any element without a frame ends the wait when it is the last one, so the caller still
        // has to check that its status is that of an end of stream.
        const auto ended = [&] {
            const std::vector<RenderElement> taken = renderer->taken();
            return !taken.empty() && !taken.back().frame;
        };
        // A timeout is recorded without leaving the function, so the controller is still destroyed
        // on the loop below.
        EXPECT_TRUE(quorvel::testing::waitOnLoop(loop, ended, kDecodeDeadline));
        std::vector<RenderElement> taken;
        loop.runSync([&] {
            taken = renderer->taken();
            reported = reporter->decoded;
            EXPECT_EQ(producer.queue.size(), 0u) << "every element left the producer";
            controller.reset();
        });
        return taken;
    }

    // Members are released in reverse order, so the executor reference goes before the loop whose
    // reactor the decoders use.
    quorvel::testing::TempDir dir;
    quorvel::testing::ReactorThread loop;
    std::shared_ptr<ThreadPoolExecutor> executor =
        std::make_shared<ThreadPoolExecutor>(kPoolThreads);
    std::shared_ptr<SamplePool> pool =
        std::make_shared<SamplePool>(std::make_shared<BufferPool>(4096));
};

TEST_F(RenderControllerDecodingTest, EveryPictureReachesTheRendererOnceInOrderWithItsTime) {
    struct Case {
        std::string name;
        std::vector<std::string> options;
        bool decodeOrderIsDisplayOrder;
    };
    // Baseline has no B-frames, so pictures are shown in the order they are decoded. With B-frames
    // a later reference picture is decoded ahead of them: the second picture in the file has the
    // time 100.04 s although it may be shown after several others.
    const Case cases[] = {
        {"Baseline", {"-profile:v", "baseline"}, true},
        {"High with B-frames and four slices",
         {"-profile:v", "high", "-bf", "3", "-slices", "4"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Stream stream = h264Stream(c.options);
        // Guards the unit parsing above: a missed or doubled picture start would give a different
        // count from the CLI's.
        ASSERT_EQ(stream.pictureTimes.size(), stream.md5s.size());
        int reported = 0;
        const std::vector<RenderElement> taken = playThrough(stream, reported);
        ASSERT_FALSE(taken.empty());
        EXPECT_EQ(taken.back().status, mediastat::NoMediaPresent);
        EXPECT_EQ(taken.back().nextTime, Time()) << "the end of stream comes last";
        const std::vector<RenderElement> frames(taken.begin(), taken.end() - 1);
        ASSERT_EQ(frames.size(), stream.md5s.size());
        EXPECT_EQ(reported, static_cast<int>(frames.size()));
        // A multiset keeps duplicates, so one time delivered twice and another lost would show up,
        // which a set of equal size or a mere count could hide.
        std::multiset<Time> times;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            ASSERT_TRUE(frames[i].frame) << "picture " << i;
            EXPECT_EQ(quorvel::testing::pictureMd5(*frames[i].frame), stream.md5s[i])
                << "picture " << i;
            const Time time = frames[i].frame->getSampleInfo().time;
            times.insert(time);
            // With reordering, position i in display order is not position i in pictureTimes, so
            // those times are compared only as a whole after the loop.
            if (c.decodeOrderIsDisplayOrder) {
                EXPECT_EQ(time, stream.pictureTimes[i]) << "picture " << i;
            }
        }
        EXPECT_EQ(times,
                  std::multiset<Time>(stream.pictureTimes.begin(), stream.pictureTimes.end()))
            << "each picture's time once";
    }
}

}  // namespace
}  // namespace quorvel
