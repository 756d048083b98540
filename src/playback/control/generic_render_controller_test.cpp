/*
 * Drives one track's render controller from both ends by hand and checks what reaches the
 * renderer, the status and the log. Elements enter through a real pipeline link, a scripted
 * decoder turns its queued samples into frames or swallows them when told to, and a recording
 * renderer keeps what it was shown. Posted work runs when a test turns the manual reactor, and
 * delayed work also needs the manual time moved on. A track description has to be sent before
 * samples, because it makes the factory build the decoder that the tests then drive. Table-driven
 * tests reuse one controller across their cases, so they shift their times or compare only what
 * was added since the case began.
 */
#include "playback/control/generic_render_controller.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/pipeline/pipeline_element_queue.h"
#include "clients/pipeline/pipeline_pump.h"
#include "clients/pipeline/render_timing_reporter.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/log/logger.h"
#include "playback/clock/render_clock.h"
#include "playback/clock/testing/manual_time_provider.h"
#include "playback/render/testing/recording_renderer.h"
#include "playback/render/testing/rendered_entry.h"
#include "playback/render/testing/test_frame.h"
#include "tests/support/log_capture.h"

namespace quorvel {
namespace {

using testing::LogCapture;
using testing::ManualTimeProvider;
using testing::RecordingRenderer;
using testing::RenderedEntry;

// SetUp gives this id to the controller and sample() stamps it on samples by default. Tests use
// kSession + 1 or kSession - 1 to stand for another session, whose samples and reports must have
// no effect.
constexpr uint32_t kSession = 7;
// Sample times are offsets from this base, and the clocked fixture sets its clock to it, so
// at(100) is due 100 ms after such a test starts.
const Time kMedia = Time::fromSeconds(1'600'000'000);

// A delegate over a function the test keeps alive.
template <typename Signature>
Delegate<Signature> delegateOf(std::function<Signature>& function) {
    // The delegate is bound to the address of the function object, so that object must neither
    // move nor die while the controller may still call it. The tests keep it as a local variable
    // beside the call.
    return makeDelegate<&std::function<Signature>::operator()>(&function);
}

// Negative offsets are allowed: at(-10) lies 10 ms before kMedia, which the clocked tests use as a
// sample already in the past.
Time at(int ms) {
    return kMedia + Duration::milliseconds(ms);
}

// A reactor the test turns by hand, on the wall clock of a ManualTimeProvider.
class ManualReactor final : public Reactor {
public:
    // The same time provider serves the reactor and, in the clocked tests, the render clock, so
    // one advance() moves due times and media time together.
    explicit ManualReactor(std::shared_ptr<ManualTimeProvider> time) : time_(std::move(time)) {}

    // Records the requested delay as well as the task, so a test can check how long the controller
    // chose to wait. The due time is fixed here from the current manual time; with the time at T
    // and a delay of 100 ms the task is due at T + 100 ms. The stub is stored so that runReady can
    // tell whether the owner is still there.
    void postDelayed(const AsyncHandle& owner, const Duration& delay,
                     const std::function<void()>& function) override {
        delays.push_back(delay);
        work_.push_back(Work{time_->now() + delay, owner.getStub(), function});
    }
    // Immediate work goes into the same list with a due time of now, but not into `delays`, so
    // that vector counts delayed posts alone.
    void post(const AsyncHandle& owner, std::function<void()> function) override {
        work_.push_back(Work{time_->now(), owner.getStub(), std::move(function)});
    }
    // Throwing makes a test fail loudly if the code under test begins to rely on alarms, which
    // this reactor has no means of firing.
    std::unique_ptr<ReactorAlarm> createAlarm(const std::function<void()>&) override {
        throw std::logic_error("no alarms here");
    }
    void addTickListener(const AsyncHandle&, const Delegate<void()>&) override {}
    void setCallback(std::function<void()>) override {}
    std::shared_ptr<TimeProvider> timeProvider() override { return time_; }
    // Locking does nothing because the tests post and run all their work on one thread.
    void lock() override {}
    void unlock() override {}

    // Runs what is due now, and what that posts, for at most a bounded number of
    // tasks; what its owner outlived is dropped.
    void runReady() {
        // A task that keeps posting itself for now would loop forever without this bound; after
        // 1000 tasks the test fails instead. Dropped tasks count towards the bound too.
        for (int ran = 0; ran < 1000; ++ran) {
            // Takes the first due task in posting order, not the one with the earliest due time.
            // The search starts over after each task, since running one may have posted others.
            auto due = std::find_if(work_.begin(), work_.end(),
                                    [&](const Work& w) { return w.due <= time_->now(); });
            if (due == work_.end()) {
                return;
            }
            // The task is copied out and erased before it runs: its function may post more work,
            // and growing the vector would invalidate `due` and the entry it refers to.
            const Work work = *due;
            work_.erase(due);
            // The owner is checked at the moment of running, not of posting, so work posted by a
            // controller that has since been destroyed is removed without being called.
            if (work.owner.canCall()) {
                work.function();
            }
        }
        FAIL() << "the reactor never ran dry";
    }
    // Counts tasks that are not due yet as well, and those whose owner has gone until runReady
    // reaches them.
    std::size_t waiting() const { return work_.size(); }

    // Grows with each postDelayed and is never emptied here, so a test reads its size as the
    // number of waits started since it began.
    std::vector<Duration> delays;

private:
    struct Work {
        Time due;
        AsyncStub owner;
        std::function<void()> function;
    };

    std::shared_ptr<ManualTimeProvider> time_;
    std::vector<Work> work_;
};

// A decoder the test drives: it holds what it accepted until the test decodes it,
// one waiting frame at a time, and tells its handler as the posted reports would.
class ScriptedDecoder final : public Decoder {
public:
    explicit ScriptedDecoder(mtype::CodecType codec) : codec_(codec) {}

    void setDecodeHandler(DecodeHandler* handler) override { handler_ = handler; }
    void clearDecodeHandler() override { handler_ = nullptr; }
    mtype::CodecType getCodecType() override { return codec_; }
    void setTrackInfo(const TrackInfo& info) override { trackInfos.push_back(info); }
    // A full queue refuses and remembers that it did, which makes the next consumed sample call
    // unblockDecode. With a capacity of 2, samples 0 and 40 are taken and 80 is refused. Accepting
    // a sample clears flushed_, because new input means an earlier flush no longer accounts for
    // everything queued.
    bool queueSample(MediaSamplePtr sample) override {
        if (queued.size() >= capacity) {
            refused_ = true;
            return false;
        }
        queued.push_back(sample);
        flushed_ = false;
        return true;
    }
    // A flush is only counted. The decoder does not become flushed by it; the test decides when
    // the flush has ended by calling runDry.
    void flush() override { ++flushCount; }
    // Returns the same frame on each call until frameRead, so a frame the renderer refused can be
    // offered again later.
    MediaFramePtr getFrame() override { return waiting_; }
    void frameRead() override {
        waiting_.reset();
        ++framesRead;
    }
    Duration getDecodeTime() override { return Duration::milliseconds(3); }
    void clear() override {
        queued.clear();
        waiting_.reset();
        ++clearCount;
    }
    bool isFlushed() override { return flushed_; }
    void setFrameTransformer(const std::shared_ptr<FrameTransformer>& t) override {
        transformer = t;
    }
    void stop(bool) override {}

    // The oldest sample becomes the waiting frame.
    void decodeNext() {
        // A failed ASSERT returns from this helper only; the test body carries on with the failure
        // recorded.
        ASSERT_FALSE(queued.empty());
        ASSERT_FALSE(waiting_) << "a frame still waits to be read";
        MediaFramePtr frame = testing::frameAt(queued.front()->info.time);
        frame->setSampleInfo(queued.front()->info);
        waiting_ = frame;
        // The frame is built from queued.front() first, since this call erases that sample. It
        // also comes before the report, so the slot is free and the frame is waiting when
        // onFrameDecoded arrives.
        consumeOldest();
        report();
    }
    // The sample at `index` in decode order makes the next picture, as a decoder
    // that reorders (I P B B) gives them in display order.
    void decodeQueued(std::size_t index) {
        ASSERT_LT(index, queued.size());
        // Brings the chosen sample to the front and moves those before it back by one, keeping
        // their order. With P, B40, B80 queued, index 1 gives B40, P, B80, so decodeNext makes B40
        // and leaves P, B80; index 1 again then picks B80.
        std::rotate(queued.begin(), queued.begin() + static_cast<std::ptrdiff_t>(index),
                    queued.begin() + static_cast<std::ptrdiff_t>(index) + 1);
        decodeNext();
    }
    // The oldest sample yields no picture.
    void swallowNext() {
        // No onFrameDecoded follows, so the controller learns nothing of the lost picture here. It
        // hears at most unblockDecode, and that only when an earlier sample had been refused.
        ASSERT_FALSE(queued.empty());
        consumeOldest();
    }
    // The flush has given everything.
    void runDry() {
        // Set before the report, so that the controller, finding no frame waiting, can see from
        // isFlushed that none will come for the samples still pending.
        flushed_ = true;
        report();
    }
    DecodeHandler* handler() const { return handler_; }

    std::vector<MediaSamplePtr> queued;
    std::size_t capacity = 2;
    std::vector<TrackInfo> trackInfos;
    std::shared_ptr<FrameTransformer> transformer;
    int flushCount = 0;
    int framesRead = 0;
    int clearCount = 0;

private:
    void consumeOldest() {
        // The slot is freed before the handler is told, because unblockDecode may lead straight
        // back into queueSample.
        queued.erase(queued.begin());
        // The flag is cleared before the call, not after: the handler may queue a sample and be
        // refused again inside unblockDecode, and clearing it afterwards would lose that new
        // refusal and leave the sample waiting for an unblock that never comes.
        if (std::exchange(refused_, false) && handler_ != nullptr) {
            handler_->unblockDecode();
        }
    }
    void report() {
        if (handler_ != nullptr) {
            handler_->onFrameDecoded();
        }
    }

    mtype::CodecType codec_;
    DecodeHandler* handler_ = nullptr;
    MediaFramePtr waiting_;
    bool refused_ = false;
    bool flushed_ = false;
};

// Builds scripted decoders for video and audio and throws for other media types. It keeps a
// reference to each one, so a test can still look at a decoder the controller has replaced. The
// capacity is copied when a decoder is made, so a test has to set it before sending the
// description.
class ScriptedDecoderFactory final : public DecoderFactory {
public:
    std::shared_ptr<Decoder> createDecoder(mtype::MediaType mediaType,
                                           mtype::CodecType codecType) override {
        if (mediaType != mtype::Video && mediaType != mtype::Audio) {
            throw std::logic_error("No decoder support for media type");
        }
        made.push_back(std::make_shared<ScriptedDecoder>(codecType));
        made.back()->capacity = capacity;
        return made.back();
    }
    std::vector<std::shared_ptr<ScriptedDecoder>> made;
    std::size_t capacity = 2;
};

// Keeps what the controller reports in call order, so tests can compare whole sequences. Received
// frames are ignored, and of a decoded frame only the time is kept.
class RecordingReporter final : public RenderTimingReporter {
public:
    void setActive(bool on) override { active.push_back(on); }
    void setMinBufferTime(const Duration& d) override { minBufferTime = d; }
    void frameReceived(const Time&, bool) override {}
    void frameDecoded(const Time& time, bool, const Duration&) override { decoded.push_back(time); }
    std::vector<bool> active;
    Duration minBufferTime;
    std::vector<Time> decoded;
};

// Wires a source, the controller's sink and the manual reactor together anew for each test, so no
// track description, pending sample or recorded entry carries over from one test to the next.
class RenderControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Some tests count or search this logger's lines through LogCapture, so its level is
        // opened fully here; TearDown sets the levels back so that other tests are not affected.
        log::setLogLevel("rendercontroller", log::Spam);
        // When the link can take more, the source calls pump, which moves elements on from
        // `upstream`. That is how an element held back behind a refused sample follows without
        // another send.
        source->setReadyCallback(makeDelegate<&RenderControllerTest::pump>(this));
        connectPipeline<StreamPipelineElement>(source, controller->getInputSink(), reactor);
        // Must happen before samples are sent: samples carry kSession by default, and the
        // controller drops those of a different session.
        controller->setSessionId(kSession);
        reactor->runReady();
    }
    void TearDown() override { log::resetLogLevels(); }

    void pump() { pumpPipelineQueue(upstream, *source); }
    // Sends through the link as the track buffer manager does, and lets the
    // reactor run what follows.
    void send(StreamPipelineElement element) {
        // The element goes through `upstream` and not straight to the source, because a blocked
        // link may not take it. It then stays queued there, which is how tests see back-pressure
        // through upstream.size().
        upstream.pushBack(std::move(element));
        pump();
        reactor->runReady();
    }
    MediaStreamElement description(mtype::CodecType codec = mtype::H264,
                                   mtype::MediaType type = mtype::Video) {
        // Makes an element that carries metadata and no sample. The same picture size of 640 by
        // 480 goes into each description, also for an audio track, and the diagnostics test
        // expects to find it again.
        auto metadata = std::make_shared<TrackMetadata>();
        metadata->trackId = 1;
        metadata->trackInfo.mediaType = type;
        metadata->trackInfo.codec = codec;
        metadata->trackInfo.clockRate = 90000;
        metadata->videoInfo = media::VideoInfo{640, 480};
        return MediaStreamElement{metadata, {}, 0};
    }
    MediaStreamElement sample(const Time& sampleTime, uint32_t session = kSession,
                              bool catchUp = false) {
        // The counterpart of description(): a sample without metadata. The sequence number rises
        // by one for each sample built, whatever its time, so samples sent out of display order
        // still count up in sending order.
        MediaSamplePtr s = samples->allocateSample(1, 16);
        s->info.time = sampleTime;
        s->info.sessionId = session;
        s->info.catchUp = catchUp;
        return MediaStreamElement{{}, s, ++sequence};
    }
    void sendSamples(std::initializer_list<int> ms) {
        for (int m : ms) {
            send(sample(at(m)));
        }
    }
    // Gives the newest decoder, so after a change of codec it no longer means the earlier one. A
    // description must have been sent first; before that the vector is empty and back() is not
    // valid.
    ScriptedDecoder& decoder() { return *factory->made.back(); }
    // The lock() result is used without a check, so the controller has to be alive when this is
    // called.
    bool sinkHolds() { return controller->getInputSink().lock()->hasInput(); }
    std::vector<RenderedEntry> rendered() { return testing::renderedBy(*renderer); }

    std::shared_ptr<ManualTimeProvider> time = std::make_shared<ManualTimeProvider>();
    std::shared_ptr<ManualReactor> reactor = std::make_shared<ManualReactor>(time);
    std::shared_ptr<RecordingRenderer> renderer = std::make_shared<RecordingRenderer>();
    std::shared_ptr<ScriptedDecoderFactory> factory = std::make_shared<ScriptedDecoderFactory>();
    std::shared_ptr<GenericRenderController> controller =
        std::make_shared<GenericRenderController>(reactor, renderer, factory);
    std::shared_ptr<StreamPipelineSource> source = std::make_shared<StreamPipelineSource>();
    PipelineElementQueue upstream;
    std::shared_ptr<SamplePool> samples =
        std::make_shared<SamplePool>(std::make_shared<BufferPool>(256));
    uint64_t sequence = 0;
};

// The number is read back from the tag instead of being fixed, because other tests in the same
// process create controllers too. stoul stops at the closing bracket, so "(12)" without its first
// character yields 12, and the next controller must then show 13.
TEST_F(RenderControllerTest, LogTagIsTheTagAndTheControllerNumberAndReachesTheRenderer) {
    const std::string first = controller->logTag();
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first.front(), '(');
    EXPECT_EQ(renderer->logTag(), first);
    const uint32_t index = std::stoul(first.substr(1));
    auto other = std::make_shared<RecordingRenderer>();
    GenericRenderController next(reactor, other, factory);
    EXPECT_EQ(next.logTag(), "(" + std::to_string(index + 1) + ")");
    next.setLogTag("cam 4");
    EXPECT_EQ(next.logTag(), "cam 4(" + std::to_string(index + 1) + ")");
    EXPECT_EQ(other->logTag(), next.logTag());
    EXPECT_EQ(other->renderHandler(), &next);
}

// Three samples must be dropped for three different reasons: one comes before there is a decoder,
// one belongs to session 8 and one has no time. The count of 3 log lines at the end covers exactly
// these, and the sample at 80 shows that a good one still gets through.
TEST_F(RenderControllerTest, OnlySamplesOfTheSessionWithATimeAndADecoderAreQueued) {
    LogCapture log("rendercontroller");
    send(sample(at(0)));
    EXPECT_FALSE(sinkHolds()) << "a sample before the track description is dropped";
    send(description());
    ASSERT_EQ(factory->made.size(), 1u);
    EXPECT_EQ(controller->getVideoInfo().width, 640u);
    EXPECT_EQ(controller->getCodecType(), mtype::H264);
    send(sample(at(40), kSession + 1));
    send(sample(Time(), kSession));
    EXPECT_TRUE(decoder().queued.empty());
    EXPECT_FALSE(sinkHolds());
    send(sample(at(80)));
    ASSERT_EQ(decoder().queued.size(), 1u);
    EXPECT_EQ(decoder().queued[0]->info.time, at(80));
    int discarded = 0;
    for (const std::string& line : log.texts()) {
        discarded += line.find("Discarding 1:") != std::string::npos;
    }
    EXPECT_EQ(discarded, 3);
}

// With the default capacity of 2, samples 0 and 40 fill the decoder, 80 stays in the sink and 120
// stays upstream. Decoding 0 frees one slot, so 80 moves into the decoder and 120 moves up into
// the sink.
TEST_F(RenderControllerTest, ASampleTheDecoderRefusesWaitsInTheSinkUntilUnblockDecode) {
    send(description());
    sendSamples({0, 40, 80});
    EXPECT_EQ(decoder().queued.size(), 2u);
    EXPECT_TRUE(sinkHolds());
    EXPECT_EQ(upstream.size(), 0u) << "the link holds the third sample, nothing behind it";
    send(sample(at(120)));
    EXPECT_EQ(upstream.size(), 1u) << "the blocked link stops the producer";
    decoder().decodeNext();  // room again: unblockDecode
    reactor->runReady();
    ASSERT_EQ(decoder().queued.size(), 2u);
    EXPECT_EQ(decoder().queued[1]->info.time, at(80));
    EXPECT_TRUE(sinkHolds()) << "the producer sent the fourth, which waits in turn";
    EXPECT_EQ(upstream.size(), 0u);
}

TEST_F(RenderControllerTest, ATrackDescriptionKeepsADecoderOfTheSameCodecAndReplacesAnother) {
    LogCapture log("rendercontroller");
    struct Transformer : FrameTransformer {
        MediaFramePtr transform(MediaFramePtr frame) override { return frame; }
    };
    auto transformer = std::make_shared<Transformer>();
    // Set before a decoder exists, so the controller has to remember the transformer and hand it
    // to each decoder it makes later, including the one that replaces the first.
    controller->setFrameTransformer(transformer);
    send(description(mtype::H264));
    send(description(mtype::H264));
    ASSERT_EQ(factory->made.size(), 1u);
    EXPECT_EQ(decoder().trackInfos.size(), 2u);
    send(description(mtype::Mjpeg));
    ASSERT_EQ(factory->made.size(), 2u);
    // The replaced decoder must no longer point at the controller, or a late report from it would
    // be taken for one of the new decoder.
    EXPECT_EQ(factory->made[0]->handler(), nullptr);
    EXPECT_EQ(factory->made[1]->handler(), controller.get());
    EXPECT_EQ(factory->made[1]->transformer, transformer);
    EXPECT_EQ(controller->getCodecType(), mtype::Mjpeg);
    EXPECT_TRUE(log.contains(controller->logTag() + " Creating new decoder of type video/mjpeg"));
    // The factory's exception for an unsupported media type is not swallowed on the way: it passes
    // through the controller and the link to whoever sent the description.
    EXPECT_THROW(send(description(mtype::H264, mtype::Application)), std::logic_error);
}

TEST_F(RenderControllerTest, MarkersReachTheRendererAfterTheFramesQueuedBeforeThem) {
    // Room for all three samples, so none waits in the sink and the gap reaches the controller
    // while all three frames are still outstanding.
    factory->capacity = 3;
    send(description());
    sendSamples({0, 40, 80});
    send(StreamGapInfo{at(80), at(1000)});
    EXPECT_TRUE(rendered().empty());
    decoder().decodeNext();
    decoder().decodeNext();
    EXPECT_EQ(rendered().size(), 2u) << "the gap waits for the third frame";
    decoder().decodeNext();
    send(StreamGapInfo{at(1000), at(2000)});  // nothing pending: at once
    // A gap shows up as no media with the gap's end as the next media time: the one from 80 to
    // 1000 gives at(1000). Its start does not appear in the entry.
    const std::vector<RenderedEntry> expected{
        RenderedEntry::frame(at(0)),      RenderedEntry::frame(at(40)),
        RenderedEntry::frame(at(80)),     RenderedEntry::noMedia(at(1000)),
        RenderedEntry::noMedia(at(2000)),
    };
    EXPECT_EQ(rendered(), expected);
    EXPECT_EQ(decoder().framesRead, 3);
}

// A picture arrives as one sample per NAL unit, all with its time; a marker behind
// it sits on its last unit and must act once the picture is handled, whichever
// unit the decoder makes the picture of.
TEST_F(RenderControllerTest, AMarkerBehindAPictureOfSeveralUnitsFollowsThatPicture) {
    struct Case {
        const char* name;
        StreamPipelineElement marker;
        RenderedEntry expected;
    };
    const Case cases[] = {
        {"gap", StreamGapInfo{at(0), at(900)}, RenderedEntry::noMedia(at(900))},
        {"end of stream", StreamEvent{streamevent::EndOfStream, streamerror::NoError},
         RenderedEntry::noMedia(Time())},
        {"error", StreamEvent{streamevent::Error, streamerror::ConnectionLost},
         RenderedEntry::failure(streamerror::ConnectionLost)},
    };
    factory->capacity = 3;
    send(description());
    int picture = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = rendered().size();
        // All three units fit into the decoder, so the marker lands behind the third. The frame is
        // made of the first unit and the other two give nothing; if the marker waited for a frame
        // from its own unit, it would stay behind.
        sendSamples({picture, picture, picture});
        send(c.marker);
        decoder().decodeNext();
        decoder().swallowNext();
        decoder().swallowNext();
        const std::vector<RenderedEntry> all = rendered();
        // The renderer's record grows over all cases, so only the entries added since this case
        // began are compared.
        const std::vector<RenderedEntry> shown(all.begin() + static_cast<std::ptrdiff_t>(before),
                                               all.end());
        // The extra parentheses keep the comma inside the braces from being read as a separator of
        // the macro's arguments.
        EXPECT_EQ(shown,
                  (std::vector<RenderedEntry>{RenderedEntry::frame(at(picture)), c.expected}));
        // Moves the next case a second on, so its picture is newer than what the previous case
        // showed and cannot be mistaken for it.
        picture += 1000;
    }
}

// Pictures leave a reordering decoder in display order: of "I P B B" the P comes
// out last, and a marker sent after the last B must wait for it.
TEST_F(RenderControllerTest, AMarkerWaitsForEveryPictureDecodedBeforeItInDisplayOrder) {
    struct Case {
        const char* name;
        StreamPipelineElement marker;
        RenderedEntry expected;
    };
    const Case cases[] = {
        {"gap", StreamGapInfo{at(120), at(900)}, RenderedEntry::noMedia(at(900))},
        {"end of stream", StreamEvent{streamevent::EndOfStream, streamerror::NoError},
         RenderedEntry::noMedia(Time())},
        {"error", StreamEvent{streamevent::Error, streamerror::ConnectionLost},
         RenderedEntry::failure(streamerror::ConnectionLost)},
    };
    factory->capacity = 4;
    send(description());
    int section = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = rendered().size();
        // The marker sits behind the sample at 80, but the one at 120 was queued before it and
        // comes out last. Frames leave as 0, 40, 80, 120; acting as soon as 80 is shown would put
        // the marker before the last picture.
        sendSamples({section, section + 120, section + 40, section + 80});  // I P B B
        send(c.marker);
        decoder().decodeNext();      // I
        decoder().decodeQueued(1);   // B
        decoder().decodeQueued(1);   // B
        decoder().decodeNext();      // P
        const std::vector<RenderedEntry> all = rendered();
        const std::vector<RenderedEntry> shown(all.begin() + static_cast<std::ptrdiff_t>(before),
                                               all.end());
        const std::vector<RenderedEntry> expected{
            RenderedEntry::frame(at(section)), RenderedEntry::frame(at(section + 40)),
            RenderedEntry::frame(at(section + 80)), RenderedEntry::frame(at(section + 120)),
            c.expected};
        EXPECT_EQ(shown, expected);
        section += 1000;
    }
}

// A backwards stream shows ever earlier times: a picture there supersedes the
// older samples that never gave one, as a forward picture supersedes earlier ones.
TEST_F(RenderControllerTest, APictureRetiresTheSamplesBeforeItInDisplayOrderThatGaveNone) {
    struct Case {
        const char* name;
        std::vector<int> decodeOrder;
        // Index into decodeOrder of the sample that gives no picture.
        std::size_t lost;
    };
    const Case cases[] = {
        {"forwards", {0, 40, 80}, 1},
        {"backwards", {80, 40, 0}, 1},
    };
    factory->capacity = 3;
    send(description());
    int section = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second case runs against the time order of the first, so what the controller holds
        // from the first is dropped before the direction turns round.
        controller->clear();
        const size_t before = rendered().size();
        for (int ms : c.decodeOrder) {
            send(sample(at(section + ms)));
        }
        // The gap waits behind the last sample. Backwards, the frame at 80 is shown, 40 gives none
        // and 0 is shown; the frame at 0 must also retire 40, which was due earlier in that
        // direction, or the gap would never act.
        send(StreamGapInfo{at(section + 500), at(section + 900)});
        decoder().decodeNext();
        decoder().swallowNext();
        decoder().decodeNext();
        const std::vector<RenderedEntry> all = rendered();
        const std::vector<RenderedEntry> shown(all.begin() + static_cast<std::ptrdiff_t>(before),
                                               all.end());
        const std::vector<RenderedEntry> expected{
            RenderedEntry::frame(at(section + c.decodeOrder[0])),
            RenderedEntry::frame(at(section + c.decodeOrder[2])),
            RenderedEntry::noMedia(at(section + 900))};
        EXPECT_EQ(shown, expected);
        section += 1000;
    }
}

// A track whose decoder never gives a picture (a codec it cannot open, a format it
// cannot wrap): what waits for its pictures stays bounded, its failure reaches the
// renderer once per run without a picture, and a marker behind it still arrives.
TEST_F(RenderControllerTest, ATrackThatGivesNoPicturesIsReportedOnceAndStaysBounded) {
    LogCapture log("rendercontroller");
    send(description(mtype::Mpeg4));
    // Each sample is swallowed before the next is sent, so the decoder never fills up and the
    // controller's list of pending pictures is the only thing that can grow.
    const auto swallow = [&](int count, int from) {
        for (int i = 0; i < count; ++i) {
            send(sample(at(from + 40 * i)));
            decoder().swallowNext();
        }
    };
    const int bound = static_cast<int>(PendingSamples::kMaxPictures);
    // Three times the bound passes the limit repeatedly, yet only one failure entry may appear,
    // since no picture came out in between.
    swallow(3 * bound, 0);
    const RenderedEntry failure = RenderedEntry::failure(streamerror::DecodeError);
    EXPECT_EQ(rendered(), (std::vector<RenderedEntry>{failure}));
    send(StreamGapInfo{at(100'000), at(200'000)});
    // The gap sits behind samples that never give a frame. Further samples push those out of the
    // bounded list, and the gap must act once they are gone, without a second failure entry.
    swallow(bound, 300'000);
    EXPECT_EQ(rendered(), (std::vector<RenderedEntry>{failure, RenderedEntry::noMedia(at(200'000))}))
        << "the samples before the gap left the bounded list";
    int warnings = 0;
    for (const std::string& line : log.texts()) {
        warnings += line.find("the track cannot be decoded") != std::string::npos;
    }
    EXPECT_EQ(warnings, 1);
    // The recording renderer does not report a status by itself, so the test makes the call in its
    // place. The stream error must then name the decode failure and not stay empty.
    controller->onMediaStatus(mediastat::Error, Time());
    EXPECT_EQ(controller->getStreamError(), streamerror::DecodeError);

    send(sample(at(500'000)));
    decoder().decodeNext();  // a picture after all: a new failure is reported anew
    swallow(bound, 600'000);
    // The four entries are the first failure, the gap, the picture at 500000 and the new failure.
    // The picture ends the run without pictures, which is why the last failure is shown again.
    EXPECT_EQ(rendered().size(), 4u);
    EXPECT_EQ(rendered().back(), failure);
}

// A decoder that cannot open its codec reports a decode error once, then gives
// nothing for every sample; one that fails at each sample reports each time. The
// renderer hears of the failure once until a picture comes out, while a step
// still gets its answer.
TEST_F(RenderControllerTest, ADecodeFailureReachesTheRendererOncePerRunWithoutAPicture) {
    const RenderedEntry failure = RenderedEntry::failure(streamerror::DecodeError);
    const int bound = static_cast<int>(PendingSamples::kMaxPictures);
    send(description(mtype::Mpeg4));
    // The test calls the handler directly, in place of the decoder's posted report. This first
    // error comes before any sample has been queued and already produces the single entry.
    decoder().handler()->onDecodeError();
    for (int i = 0; i < 2 * bound; ++i) {
        send(sample(at(40 * i)));
        decoder().swallowNext();
        decoder().handler()->onDecodeError();
    }
    EXPECT_EQ(rendered(), (std::vector<RenderedEntry>{failure}));

    int doneCount = 0;
    std::function<void(const Time&, mediastat::MediaStatus)> done =
        [&](const Time&, mediastat::MediaStatus) { ++doneCount; };
    // A running step is owed a result, so the next decode error reaches the renderer although the
    // failure has been shown already. That entry carries the step mark (true), and the step is
    // over afterwards.
    controller->step(at(100'000), dir::Forwards, dir::Forwards, false, delegateOf(done));
    decoder().handler()->onDecodeError();
    EXPECT_EQ(doneCount, 1);
    EXPECT_EQ(controller->stateId(), renderstate::Playing);

    send(sample(at(200'000)));
    decoder().decodeNext();
    decoder().handler()->onDecodeError();
    const std::vector<RenderedEntry> expected{failure, RenderedEntry::failure(streamerror::DecodeError, true),
                                              RenderedEntry::frame(at(200'000)), failure};
    EXPECT_EQ(rendered(), expected);
}

// The error changes the status at once while both markers still wait behind the undecoded sample.
// Each of the two events flushes the decoder, hence a count of 2. Once the frame is handled the
// end of stream acts and the error adds no entry of its own.
TEST_F(RenderControllerTest, OfAnEndOfStreamAndAnErrorOnOneSampleOnlyTheEndOfStreamActs) {
    int statusChanges = 0;
    std::function<void()> onStatus = [&] { ++statusChanges; };
    controller->setMediaStatusHandler(delegateOf(onStatus));
    send(description());
    sendSamples({0});
    send(StreamEvent{streamevent::EndOfStream, streamerror::NoError});
    send(StreamEvent{streamevent::Error, streamerror::ConnectionLost});
    EXPECT_EQ(controller->getMediaStatus(), mediastat::Error) << "the status changes at once";
    EXPECT_EQ(controller->getStreamError(), streamerror::ConnectionLost);
    EXPECT_EQ(statusChanges, 1);
    EXPECT_EQ(decoder().flushCount, 2);
    EXPECT_TRUE(rendered().empty());
    decoder().decodeNext();
    const std::vector<RenderedEntry> expected{RenderedEntry::frame(at(0)),
                                              RenderedEntry::noMedia(Time())};
    EXPECT_EQ(rendered(), expected);
}

// The last sample before the end of stream yields no picture (a parameter set, a
// broken slice): its entry never meets a frame, and the end of stream it carries
// must still reach the renderer once the flush has run dry.
TEST_F(RenderControllerTest, EndOfStreamBehindASampleWithoutAPictureReachesTheRenderer) {
    send(description());
    sendSamples({0, 40});
    send(StreamEvent{streamevent::EndOfStream, streamerror::NoError});
    decoder().decodeNext();
    decoder().swallowNext();
    // The sample at 40 still holds the end of stream because no later frame retires it. Only the
    // report with an empty decoder that is flushed tells the controller that waiting longer is
    // pointless.
    decoder().runDry();
    const std::vector<RenderedEntry> expected{RenderedEntry::frame(at(0)),
                                              RenderedEntry::noMedia(Time())};
    EXPECT_EQ(rendered(), expected);
}

TEST_F(RenderControllerTest, ACatchUpFrameIsReadButNeverOfferedReportedOrMatched) {
    auto reporter = std::make_shared<RecordingReporter>();
    controller->setTimingReporter(reporter);
    send(description());
    // Catch-up frames must still be read, because the decoder gives no further frame until the
    // waiting one is taken. The frame does not settle its pending entry, so the gap sent behind it
    // stays where it is.
    send(sample(at(0), kSession, true));
    send(StreamGapInfo{at(0), at(500)});
    decoder().decodeNext();
    EXPECT_EQ(decoder().framesRead, 1);
    EXPECT_TRUE(renderer->calls().empty()) << "the gap still waits behind the catch-up entry";
    EXPECT_TRUE(reporter->decoded.empty());
}

TEST_F(RenderControllerTest, ARefusingRendererStopsDecodingUntilItUnblocks) {
    auto reporter = std::make_shared<RecordingReporter>();
    // The latency is set before the reporter on purpose: the expectation two lines on shows that
    // the reporter gets the renderer's latency as its minimum buffer time when it is installed.
    renderer->setRenderLatency(Duration::milliseconds(120));
    controller->setTimingReporter(reporter);
    EXPECT_EQ(reporter->minBufferTime, Duration::milliseconds(120));
    send(description());
    sendSamples({0});
    decoder().decodeNext();
    renderer->setRefusing(true);
    send(StreamGapInfo{at(0), at(40)});  // nothing pending: refused at once
    sendSamples({40});
    decoder().decodeNext();
    // This is the second offer of the frame at 40. The first was made when it was decoded and the
    // third follows renderer->unblock(). The refused gap has to come out ahead of the frame, and
    // the frame is reported as decoded once for all three offers.
    controller->unblockRender();  // still refusing: everything stays
    EXPECT_EQ(decoder().framesRead, 1) << "the refused frame waits in the decoder";
    renderer->unblock();
    const std::vector<RenderedEntry> expected{
        RenderedEntry::frame(at(0)), RenderedEntry::noMedia(at(40)), RenderedEntry::frame(at(40))};
    EXPECT_EQ(rendered(), expected);
    EXPECT_EQ(decoder().framesRead, 2);
    EXPECT_EQ(reporter->decoded, (std::vector<Time>{at(0), at(40)}))
        << "a frame offered three times is reported once";
}

// Adds a clock standing at kMedia and switches rendering off, so samples are consumed by the clock
// instead of being decoded. The base SetUp runs first, as the link has to exist before the
// description can be sent.
class ClockedRenderControllerTest : public RenderControllerTest {
protected:
    void SetUp() override {
        RenderControllerTest::SetUp();
        clock->setTime(kMedia);
        controller->setRenderClock(clock);
        controller->setEnabled(false);
        send(description());
    }
    std::shared_ptr<RenderClock> clock = std::make_shared<RenderClock>(time);
};

TEST_F(ClockedRenderControllerTest, DisabledRenderingConsumesEachSampleWhenTheClockReachesIt) {
    LogCapture log("rendercontroller");
    EXPECT_EQ(renderer->clockChangedCount(), 0u);
    EXPECT_EQ(renderer->renderClock(), clock);
    send(sample(at(-10)));
    EXPECT_FALSE(sinkHolds()) << "a sample in the past goes at once";
    send(sample(at(100)));
    EXPECT_TRUE(sinkHolds());
    ASSERT_EQ(reactor->delays.size(), 1u);
    EXPECT_EQ(reactor->delays[0], Duration::milliseconds(100));
    // The extra microsecond puts the clock strictly past the sample's time, so the outcome does
    // not depend on how an exact match is treated.
    time->advance(Duration::milliseconds(100) + Duration::microseconds(1));
    reactor->runReady();
    EXPECT_FALSE(sinkHolds());
    EXPECT_TRUE(log.contains(controller->logTag() + " Renderer disabled. Discarding sample: NO"));
    EXPECT_TRUE(log.contains(controller->logTag() + " Renderer disabled. Discarding sample: YES"));
    EXPECT_TRUE(decoder().queued.empty());
    EXPECT_TRUE(renderer->calls().empty());
}

TEST_F(ClockedRenderControllerTest, ASampleFarAheadIsLookedAtAgainAfterTheLongestWait) {
    send(sample(kMedia + Duration::hours(2)));
    EXPECT_TRUE(sinkHolds());
    ASSERT_EQ(reactor->delays.size(), 1u);
    // The sample is due in two hours, but the wait is cut to one second. After that second it is
    // looked at again, still not due, and a second wait begins, so two delays are recorded.
    EXPECT_EQ(reactor->delays[0], GenericRenderController::kMaxClockWait);
    time->advance(GenericRenderController::kMaxClockWait);
    reactor->runReady();
    EXPECT_TRUE(sinkHolds());
    EXPECT_EQ(reactor->delays.size(), 2u);
}

// A switched-off track holding a sample for a clock that does not run would fill
// its track buffer, and a full track stops the demultiplexer for every track: the
// sample goes at once, whatever its time, and waiting resumes with the clock.
TEST_F(ClockedRenderControllerTest, ADisabledTrackNeverHoldsASampleForAStoppedClock) {
    struct Case {
        const char* name;
        bool paused;
        double speed;
    };
    const Case cases[] = {{"paused", true, 1.0}, {"speed 0", false, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both settings are written for each case, so "speed 0" runs unpaused and is not affected
        // by the pause of the case before it.
        clock->setPaused(c.paused);
        clock->setSpeed(c.speed);
        // Covers a past time, a near one and one an hour ahead: with the clock stopped none may be
        // held, and no retry may be posted either, as the empty `delays` shows.
        for (int ms : {-10, 100, 3'600'000}) {
            send(sample(at(ms)));
            EXPECT_FALSE(sinkHolds()) << ms;
        }
        EXPECT_TRUE(reactor->delays.empty());
    }
    clock->setPaused(false);
    clock->setSpeed(1.0);
    // Changing the clock does not reach the controller by itself in this setup; the test passes
    // the change on. The count of 1 at the end confirms that this single call is what the renderer
    // heard of.
    controller->onRenderClockChanged();
    send(sample(at(100)));
    EXPECT_TRUE(sinkHolds()) << "a running clock paces the track again";
    EXPECT_EQ(reactor->delays.size(), 1u);
    EXPECT_EQ(renderer->clockChangedCount(), 1u);
}

TEST_F(ClockedRenderControllerTest, ALiveStatusCountsOnlyAtFullSpeedOnARunningClock) {
    controller->setEnabled(true);
    struct Case {
        bool paused;
        double speed;
        bool isLive;
        bool expected;
    };
    // Full speed means 1 or faster: 2.0 can be live, while 0.5 and -1.0 cannot. A pause rules it
    // out at any of the speeds tried. The first row asks for false because a controller starts out
    // live, so an ignored status would be noticed.
    const Case cases[] = {
        {false, 1.0, false, false}, {true, 1.0, true, false},  {false, 0.5, true, false},
        {false, -1.0, true, false}, {false, 1.0, true, true},  {false, 2.0, false, false},
        {false, 2.0, true, true},   {true, 1.0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.speed) + (c.paused ? " paused" : " running") +
                     (c.isLive ? " live" : " not live"));
        clock->setPaused(c.paused);
        clock->setSpeed(c.speed);
        send(LiveStatus{c.isLive, Time()});
        EXPECT_EQ(controller->isLive(), c.expected);
    }
}

TEST_F(RenderControllerTest, MediaStatusFollowsTheRendererForTheCurrentSessionOnly) {
    int statusChanges = 0;
    std::function<void()> onStatus = [&] { ++statusChanges; };
    controller->setMediaStatusHandler(delegateOf(onStatus));
    renderer->setCurrentTime(at(40));
    // The renderer already has a time, but the controller returns it only while the status is
    // MediaPresent. It hides the time again further down, once the status turns to NoMediaPresent.
    EXPECT_EQ(controller->getCurrentTime(), Time());
    controller->onFrameRendered(Time::fromSeconds(1), at(40), kSession - 1);
    EXPECT_EQ(controller->getMediaStatus(), mediastat::Idle);
    controller->onFrameRendered(Time::fromSeconds(1), at(40), kSession);
    // A second picture leaves the status at MediaPresent, so the handler is not called again; the
    // count stays at 1.
    controller->onFrameRendered(Time::fromSeconds(2), at(80), kSession);
    EXPECT_EQ(controller->getMediaStatus(), mediastat::MediaPresent);
    EXPECT_EQ(controller->getCurrentTime(), at(40));
    EXPECT_EQ(statusChanges, 1);
    controller->onMediaStatus(mediastat::NoMediaPresent, at(500));
    EXPECT_EQ(controller->getNextMediaTime(), at(500));
    EXPECT_EQ(controller->getCurrentTime(), Time());
    EXPECT_EQ(statusChanges, 2);
    controller->reset();
    EXPECT_EQ(controller->getMediaStatus(), mediastat::Idle);
    EXPECT_EQ(statusChanges, 2) << "reset sets Idle without the handler";
    // With an empty delegate installed, a status change must still be stored without calling
    // anything.
    controller->setMediaStatusHandler({});
    controller->onMediaStatus(mediastat::Starting, Time());
    EXPECT_EQ(controller->getMediaStatus(), mediastat::Starting);
}

// A stream error sets the status at once while the renderer still shows the
// pictures handed to it before; those must not lift the error, and the first
// picture from after it must, whether or not the renderer reports the error
// element (a renderer that finds a later picture due skips the status entries
// before it).
TEST_F(RenderControllerTest, AStreamErrorHoldsItsStatusUntilAPictureFromAfterItIsShown) {
    struct Case {
        const char* name;
        std::vector<int> before;
        int after;
        // What the renderer reports once it has shown the pictures before the error.
        std::optional<mediastat::MediaStatus> report;
    };
    // Each case shows pictures queued before the error after the error has arrived, which must not
    // lift it. A stale NoMediaPresent report must not replace it either. The last case runs
    // backwards, where the picture after the error has a smaller time than those before it, so
    // comparing for a later time alone would fail.
    const Case cases[] = {
        {"the renderer reports the error", {0, 40}, 2000, mediastat::Error},
        {"the renderer skips the error", {0, 40}, 2000, std::nullopt},
        {"a stale report", {0, 40}, 2000, mediastat::NoMediaPresent},
        {"backwards", {2000, 1960}, 0, std::nullopt},
    };
    send(description());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller->clear();
        for (int ms : c.before) {
            send(sample(at(ms)));
            decoder().decodeNext();
        }
        send(StreamEvent{streamevent::Error, streamerror::ConnectionLost});
        ASSERT_EQ(controller->getMediaStatus(), mediastat::Error);
        for (int ms : c.before) {
            // The test plays the renderer's part here: these pictures were handed over before the
            // error and are reported as shown only now.
            controller->onFrameRendered(Time(), at(ms), kSession);
        }
        if (c.report) {
            controller->onMediaStatus(*c.report, Time());
        }
        EXPECT_EQ(controller->getMediaStatus(), mediastat::Error);
        EXPECT_EQ(controller->getStreamError(), streamerror::ConnectionLost);
        send(sample(at(c.after)));
        decoder().decodeNext();
        controller->onFrameRendered(Time(), at(c.after), kSession);
        EXPECT_EQ(controller->getMediaStatus(), mediastat::MediaPresent);
    }
}

// The pictures between two stream errors come before the second one.
TEST_F(RenderControllerTest, TwoStreamErrorsInARowHoldTheStatusUntilAPictureAfterTheLast) {
    factory->capacity = 3;
    send(description());
    sendSamples({0});
    send(StreamEvent{streamevent::Error, streamerror::ConnectionLost});
    sendSamples({40});
    // The picture at 40 lies after the first error but before this one. The second error has to
    // move the boundary forward, otherwise showing 40 would lift a status that still applies.
    send(StreamEvent{streamevent::Error, streamerror::ConnectionLost});
    decoder().decodeNext();
    decoder().decodeNext();
    for (int ms : {0, 40}) {
        controller->onFrameRendered(Time(), at(ms), kSession);
        EXPECT_EQ(controller->getMediaStatus(), mediastat::Error) << ms;
    }
    sendSamples({2000});
    decoder().decodeNext();
    controller->onFrameRendered(Time(), at(2000), kSession);
    EXPECT_EQ(controller->getMediaStatus(), mediastat::MediaPresent);
}

TEST_F(RenderControllerTest, AStepShowsItsFrameReportsOnceAndHandsOnToPlaying) {
    factory->capacity = 3;
    send(description());
    std::vector<std::pair<Time, mediastat::MediaStatus>> results;
    std::function<void(const Time&, mediastat::MediaStatus)> done =
        [&](const Time& t, mediastat::MediaStatus s) { results.emplace_back(t, s); };
    controller->step(at(40), dir::Forwards, dir::Forwards, false, delegateOf(done));
    EXPECT_EQ(controller->stateId(), renderstate::Stepping);
    // A second step while one is running is refused by an exception and not queued, so a caller
    // has to wait for the first to finish.
    EXPECT_THROW(controller->step(at(80), dir::Forwards, dir::Forwards, false, {}),
                 std::logic_error);
    sendSamples({0, 40, 80});
    // Refuses just one offer. The frame at 0 lies before the target and is only held, so the
    // refusal meets the frame at 40; the step must keep it and report nothing until the renderer
    // has really taken it.
    renderer->refuseNext(1);
    decoder().decodeNext();  // held by the step
    decoder().decodeNext();  // the result, refused once
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(controller->stateId(), renderstate::Stepping);
    renderer->unblock();
    reactor->runReady();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], std::make_pair(at(40), mediastat::MediaPresent));
    EXPECT_EQ(controller->stateId(), renderstate::Playing);
    decoder().decodeNext();
    // The frame at 0 is missing because the one at 40 took its place as the better answer. The
    // true marks the step's result; the frame at 80 goes out unmarked under the Playing state.
    const std::vector<RenderedEntry> expected{RenderedEntry::frame(at(40), true),
                                              RenderedEntry::frame(at(80))};
    EXPECT_EQ(rendered(), expected);
    EXPECT_EQ(results.size(), 1u);
}

// Stepping back against a forward stream, the frame that passes the target shows
// the one before it and stays in the decoder for the state after the step; the
// decoder decodes nothing more until it is read, so the controller must offer it.
TEST_F(RenderControllerTest, TheFrameAStepLeavesInTheDecoderReachesTheNextState) {
    factory->capacity = 3;
    send(description());
    // Stepping back from a forward stream wants the last frame not beyond 60. The frames at 0 and
    // 40 are held in turn, and only the one at 80 proves that 40 was the closest.
    controller->step(at(60), dir::Backwards, dir::Forwards, false, {});
    sendSamples({0, 40, 80});
    decoder().decodeNext();
    decoder().decodeNext();
    decoder().decodeNext();  // passes the target: shows 40
    reactor->runReady();
    EXPECT_EQ(controller->stateId(), renderstate::Playing);
    const std::vector<RenderedEntry> expected{RenderedEntry::frame(at(40), true),
                                              RenderedEntry::frame(at(80))};
    EXPECT_EQ(rendered(), expected);
    EXPECT_EQ(decoder().framesRead, 3);
}

// A frame the renderer refused waits in the decoder, which decodes nothing more;
// a step that starts then must judge it without waiting for another report.
TEST_F(RenderControllerTest, AStepJudgesTheFrameAlreadyWaitingInTheDecoder) {
    send(description());
    sendSamples({0});
    renderer->setRefusing(true);
    decoder().decodeNext();
    // Unlike renderer->unblock(), this does not tell the controller. The waiting frame can
    // therefore be picked up only if the step itself looks into the decoder when it starts.
    renderer->setRefusing(false);  // room again, but no unblock is coming
    int doneCount = 0;
    std::function<void(const Time&, mediastat::MediaStatus)> done =
        [&](const Time&, mediastat::MediaStatus) { ++doneCount; };
    controller->step(at(0), dir::Forwards, dir::Forwards, false, delegateOf(done));
    reactor->runReady();
    EXPECT_EQ(doneCount, 1);
    EXPECT_EQ(rendered(), (std::vector<RenderedEntry>{RenderedEntry::frame(at(0), true)}));
    EXPECT_EQ(controller->stateId(), renderstate::Playing);
}

// A decode error during a step is the step's result; the step is over and the
// next one may start.
TEST_F(RenderControllerTest, ADecodeErrorEndsTheStepItAnswers) {
    send(description());
    int doneCount = 0;
    std::function<void(const Time&, mediastat::MediaStatus)> done = [&](const Time&,
                                                                        mediastat::MediaStatus s) {
        ++doneCount;
        EXPECT_EQ(s, mediastat::Error);
    };
    controller->step(at(40), dir::Forwards, dir::Forwards, true, delegateOf(done));
    // No reactor turn is needed: the step's answer arrives within this call, and the state has
    // already moved on to Playing when it returns.
    decoder().handler()->onDecodeError();
    EXPECT_EQ(doneCount, 1);
    EXPECT_EQ(controller->stateId(), renderstate::Playing);
    EXPECT_NO_THROW(controller->step(at(80), dir::Forwards, dir::Forwards, false, {}));
    EXPECT_EQ(controller->getMediaStatus(), mediastat::Idle) << "the renderer reports the status";
}

// A step the stream ends without a frame (a start after the end of the recording,
// a step past its last picture) may leave the picture on screen standing only when
// it is this stream's: after a reset (a new start) it is a left-over of what
// played before, and the pane must show no media instead.
TEST_F(RenderControllerTest, AStepEndedWithoutAFrameKeepsOnlyAPictureShownSinceTheReset) {
    struct Case {
        const char* name;
        bool reset;
        std::vector<RenderedEntry> rendered;
        std::pair<Time, mediastat::MediaStatus> result;
    };
    const Case cases[] = {
        {"a step past the last picture", false, {}, {at(40), mediastat::MediaPresent}},
        {"a new start after the end",
         true,
         {RenderedEntry::noMedia(Time(), true)},
         {at(100), mediastat::NoMediaPresent}},
    };
    send(description());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stands for a picture already on the screen, with status MediaPresent and a current time
        // of 40. In the first case that picture is the step's answer; in the second the reset
        // makes it a left-over, so the step reports its target of 100 with no media.
        controller->onFrameRendered(Time(), at(40), kSession);
        renderer->setCurrentTime(at(40));
        ASSERT_EQ(controller->getMediaStatus(), mediastat::MediaPresent);
        if (c.reset) {
            controller->reset();
        }
        const size_t before = rendered().size();
        std::vector<std::pair<Time, mediastat::MediaStatus>> results;
        std::function<void(const Time&, mediastat::MediaStatus)> done =
            [&](const Time& t, mediastat::MediaStatus s) { results.emplace_back(t, s); };
        controller->step(at(100), dir::Forwards, dir::Forwards, false, delegateOf(done));
        // No sample has been queued, so nothing holds this marker back and it ends the step
        // without a frame.
        send(StreamEvent{streamevent::EndOfStream, streamerror::NoError});
        reactor->runReady();
        const std::vector<RenderedEntry> all = rendered();
        EXPECT_EQ(std::vector<RenderedEntry>(all.begin() + static_cast<std::ptrdiff_t>(before),
                                             all.end()),
                  c.rendered);
        EXPECT_EQ(results, (std::vector{c.result}));
        EXPECT_EQ(controller->stateId(), renderstate::Playing);
    }
}

TEST_F(RenderControllerTest, ClearDropsWhatWaitsAndResetAlsoReturnsToIdle) {
    send(description());
    controller->step(at(0), dir::Forwards, dir::Forwards, false, {});
    // Samples 0 and 40 fill the decoder and 80 waits in the sink, so the clear has something to
    // drop in both places.
    sendSamples({0, 40, 80});
    EXPECT_TRUE(sinkHolds());
    controller->clear();
    EXPECT_FALSE(sinkHolds());
    EXPECT_EQ(decoder().clearCount, 1);
    EXPECT_EQ(renderer->clearCount(), 1u);
    EXPECT_EQ(controller->stateId(), renderstate::Stepping) << "clear keeps the state";
    controller->reset();
    EXPECT_EQ(controller->stateId(), renderstate::Idle);
    EXPECT_EQ(decoder().clearCount, 2);
    send(StreamGapInfo{at(0), at(40)});
    // A pending entry surviving from the samples at 0 and 40 would hold this gap back, because no
    // frame for them is coming any more.
    EXPECT_EQ(rendered(), (std::vector<RenderedEntry>{RenderedEntry::noMedia(at(40))}))
        << "no entry is left pending after a clear";
}

TEST_F(RenderControllerTest, AClockChangeClearsTheDecoderOfAnAudioTrackOnARunningClock) {
    auto clock = std::make_shared<RenderClock>(time);
    clock->setTime(kMedia);
    controller->setRenderClock(clock);
    struct Case {
        mtype::MediaType type;
        bool paused;
        int clears;
    };
    // Only audio on a running clock clears the decoder. The second and third cases share one audio
    // decoder, since the codec stays the same, so clears are counted as a difference from the
    // start of each case.
    const Case cases[] = {
        {mtype::Video, false, 0}, {mtype::Audio, true, 0}, {mtype::Audio, false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + (c.paused ? " paused" : " running"));
        send(description(c.type == mtype::Audio ? mtype::G711 : mtype::H264, c.type));
        const int before = decoder().clearCount;
        const std::size_t told = renderer->clockChangedCount();
        clock->setPaused(c.paused);
        controller->onRenderClockChanged();
        EXPECT_EQ(decoder().clearCount - before, c.clears);
        EXPECT_EQ(renderer->clockChangedCount(), told + 1);
    }
}

TEST_F(RenderControllerTest, EnablingReachesTheRendererAndTheReporter) {
    auto reporter = std::make_shared<RecordingReporter>();
    controller->setTimingReporter(reporter);
    controller->setEnabled(false);
    EXPECT_FALSE(renderer->enabled());
    // The first value comes from installing the reporter, which is told the current enabled state
    // straight away; the second comes from setEnabled(false).
    EXPECT_EQ(reporter->active, (std::vector<bool>{true, false}));
    // Drops the last strong reference. The controller keeps the reporter weakly, so the next call
    // has to notice that it is gone and still reach the renderer.
    reporter.reset();
    controller->setEnabled(true);  // a reporter that has gone is skipped
    EXPECT_TRUE(renderer->enabled());
}

TEST_F(RenderControllerTest, DiagnosticsShowTheControllersState) {
    send(description());
    JsonBuilder builder;
    controller->writeDiagnostics(builder);
    const std::string text = builder.toString();
    // Checks runs of neighbouring members, which fixes their order within each piece but leaves
    // the rest of the sink's and the renderer's own output open. "MinTime" is how a default Time
    // is written when no next media time is known.
    for (const std::string& member :
         {std::string(R"("state":"Idle","enabled":true,"sink":{"hasInput":false,)"),
          std::string(R"("videoInfo":"640x480","audioInfo":"0/0/0","live":true,"sessionId":7,)"),
          std::string(R"("mediaStatus":"Idle","nextMediaTime":"MinTime",)"),
          std::string(R"("logTag":")" + controller->logTag() + R"(","renderer":{"calls":0)")}) {
        EXPECT_NE(text.find(member), std::string::npos) << member << " in " << text;
    }
}

TEST_F(RenderControllerTest, DestructionDetachesAndDropsRetries) {
    auto clock = std::make_shared<RenderClock>(time);
    clock->setTime(kMedia);
    controller->setRenderClock(clock);
    controller->setEnabled(false);
    send(description());
    send(sample(at(100)));
    std::weak_ptr<ScriptedDecoder> decoderLeft = factory->made.back();
    // Removes the factory's reference, which leaves the controller as the owner. The decoder's
    // expiry after the reset then shows that the controller let go of it.
    factory->made.clear();
    EXPECT_EQ(reactor->waiting(), 1u);
    controller.reset();
    EXPECT_EQ(renderer->renderHandler(), nullptr);
    EXPECT_TRUE(decoderLeft.expired());
    // One second is well past the 100 ms the retry was waiting for, so the task really is due and
    // is dropped for its missing owner, not merely left waiting.
    time->advance(Duration::seconds(1));
    reactor->runReady();  // the retry's owner has gone: nothing runs
}

}  // namespace
}  // namespace quorvel
