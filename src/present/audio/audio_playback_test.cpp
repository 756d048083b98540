#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decode/testing/reference_decoding.h"
#include "platform/dsound/sound_controls.h"
#include "playback/clock/render_clock.h"
#include "playback/render/render_handler.h"
#include "present/audio/audio_renderer.h"
#include "present/audio/direct_sound_device.h"
#include "present/audio/direct_sound_output_device.h"
#include "present/audio/sample_conversion.h"
#include "present/audio/testing/decoded_audio.h"
#include "present/audio/testing/manual_reactor.h"
#include "tests/support/peer_required.h"
#include "tests/support/reference_media.h"
#include "tests/support/temp_dir.h"

// Decoded streams played end to end on a fake clock: renderer, DirectSound output
// device and the DirectSound stand-in, which keeps what it played. What was heard
// is compared with the ffmpeg CLI's decoding of the same stream, and every heard
// sample with the wall time its render clock gave it.
namespace quorvel {
namespace {

using testing::ffmpeg;

// How far a heard sample may lie from its clock time: one 20 ms block.
constexpr Duration kAlignment = Duration::milliseconds(20);
// Samples compared to find where a stretch of heard audio lies in the reference.
constexpr size_t kMatchWindow = 64;
constexpr Duration kStep = Duration::milliseconds(10);
const Time kFirstPacket = Time::fromSeconds(1'650'000'000);

struct Stream {
    uint32_t rate = 0;
    uint32_t channels = 0;
    std::vector<MediaFramePtr> frames;
    // The CLI's decoding, interleaved 16-bit.
    std::vector<int16_t> reference;
    size_t referenceFrames() const { return reference.size() / channels; }
};

std::vector<int16_t> asSamples(const std::string& bytes) {
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// Takes the renderer's refusals as the render controller does: it offers the next
// frame again once unblocked.
class Controller : public RenderHandler {
public:
    void unblockRender() override { blocked = false; }
    void onFrameRendered(const Time&, const Time&, uint32_t) override {}
    void onMediaStatus(mediastat::MediaStatus, const Time&) override {}
    bool blocked = false;
};

class AudioPlaybackTest : public ::testing::Test {
protected:
    void SetUp() override {
        TARVO_REQUIRE_AVAILABLE(testing::referenceMediaAvailable(), testing::kReferenceMediaTool);
        dsound::clearFailures();
        dsound::clearPlayedAudio();
        auto wall = reactor_->clock();
        dsound::setClock([wall] { return static_cast<int64_t>(wall->now().toTimestamp()); });
        renderer_->setRenderClock(clock_);
        renderer_->setRenderHandler(&controller_);
        clock_->setTime(kFirstPacket);
    }

    void TearDown() override {
        renderer_->clearRenderHandler();
        dsound::clearFailures();
        dsound::clearPlayedAudio();
        dsound::setClock(nullptr);
    }

    // Two seconds of white noise (no two stretches alike), as G.711 mu-law at 8 kHz
    // in 20 ms packets.
    Stream g711Stream() {
        const std::string path = dir_.file("noise.mulaw");
        ffmpeg({"-f", "lavfi", "-i", "anoisesrc=color=white:amplitude=0.5:seed=7:sample_rate=8000",
                "-t", "2", "-ar", "8000", "-ac", "1", "-f", "mulaw", path});
        Stream stream{8000, 1, {}, {}};
        stream.reference = asSamples(
            ffmpeg({"-f", "mulaw", "-ar", "8000", "-ac", "1", "-i", path, "-f", "s16le", "-"}));
        const auto bytes = testing::readFile(path);
        std::vector<std::vector<uint8_t>> packets;
        std::vector<Time> times;
        for (size_t at = 0; at < bytes.size(); at += 160) {
            packets.emplace_back(
                bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + 160)));
            times.push_back(kFirstPacket + Duration::microseconds(static_cast<int64_t>(at) * 125));
        }
        stream.frames = testing::decodeAudio(mtype::G711, 8000, packets, times);
        return stream;
    }

    // Two seconds of stereo noise as AAC at 48 kHz in ADTS frames of 1024 samples;
    // the reference is the CLI's float decoding, made 16-bit as the renderer does.
    Stream aacStream() {
        const std::string path = dir_.file("noise.aac");
        ffmpeg({"-f", "lavfi", "-i", "anoisesrc=color=pink:amplitude=0.3:seed=3:sample_rate=48000",
                "-t", "2", "-ac", "2", "-c:a", "aac", "-b:a", "128k", "-f", "adts", path});
        Stream stream{48000, 2, {}, {}};
        const std::string floats = ffmpeg({"-i", path, "-f", "f32le", "-c:a", "pcm_f32le", "-"});
        for (size_t at = 0; at + 4 <= floats.size(); at += 4) {
            float sample = 0;
            std::memcpy(&sample, floats.data() + at, 4);
            stream.reference.push_back(floatToS16(sample));
        }
        const auto packets = testing::splitAdts(testing::readFile(path));
        std::vector<Time> times;
        for (size_t i = 0; i < packets.size(); ++i) {
            times.push_back(kFirstPacket + Duration::microseconds(static_cast<int64_t>(i) * 1024 *
                                                                  1'000'000 / 48000));
        }
        stream.frames = testing::decodeAudio(mtype::Aac, 48000, packets, times);
        return stream;
    }

    // Runs the reactor for `d`, offering the stream's frames whenever the renderer
    // takes them.
    void playFor(const Stream& stream, Duration d) {
        const Time end = reactor_->clock()->now() + d;
        while (reactor_->clock()->now() < end) {
            while (!controller_.blocked && next_ < stream.frames.size()) {
                if (renderer_->render(RenderElement::ofFrame(stream.frames[next_]), false)) {
                    ++next_;
                } else {
                    controller_.blocked = true;
                }
            }
            reactor_->runFor(std::min(kStep, end - reactor_->clock()->now()));
        }
    }

    dsound::PlayedAudio played() const {
        const auto all = dsound::playedAudio();
        EXPECT_EQ(all.size(), 1u) << "one output buffer for one format";
        return all.empty() ? dsound::PlayedAudio{} : all.back();
    }

    // Checks play span `index`: from its first sound on, it is the reference from
    // some sample on, sample for sample, with silence only after the reference ends
    // or the stretch was cut; and each of those samples was heard within one block
    // of its clock time. Answers the first reference sample frame heard.
    size_t expectSpanInStep(const Stream& stream, const dsound::PlayedAudio& audio, size_t index,
                            size_t* heardFrames = nullptr) {
        const std::vector<int16_t> heard =
            asSamples(std::string(audio.bytes.begin(), audio.bytes.end()));
        const uint32_t ch = stream.channels;
        const size_t begin = audio.spans.at(index).firstByte / 2 / ch;
        const size_t end = index + 1 < audio.spans.size()
                               ? audio.spans[index + 1].firstByte / 2 / ch
                               : heard.size() / ch;
        size_t first = begin;
        while (first < end && heard[first * ch] == 0 && heard[first * ch + ch - 1] == 0) {
            ++first;
        }
        EXPECT_LT(first + kMatchWindow, end) << "span " << index << " heard nothing";
        if (first + kMatchWindow >= end) {
            return 0;
        }
        const auto window = heard.begin() + static_cast<std::ptrdiff_t>(first * ch);
        const auto found = std::search(stream.reference.begin(), stream.reference.end(), window,
                                       window + static_cast<std::ptrdiff_t>(kMatchWindow * ch));
        EXPECT_NE(found, stream.reference.end()) << "span " << index << " is not the stream";
        if (found == stream.reference.end()) {
            return 0;
        }
        const size_t match = static_cast<size_t>(found - stream.reference.begin()) / ch;
        size_t same = 0;
        while (first + same < end && match + same < stream.referenceFrames() &&
               std::equal(
                   heard.begin() + static_cast<std::ptrdiff_t>((first + same) * ch),
                   heard.begin() + static_cast<std::ptrdiff_t>((first + same + 1) * ch),
                   stream.reference.begin() + static_cast<std::ptrdiff_t>((match + same) * ch))) {
            ++same;
        }
        const auto departs =
            std::find_if(heard.begin() + static_cast<std::ptrdiff_t>((first + same) * ch),
                         heard.begin() + static_cast<std::ptrdiff_t>(end * ch),
                         [](int16_t sample) { return sample != 0; });
        EXPECT_EQ(departs, heard.begin() + static_cast<std::ptrdiff_t>(end * ch))
            << "span " << index << " departs from the reference at frame " << first + same
            << " (reference frame " << match + same << ")";
        const Time heardAt =
            Time(static_cast<uint64_t>(audio.spans[index].startMicros)) +
            Duration::microseconds(static_cast<int64_t>((first - begin) * 1'000'000 / stream.rate));
        const Time due = clock_->toClockTime(
            kFirstPacket +
            Duration::microseconds(static_cast<int64_t>(match * 1'000'000 / stream.rate)));
        EXPECT_LE((heardAt - due).abs(), kAlignment)
            << "span " << index << ": reference frame " << match << " heard " << heardAt << ", due "
            << due;
        if (heardFrames != nullptr) {
            *heardFrames = same;
        }
        return match;
    }

    testing::TempDir dir_;
    std::shared_ptr<testing::ManualReactor> reactor_ = std::make_shared<testing::ManualReactor>();
    std::shared_ptr<RenderClock> clock_ = std::make_shared<RenderClock>(reactor_->clock());
    std::shared_ptr<DirectSoundDevice> sound_ = DirectSoundDevice::create(nullptr);
    std::shared_ptr<DirectSoundOutputDevice> output_ = std::make_shared<DirectSoundOutputDevice>(
        reactor_, sound_, DirectSoundOutputDevice::kGlobalFocus);
    std::unique_ptr<AudioRenderer> renderer_ = std::make_unique<AudioRenderer>(reactor_, output_);
    Controller controller_;
    size_t next_ = 0;
};

TEST_F(AudioPlaybackTest, G711IsHeardWholeAndInStepWithItsClock) {
    const Stream stream = g711Stream();
    playFor(stream, Duration::milliseconds(3500));
    const auto audio = played();
    ASSERT_EQ(audio.spans.size(), 1u);
    EXPECT_EQ(audio.format.samplesPerSec, 8000u);
    size_t heard = 0;
    const size_t first = expectSpanInStep(stream, audio, 0, &heard);
    EXPECT_LE(first, 2u) << "nothing but leading silence is missing";
    EXPECT_EQ(first + heard, stream.referenceFrames()) << "every sample was heard";
}

TEST_F(AudioPlaybackTest, AacIsHeardWholeAndInStepWithItsClock) {
    const Stream stream = aacStream();
    playFor(stream, Duration::milliseconds(3500));
    const auto audio = played();
    ASSERT_EQ(audio.spans.size(), 1u);
    EXPECT_EQ(audio.format.samplesPerSec, 48000u);
    EXPECT_EQ(audio.format.channels, 2u);
    size_t heard = 0;
    const size_t first = expectSpanInStep(stream, audio, 0, &heard);
    // The decoder's first block is its priming, nearly silent.
    EXPECT_LE(first, 1100u);
    EXPECT_EQ(first + heard, stream.referenceFrames()) << "every sample was heard";
}

TEST_F(AudioPlaybackTest, LateFirstFrameIsTrimmedToItsClockTime) {
    const Stream stream = g711Stream();
    reactor_->runFor(Duration::milliseconds(30));
    playFor(stream, Duration::milliseconds(3000));
    const auto audio = played();
    ASSERT_EQ(audio.spans.size(), 1u);
    size_t heard = 0;
    const size_t first = expectSpanInStep(stream, audio, 0, &heard);
    EXPECT_NEAR(static_cast<double>(first), 240, 2) << "30 ms at 8 kHz were skipped";
    EXPECT_EQ(first + heard, stream.referenceFrames());
}

TEST_F(AudioPlaybackTest, SpeedChangeStopsOutputAndNormalSpeedResumesInStep) {
    const Stream stream = g711Stream();
    playFor(stream, Duration::milliseconds(800));
    expectSpanInStep(stream, played(), 0);
    clock_->setSpeed(2.0);
    renderer_->onClockChanged();
    const size_t heardBefore = played().bytes.size();
    playFor(stream, Duration::milliseconds(300));
    EXPECT_EQ(played().bytes.size(), heardBefore) << "silent while not at normal speed";

    clock_->setSpeed(1.0);
    renderer_->onClockChanged();
    playFor(stream, Duration::milliseconds(2000));
    const auto audio = played();
    ASSERT_EQ(audio.spans.size(), 2u);
    expectSpanInStep(stream, audio, 1);
}

TEST_F(AudioPlaybackTest, PausedClockSilencesAndResumeGoesOnInStep) {
    const Stream stream = aacStream();
    playFor(stream, Duration::milliseconds(700));
    expectSpanInStep(stream, played(), 0);
    clock_->setPaused(true);
    renderer_->onClockChanged();
    playFor(stream, Duration::milliseconds(400));
    clock_->setPaused(false);
    renderer_->onClockChanged();
    playFor(stream, Duration::milliseconds(2500));
    const auto audio = played();
    ASSERT_EQ(audio.spans.size(), 2u);
    size_t heard = 0;
    const size_t resumed = expectSpanInStep(stream, audio, 1, &heard);
    EXPECT_EQ(resumed + heard, stream.referenceFrames()) << "plays on to the end";
}

// A fill loop that stops the device also tells the renderer, whose next frame
// starts the device again; here the renderer is blocked on a full queue, so no new
// frame would come without its retry.
TEST_F(AudioPlaybackTest, DeviceThatStopsByItselfIsStartedAgain) {
    const Stream stream = g711Stream();
    playFor(stream, Duration::milliseconds(600));
    dsound::failCall(dsound::Call::Lock, dsound::kErrGeneric, 1);
    playFor(stream, Duration::milliseconds(2500));
    const auto audio = played();
    ASSERT_EQ(audio.spans.size(), 2u);
    expectSpanInStep(stream, audio, 0);
    expectSpanInStep(stream, audio, 1);
}

TEST_F(AudioPlaybackTest, PlayedAudioAsAWaveFileReadsBackThroughTheCli) {
    const Stream stream = g711Stream();
    playFor(stream, Duration::milliseconds(500));
    const auto audio = played();
    const std::string path = dir_.file("played.wav");
    ASSERT_TRUE(dsound::writeWav(audio, path));
    const std::string back = ffmpeg({"-i", path, "-f", "s16le", "-"});
    EXPECT_TRUE(std::vector<uint8_t>(back.begin(), back.end()) == audio.bytes)
        << back.size() << " bytes read back of " << audio.bytes.size();
}

}  // namespace
}  // namespace quorvel
