/*
 * Runs an audio renderer step by step against a fake output device and a hand-driven reactor, so
 * that no real time passes and no sound is played. Frames go in through `render`, the reactor's
 * ready work starts the device, and the tests then act as the device by calling `read` with a byte
 * minimum and a stream position. What they check is the samples written, the calls the fake
 * recorded, the unblock count, the log and the diagnostics. Expected timing rests on two things
 * moved separately: the reactor's clock and the fake's play position. Ramp frames make each
 * sample's value tell which sample it is.
 */
#include "present/audio/audio_renderer.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "playback/clock/render_clock.h"
#include "playback/render/render_handler.h"
#include "present/audio/audio_output_device.h"
#include "present/audio/sample_conversion.h"
#include "present/audio/testing/audio_frames.h"
#include "present/audio/testing/manual_reactor.h"
#include "tests/support/log_capture.h"

namespace quorvel {
namespace {

using testing::rampFrame;

// At this rate one millisecond is 16 sample frames, so the 160-frame pieces used below last 10 ms.
constexpr uint32_t kRate = 16000;
// Render time of the clock's start; the clock maps it to the wall time of SetUp.
const Time kStart = Time::fromSeconds(1'600'000'000);

// Stands in for the output device: records what the renderer asks of it, and
// reports a play position the test sets.
class FakeOutputDevice : public AudioOutputDevice {
public:
    // Appends and does not overwrite, so a test can count how often the renderer set a format as
    // well as see which.
    void configure(int rate, int count, int bytes) override {
        configured.push_back({rate, count, bytes});
    }
    bool supportsFormat(int format) override { return format == 100; }
    void setInputStream(AudioInputStream* stream) override { input = stream; }
    void start() override {
        ++starts;
        running = true;
    }
    void stop() override {
        ++stops;
        running = false;
    }
    // Stays where the test put it: advancing the reactor's clock does not move it, so a test that
    // lets time pass while playing must advance both.
    uint64_t getPlayPosition() override { return playPosition; }
    Duration getLatency() override { return Duration::milliseconds(60); }

    struct Format {
        int rate;
        int channels;
        int bytesPerSample;
    };
    std::vector<Format> configured;
    AudioInputStream* input = nullptr;
    int starts = 0;
    int stops = 0;
    bool running = false;
    uint64_t playPosition = 0;
};

// Counts how often a blocked sender is told to go on; the other callbacks of the interface are
// ignored.
class CountingHandler : public RenderHandler {
public:
    void unblockRender() override { ++unblocks; }
    void onFrameRendered(const Time&, const Time&, uint32_t) override {}
    void onMediaStatus(mediastat::MediaStatus, const Time&) override {}
    int unblocks = 0;
};

// What one read wrote: the 16-bit samples of the regions, in order.
struct ReadResult {
    // In bytes, two for each 16-bit sample, and including any silence or padding that was written.
    size_t answered;
    std::vector<int16_t> samples;
};

class AudioRendererTest : public ::testing::Test {
protected:
    // The clock is set before any test calls `dueAt`, which relies on `kStart` being mapped to the
    // wall time of this moment.
    void SetUp() override {
        clock_->setTime(kStart);
        renderer_.setRenderClock(clock_);
        renderer_.setRenderHandler(&handler_);
        renderer_.setLogTag("[cam1]");
    }

    // A frame whose first sample is due `offsetMs` after the wall time of render
    // position `position` (the clock and the play mapping both start now).
    Time dueAt(double offsetMs) const {
        // The bracket is the wall time passed since `kStart`, so the sum is the render time due
        // right now; it is zero until a test advances the clock. The offset is rounded to whole
        // microseconds, so -37.5 ms becomes exactly -37500.
        return kStart + (reactor_->clock()->now() - clock_->toClockTime(kStart)) +
               Duration::microseconds(static_cast<int64_t>(std::llround(offsetMs * 1000)));
    }

    // Plays the device's part. `frames` counts 16-bit samples, so a stereo frame takes two of
    // them. A `split` other than 0 cuts the buffer after that many samples into two regions, as a
    // ring buffer that wraps would. The 0xAB fill makes samples the renderer left alone show up as
    // 0xABAB, distinct from written silence.
    ReadResult read(size_t frames, size_t minBytes, uint64_t position, size_t split = 0) {
        std::vector<uint8_t> ring(frames * 2, 0xAB);
        const size_t first = split == 0 ? ring.size() : split * 2;
        const MutableBuffer regions[2] = {{ring.data(), first},
                                          {ring.data() + first, ring.size() - first}};
        const size_t answered =
            renderer_.read(std::span(regions, split == 0 ? 1 : 2), minBytes, position);
        ReadResult result{answered, std::vector<int16_t>(frames)};
        std::memcpy(result.samples.data(), ring.data(), ring.size());
        return result;
    }

    // Accepting a frame is not enough to start the device: the start is left to the reactor, hence
    // `runReady` before the check. A failed ASSERT in here ends only this helper, and the calling
    // test goes on.
    void startWith(MediaFramePtr frame) {
        ASSERT_TRUE(renderer_.render(RenderElement::ofFrame(std::move(frame)), false));
        reactor_->runReady();
        ASSERT_TRUE(device_->running);
    }

    // The order of these members matters: the clock and the renderer are built from the reactor
    // and the device declared above them. Being last, the renderer is destroyed first, while the
    // handler it points to still exists.
    std::shared_ptr<testing::ManualReactor> reactor_ = std::make_shared<testing::ManualReactor>();
    std::shared_ptr<RenderClock> clock_ = std::make_shared<RenderClock>(reactor_->clock());
    std::shared_ptr<FakeOutputDevice> device_ = std::make_shared<FakeOutputDevice>();
    CountingHandler handler_;
    AudioRenderer renderer_{reactor_, device_};
};

TEST(SampleConversionTest, FloatBecomesSixteenBitsTruncatedAndSaturated) {
    struct ConversionCase {
        float in;
        int16_t out;
    };
    // The scale is 32768, so 0.5 gives 16384, while 1.0 would give 32768 and is held at 32767. The
    // inputs of 1.5 and -1.5 steps give 1 and -1, which shows that fractions are cut towards zero,
    // neither rounded nor floored. NaN has no nearest value and becomes 0.
    const ConversionCase cases[] = {{1.0f, 32767},
                                    {-1.0f, -32768},
                                    {0.5f, 16384},
                                    {-0.25f, -8192},
                                    {0.0f, 0},
                                    {3.0f, 32767},
                                    {-7.5f, -32768},
                                    {1.5f / 32768, 1},
                                    {-1.5f / 32768, -1},
                                    {std::numeric_limits<float>::quiet_NaN(), 0},
                                    {std::numeric_limits<float>::infinity(), 32767}};
    for (const auto& c : cases) {
        EXPECT_EQ(floatToS16(c.in), c.out) << c.in;
    }
}

TEST_F(AudioRendererTest, FirstFrameStartsTheDeviceInItsFormatAndRegistersAsItsInput) {
    // The renderer has registered itself already on construction, before there is a frame.
    EXPECT_EQ(device_->input, &renderer_);
    startWith(rampFrame(dueAt(0), kRate, 160, 0));
    ASSERT_EQ(device_->configured.size(), 1u);
    EXPECT_EQ(device_->configured[0].rate, 16000);
    EXPECT_EQ(device_->configured[0].channels, 1);
    EXPECT_EQ(device_->configured[0].bytesPerSample, 2);

    // Another format at the front restarts the device in that format.
    const auto result = read(160, 0, 0);
    // The read above used up the 160 samples of the first frame, which brings this one to the
    // front. Its 160 samples are 80 stereo frames, 10 ms at 8000 Hz.
    ASSERT_TRUE(renderer_.render(
        RenderElement::ofFrame(testing::s16Frame(dueAt(10), 8000, 2, std::vector<int16_t>(160))),
        false));
    reactor_->runReady();
    ASSERT_EQ(device_->configured.size(), 2u);
    EXPECT_EQ(device_->configured[1].rate, 8000);
    EXPECT_EQ(device_->configured[1].channels, 2);
    EXPECT_EQ(device_->starts, 2);
}

TEST_F(AudioRendererTest, LateFirstFrameIsTrimmedOnlyBeyondTheThreshold) {
    struct LateCase {
        double lateMs;
        int16_t firstHeard;
    };
    // 30 ms late is 480 sample frames at 16 kHz; 10 ms (160) is under the 20 ms
    // threshold and plays whole.
    const LateCase cases[] = {{30, 480}, {10, 0}, {0, 0}};
    for (const auto& c : cases) {
        // Lateness is judged here for a first frame, so each round has to begin with an empty
        // queue and a stopped device.
        renderer_.clear();
        startWith(rampFrame(dueAt(-c.lateMs), kRate, 1600, 0));
        const auto result = read(400, 0, 0);
        EXPECT_EQ(result.answered, 800u);
        EXPECT_EQ(result.samples[0], c.firstHeard) << c.lateMs << " ms late";
        // With 30 ms trimmed the last of the 400 samples is 480 + 399 = 879: the trim happens
        // once, and the ramp then runs on without a gap.
        EXPECT_EQ(result.samples[399], c.firstHeard + 399);
    }
}

TEST_F(AudioRendererTest, EarlyFrameIsPrecededBySilenceAndAShortSupplyIsPadded) {
    // The ramp starts at 1, so its first sample can be told from the silence before it.
    startWith(rampFrame(dueAt(30), kRate, 100, 1));
    testing::LogCapture log("audiorender");
    log::setLogLevel("audiorender", log::Info);
    // The 30 ms until the frame is due are 480 samples of silence, or 960 bytes. The frame adds
    // 200 bytes, which makes the 1160 of the log line. The missing 240 bytes are zeros in samples
    // 580 to 699, and the remaining 300 samples of the buffer stay untouched.
    const auto result = read(1000, 1400, 0);
    EXPECT_EQ(result.answered, 1400u) << "padded up to minBytes";
    for (size_t i = 0; i < 480; ++i) {
        ASSERT_EQ(result.samples[i], 0) << i;
    }
    EXPECT_EQ(result.samples[480], 1);
    EXPECT_EQ(result.samples[579], 100);
    EXPECT_EQ(result.samples[580], 0);
    EXPECT_EQ(result.samples[699], 0);
    EXPECT_EQ(result.samples[700], static_cast<int16_t>(0xABAB)) << "nothing past minBytes";
    EXPECT_TRUE(log.contains("[cam1] Was asked for 1400 bytes, only had 1160 - zero filling"));
    log::resetLogLevels();
}

TEST_F(AudioRendererTest, DriftIsCorrectedOnlyWhenAllOffsetsOfAnIntervalShareASign) {
    struct DriftCase {
        std::vector<int> offsets;  // sample frames; the last one closes the interval
        int silence;
    };
    // The 353 is the mean of the second case, (400 + 300 + 360) / 3 = 353.3, with the fraction
    // dropped. It is above the 320 sample frames that make up the 20 ms threshold. In the first
    // case -50 breaks the common sign, and no silence is expected.
    const DriftCase cases[] = {{{400, 300, -50}, 0}, {{400, 300, 360}, 353}};
    for (const auto& c : cases) {
        renderer_.clear();
        startWith(rampFrame(dueAt(0), kRate, 16, 0));
        uint64_t position = 0;
        read(16, 0, position);  // the first frame is weighed at once and is on time
        position += 16;
        for (size_t i = 0; i < c.offsets.size(); ++i) {
            // On the last offset the clock, the play position and the read position all move on by
            // the same second, 16000 sample frames. That ends the interval without the jump itself
            // looking like drift.
            if (i + 1 == c.offsets.size()) {
                reactor_->clock()->advance(Duration::seconds(1));
                device_->playPosition += kRate;
                position += kRate;
            }
            // The frame's first sample is due `offset` sample frames after `position`.
            const double offsetMs = (static_cast<double>(position) + c.offsets[i]) * 1000 / kRate -
                                    static_cast<double>(device_->playPosition) * 1000 / kRate;
            ASSERT_TRUE(renderer_.render(
                RenderElement::ofFrame(rampFrame(dueAt(offsetMs), kRate, 16, 100)), false));
            // Asking for 1000 samples leaves room for 353 of silence and the 16 of the frame.
            // Before the interval ends the frame is expected at once, however far off it is,
            // because offsets are only gathered until then.
            const auto result = read(1000, 0, position);
            const int silence = i + 1 == c.offsets.size() ? c.silence : 0;
            for (int s = 0; s < silence; ++s) {
                ASSERT_EQ(result.samples[static_cast<size_t>(s)], 0) << s;
            }
            EXPECT_EQ(result.samples[static_cast<size_t>(silence)], 100)
                << "offset " << c.offsets[i] << " heard after " << silence;
            position += 1000;
        }
    }
}

TEST_F(AudioRendererTest, TrimOfOneFrameDoesNotSkipTheShorterFramesAfterIt) {
    startWith(rampFrame(dueAt(-37.5), kRate, 1000, 0));  // 600 sample frames late
    // After the trim 400 samples of the first frame remain, which is 25 ms, so this frame follows
    // without a gap. It is shorter than the 600 samples trimmed: if the trim carried over to it,
    // all of its 500 samples would be lost.
    ASSERT_TRUE(
        renderer_.render(RenderElement::ofFrame(rampFrame(dueAt(25), kRate, 500, 2000)), false));
    const auto result = read(900, 0, 0);
    EXPECT_EQ(result.samples[0], 600);
    EXPECT_EQ(result.samples[399], 999);
    EXPECT_EQ(result.samples[400], 2000) << "the next frame plays after the trimmed one";
    EXPECT_EQ(result.samples[899], 2499);
}

TEST_F(AudioRendererTest, WritesAcrossBothRegionsAndInterleavesFloatPlanes) {
    startWith(testing::floatFrame(dueAt(0), kRate, {{0.5f, 1.0f, -1.0f}, {-0.25f, 0.0f, 2.0f}}));
    // Each region holds three samples, so the second stereo frame straddles the border: its 32767
    // ends the first region and its 0 opens the second. A writer that handled only whole frames
    // per region would fail here.
    const auto result = read(6, 0, 0, 3);
    const std::vector<int16_t> expected{16384, -8192, 32767, 0, -32768, 32767};
    EXPECT_EQ(result.samples, expected);
}

TEST_F(AudioRendererTest, ConversionFaultsRaiseTheirErrors) {
    const auto plane = std::vector<float>(4, 0.0f);
    // The second plane has two samples where the first has four. The frame is still accepted and
    // starts the device; the mismatch is raised only when the samples are read.
    startWith(testing::floatFrame(dueAt(0), kRate, {plane, std::vector<float>(2, 0.0f)}));
    try {
        read(8, 0, 0);
        ADD_FAILURE() << "a short channel plane was read";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Buffer index out of range");
    }
}

TEST_F(AudioRendererTest, FullQueueBlocksTheSenderUntilAReadTakesAFrame) {
    startWith(rampFrame(dueAt(0), kRate, 160, 0));
    // With the frame from `startWith` this makes 32 queued entries, the most the renderer takes;
    // the next one is refused.
    for (int i = 1; i < 32; ++i) {
        ASSERT_TRUE(renderer_.render(
            RenderElement::ofFrame(rampFrame(dueAt(10.0 * i), kRate, 160, 0)), false));
    }
    testing::LogCapture log("audiorender");
    log::setLogLevel("audiorender", log::Debug);
    EXPECT_FALSE(
        renderer_.render(RenderElement::ofFrame(rampFrame(dueAt(320), kRate, 160, 0)), false));
    EXPECT_TRUE(log.contains("[cam1] Blocking sender"));
    // Being refused does not by itself lead to an unblock, even when the reactor runs. Only the
    // read below, which uses up a whole frame, makes room.
    reactor_->runReady();
    EXPECT_EQ(handler_.unblocks, 0);
    read(160, 0, 0);
    // After a read the unblock is delivered by the reactor, so it has to run before the count is
    // checked. The second run further down shows that one refusal gives one unblock.
    reactor_->runReady();
    EXPECT_EQ(handler_.unblocks, 1);
    EXPECT_TRUE(log.contains("Unblocking..."));
    reactor_->runReady();
    EXPECT_EQ(handler_.unblocks, 1);
    log::resetLogLevels();
}

TEST_F(AudioRendererTest, ClearWakesABlockedSender) {
    for (int i = 0; i < 32; ++i) {
        ASSERT_TRUE(renderer_.render(
            RenderElement::ofFrame(rampFrame(dueAt(10.0 * i), kRate, 160, 0)), false));
    }
    ASSERT_FALSE(
        renderer_.render(RenderElement::ofFrame(rampFrame(dueAt(320), kRate, 160, 0)), false));
    // Unlike a read, clearing tells the sender directly, as the count is checked without running
    // the reactor.
    renderer_.clear();
    EXPECT_EQ(handler_.unblocks, 1) << "the refused sender is told it may send again";
    EXPECT_TRUE(
        renderer_.render(RenderElement::ofFrame(rampFrame(dueAt(320), kRate, 160, 0)), false));
    renderer_.clear();
    EXPECT_EQ(handler_.unblocks, 1) << "no unblock for a sender that was not blocked";
}

TEST_F(AudioRendererTest, AfterClearReadAnswersNothingUntilANewFrameStartsTheDevice) {
    startWith(rampFrame(dueAt(0), kRate, 160, 0));
    renderer_.clear();
    EXPECT_FALSE(device_->running);
    // A minimum of 100 bytes is asked for and still nothing is padded: with no format set, the
    // renderer answers 0 and leaves the buffer alone.
    EXPECT_EQ(read(160, 100, 0).answered, 0u);
    startWith(rampFrame(dueAt(0), kRate, 160, 0));
    EXPECT_EQ(read(160, 100, 0).answered, 320u);
}

TEST_F(AudioRendererTest, DeviceThatStoppedByItselfIsStartedByTheNextFrame) {
    startWith(rampFrame(dueAt(0), kRate, 160, 0));
    read(160, 0, 0);
    // The flag is set by hand because `stop` would count as a request from the renderer. The
    // renderer learns of the stop only through `onOutputStopped`; after that it no longer takes
    // the device for started, so the next frame starts it again.
    device_->running = false;  // its fill loop failed
    renderer_.onOutputStopped();
    JsonBuilder json;
    renderer_.writeDiagnostics(json);
    EXPECT_NE(json.toString().find("\"deviceStarted\":false"), std::string::npos);
    startWith(rampFrame(dueAt(10), kRate, 160, 0));
    EXPECT_EQ(device_->starts, 2);
}

TEST_F(AudioRendererTest, StatusEntryAtTheFrontKeepsAStoppedDeviceStoppedAndIsReadAway) {
    // The entry at the front carries no audio format to start the device in, and the frame behind
    // it does not start it either.
    ASSERT_TRUE(renderer_.render(RenderElement::noMedia(Time()), false));
    ASSERT_TRUE(
        renderer_.render(RenderElement::ofFrame(rampFrame(dueAt(0), kRate, 160, 5)), false));
    reactor_->runReady();
    EXPECT_EQ(device_->starts, 0);

    renderer_.clear();
    startWith(rampFrame(dueAt(0), kRate, 16, 0));
    // Now the device runs and the status entry lies between two frames that join up: 16 samples
    // last 1 ms, and the second ramp continues at 16. Sample 16 of the read therefore shows
    // whether the entry took up any place in the sound.
    ASSERT_TRUE(renderer_.render(RenderElement::noMedia(Time()), false));
    ASSERT_TRUE(
        renderer_.render(RenderElement::ofFrame(rampFrame(dueAt(1), kRate, 16, 16)), false));
    const auto result = read(32, 0, 0);
    EXPECT_EQ(result.samples[16], 16) << "the status entry was removed, not played";
}

TEST_F(AudioRendererTest, EmptyFrameIsSkippedAtTheNextRead) {
    startWith(rampFrame(dueAt(0), kRate, 16, 0));
    read(16, 0, 0);
    // The empty frame is due at the same moment as the one after it, since it lasts no time. It
    // has to be passed over within a single read, or sample 0 would not be 7.
    ASSERT_TRUE(
        renderer_.render(RenderElement::ofFrame(testing::s16Frame(dueAt(1), kRate, 1, {})), false));
    ASSERT_TRUE(renderer_.render(RenderElement::ofFrame(rampFrame(dueAt(1), kRate, 16, 7)), false));
    testing::LogCapture log("audiorender");
    log::setLogLevel("audiorender", log::Debug);
    const auto result = read(16, 0, 16);
    EXPECT_EQ(result.samples[0], 7);
    bool skipped = false;
    for (const auto& line : log.texts()) {
        // Both parts must be in the same line, with the tag at its very start, so that the message
        // about some other frame does not count.
        skipped |= line.find("[cam1] Skipping frame") == 0 &&
                   line.find("(0 samples)") != std::string::npos;
    }
    EXPECT_TRUE(skipped);
    log::resetLogLevels();
}

TEST_F(AudioRendererTest, SpeedOtherThanOneStopsOutputAndBackAtOneResumesIt) {
    startWith(rampFrame(dueAt(0), kRate, 160, 0));
    // Stopping takes effect inside `onClockChanged`, whereas starting again needs the reactor to
    // run. Pausing, further down, follows the same pattern.
    clock_->setSpeed(2.0);
    renderer_.onClockChanged();
    EXPECT_FALSE(device_->running);
    ASSERT_TRUE(
        renderer_.render(RenderElement::ofFrame(rampFrame(dueAt(10), kRate, 160, 0)), false));
    reactor_->runReady();
    EXPECT_FALSE(device_->running) << "frames stay queued";

    clock_->setSpeed(1.0);
    renderer_.onClockChanged();
    reactor_->runReady();
    EXPECT_TRUE(device_->running);

    clock_->setPaused(true);
    renderer_.onClockChanged();
    EXPECT_FALSE(device_->running);
    clock_->setPaused(false);
    renderer_.onClockChanged();
    reactor_->runReady();
    EXPECT_TRUE(device_->running);
}

TEST_F(AudioRendererTest, ClockJumpBeyondHalfASecondClearsTheQueue) {
    startWith(rampFrame(dueAt(0), kRate, 1600, 0));
    read(160, 0, 0);
    EXPECT_EQ(renderer_.getCurrentTime(), kStart);
    // The current time follows what the device has played: 160 sample frames at 16000 a second are
    // 10 ms.
    device_->playPosition = 160;
    EXPECT_EQ(renderer_.getCurrentTime(), kStart + Duration::milliseconds(10));

    clock_->setTime(kStart + Duration::milliseconds(400));
    renderer_.onClockChanged();
    EXPECT_TRUE(device_->running) << "within half a second";
    clock_->setTime(kStart + Duration::seconds(5));
    renderer_.onClockChanged();
    // An empty `Time` is the answer once the queue has been cleared and nothing ties the play
    // position to a render time.
    EXPECT_EQ(renderer_.getCurrentTime(), Time());
    EXPECT_EQ(read(160, 0, 0).answered, 0u) << "the queue and the format are gone";
}

TEST_F(AudioRendererTest, DisabledRendererStaysSilentAndDropsLateFrames) {
    renderer_.setEnabled(false);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(renderer_.render(
            RenderElement::ofFrame(rampFrame(dueAt(100.0 * i), kRate, 160, 0)), false));
    }
    // No device reads while the renderer is disabled, so it must drop late frames by the clock
    // alone. Of five frames due 100 ms apart, three are still queued after 250 ms.
    reactor_->runFor(Duration::milliseconds(250));
    EXPECT_EQ(device_->starts, 0);
    JsonBuilder json;
    renderer_.writeDiagnostics(json);
    EXPECT_NE(json.toString().find("\"queueSize\":3"), std::string::npos) << json.toString();

    // Full and disabled: new frames are dropped, never refused.
    for (int i = 0; i < 40; ++i) {
        EXPECT_TRUE(renderer_.render(
            RenderElement::ofFrame(rampFrame(dueAt(1000.0 + i), kRate, 160, 0)), false));
    }
    // Frames not yet late were kept, so enabling the renderer is enough to start the device; no
    // new frame is needed.
    renderer_.setEnabled(true);
    reactor_->runReady();
    EXPECT_TRUE(device_->running);
}

TEST_F(AudioRendererTest, UnsupportedFramesAreDiscardedWithoutBlocking) {
    testing::LogCapture log("audiorender");
    EXPECT_TRUE(renderer_.render(
        RenderElement::ofFrame(testing::s16Frame(dueAt(0), kRate, 1, std::vector<int16_t>(4))),
        false));
    // A frame that cannot be played is answered with true although it is discarded. False would
    // make the sender wait for an unblock, and a dropped frame leads to none.
    MediaFrame::Builder video(mtype::Video, 1, &GenericFrameDeleter::instance());
    EXPECT_TRUE(renderer_.render(RenderElement::ofFrame(MediaFramePtr(video.buildNew())), false));
    EXPECT_TRUE(log.contains("[cam1] Unsupported frame format, discarding frame"));

    // Without a device nothing will ever read the queue, so even a playable frame must not block
    // the sender.
    AudioRenderer silent(reactor_, nullptr);
    EXPECT_TRUE(silent.render(RenderElement::ofFrame(rampFrame(dueAt(0), kRate, 16, 0)), false));
}

TEST_F(AudioRendererTest, GoneRendererLeavesTheDeviceStoppedAndWithoutInput) {
    auto device = std::make_shared<FakeOutputDevice>();
    auto renderer = std::make_unique<AudioRenderer>(reactor_, device);
    renderer->setRenderClock(clock_);
    ASSERT_TRUE(renderer->render(RenderElement::ofFrame(rampFrame(dueAt(0), kRate, 16, 0)), false));
    reactor_->runReady();
    ASSERT_TRUE(device->running);
    // The device is shared and outlives the renderer here. Its input is a bare pointer, so the
    // renderer has to stop the device and withdraw that pointer before it goes.
    renderer.reset();
    EXPECT_FALSE(device->running);
    EXPECT_EQ(device->input, nullptr);
}

TEST_F(AudioRendererTest, WritesItsStateAsDiagnostics) {
    startWith(rampFrame(dueAt(0), kRate, 160, 0));
    JsonBuilder json;
    renderer_.writeDiagnostics(json);
    const std::string text = json.toString();
    const char* names[] = {"enabled",        "adjustInterval",    "adjustThreshold",
                           "queueSize",      "maxQueueLength",    "deviceStarted",
                           "playTimeBase",   "sampleRate",        "numChannels",
                           "bytesPerTick",   "frameReadPos",      "blockedSender",
                           "renderTimeBase", "renderTimeBasePos", "sampleOffsetsSize",
                           "lastAdjustTime", "catchingUp",        "logTag"};
    size_t at = 0;
    for (const char* name : names) {
        // Each search starts at the previous hit, which makes the order of the keys part of the
        // check. The quotes and the colon keep `renderTimeBase` from matching `renderTimeBasePos`.
        const size_t found = text.find(std::string("\"") + name + "\":", at);
        ASSERT_NE(found, std::string::npos) << name << " in order in " << text;
        at = found;
    }
    EXPECT_NE(text.find("\"sampleRate\":16000"), std::string::npos);
    EXPECT_NE(text.find("\"adjustThreshold\":\"00:00:00.020000\""), std::string::npos) << text;
}

}  // namespace
}  // namespace quorvel
