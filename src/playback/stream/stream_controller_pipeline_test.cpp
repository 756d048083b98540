// The stream controller over real render controllers, track buffers and
// demultiplexer: what one track does to the stream as a whole.
#include <deque>
#include <utility>
#include <variant>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include "foundation/log/logger.h"

#include "clients/pipeline/track_metadata.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "playback/control/generic_render_controller.h"
#include "playback/player/testing/clocked_renderer.h"
#include "playback/render/testing/test_frame.h"
#include "playback/stream/generic_stream_controller.h"
#include "tests/support/stream_controller_doubles.h"

namespace quorvel {
namespace {

using testing::ClockedRenderer;
using testing::FakeRenderController;
using testing::FakeStreamRetriever;
using testing::FakeTimingManager;
using testing::HandReactor;
using testing::ManualTimeProvider;

// Base of all sample times in these tests, which write them as milliseconds after it: at(40) is 40
// ms later.
const Time kLive = Time::fromSeconds(1'700'000'000);

Time at(int ms) {
    return kLive + Duration::milliseconds(ms);
}

// Every sample makes its picture at once; reports are posted as a pool's are.
class InstantDecoder final : public Decoder {
public:
    InstantDecoder(std::shared_ptr<Reactor> reactor, mtype::CodecType codec)
        : reactor_(std::move(reactor)), codec_(codec) {}

    // Not owned. Reports already posted look the handler up when they run, so after clearing they
    // reach nobody.
    void setDecodeHandler(DecodeHandler* handler) override { handler_ = handler; }
    void clearDecodeHandler() override { handler_ = nullptr; }
    mtype::CodecType getCodecType() override { return codec_; }
    void setTrackInfo(const TrackInfo&) override {}
    // Holds at most two unread frames. A third sample is refused and not kept, and the refusal is
    // remembered so that the next frameRead posts unblockDecode, the sign to offer it again.
    bool queueSample(MediaSamplePtr sample) override {
        if (frames_.size() >= 2) {
            owesUnblock_ = true;
            return false;
        }
        MediaFramePtr frame = testing::frameAt(sample->info.time);
        // The frame takes over the sample's info, so its time, track and session id reach the
        // renderer unchanged.
        frame->setSampleInfo(sample->info);
        frames_.push_back(frame);
        flushed_ = false;
        post(&DecodeHandler::onFrameDecoded);
        return true;
    }
    // With no frame waiting, the end is reported through onFrameDecoded as well: the handler then
    // finds getFrame null and isFlushed true.
    void flush() override {
        if (frames_.empty()) {
            flushed_ = true;
            post(&DecodeHandler::onFrameDecoded);
        }
    }
    // Only looks: the frame stays at the front until frameRead removes it.
    MediaFramePtr getFrame() override { return frames_.empty() ? nullptr : frames_.front(); }
    // Needs a waiting frame, since popping an empty deque is undefined. Reports can outnumber
    // frames: two queued samples post two, and reading the first posts a third, so a handler must
    // expect getFrame to return null.
    void frameRead() override {
        frames_.pop_front();
        if (!frames_.empty()) {
            post(&DecodeHandler::onFrameDecoded);
        }
        // The debt is cleared as it is read, so several refusals before one read lead to a single
        // unblock.
        if (std::exchange(owesUnblock_, false)) {
            post(&DecodeHandler::unblockDecode);
        }
    }
    Duration getDecodeTime() override { return Duration(); }
    // Posts the unblock whether or not a sample had been refused, as there is room again in either
    // case.
    void clear() override {
        frames_.clear();
        post(&DecodeHandler::unblockDecode);
    }
    bool isFlushed() override { return flushed_ && frames_.empty(); }
    void setFrameTransformer(const std::shared_ptr<FrameTransformer>&) override {}
    void stop(bool) override {}

private:
    // Posting instead of calling means the handler is never entered from inside its own call to
    // queueSample or frameRead. The null check belongs in the posted function because the handler
    // may be cleared before it runs.
    void post(void (DecodeHandler::*report)()) {
        reactor_->post(token_, [this, report] {
            if (handler_ != nullptr) {
                (handler_->*report)();
            }
        });
    }

    std::shared_ptr<Reactor> reactor_;
    mtype::CodecType codec_;
    DecodeHandler* handler_ = nullptr;
    std::deque<MediaFramePtr> frames_;
    bool flushed_ = false;
    bool owesUnblock_ = false;
    AsyncHandle token_;
};

class InstantDecoderFactory final : public DecoderFactory {
public:
    explicit InstantDecoderFactory(std::shared_ptr<Reactor> reactor)
        : reactor_(std::move(reactor)) {}
    // The media type is ignored: audio samples become frames in the same way as video.
    std::shared_ptr<Decoder> createDecoder(mtype::MediaType, mtype::CodecType codec) override {
        return std::make_shared<InstantDecoder>(reactor_, codec);
    }

private:
    std::shared_ptr<Reactor> reactor_;
};

class StatusRecorder final : public StreamController::Observer {
public:
    void onLiveStatus(StreamController&, const LiveStatus&) override {}
    // Status and error are read in the same callback, so errors[i] is what a host would read on
    // hearing of statuses[i].
    void onMediaStatusChanged(StreamController& controller) override {
        statuses.push_back(controller.getMediaStatus());
        errors.push_back(controller.getStreamError());
    }
    std::vector<mediastat::MediaStatus> statuses;
    std::vector<streamerror::StreamError> errors;
};

class StreamPipelineTest : public ::testing::Test {
protected:
    StreamPipelineTest() {
        log::setLogLevel("rendercontroller", log::Spam); log::setLogLevel("trackbufmgr", log::Debug); log::setLogLevel("streamdemux", log::Debug);
        controller->setObserver(&observer);
        // Runs whatever construction and setObserver posted, so each test starts with nothing
        // pending.
        reactor->runReady();
    }

    std::shared_ptr<GenericRenderController> renderController(
        const std::shared_ptr<Renderer>& renderer) {
        return std::make_shared<GenericRenderController>(reactor, renderer, factory);
    }
    // Offers an element as the retriever's source does and runs what follows;
    // false when the stream refused it.
    bool send(const StreamPipelineElement& element) {
        const bool taken = retriever->send(element);
        // EXPECT, because a failed ASSERT returns without a value and this function has a result.
        EXPECT_TRUE(reactor->runReady());
        return taken;
    }
    // Introduces a track with an element that has metadata and no sample; a test sends it before
    // the track's first sample. The sequence number is shared by all tracks and counts elements in
    // the order they are made.
    void describe(int32_t trackId, mtype::MediaType type) {
        auto metadata = std::make_shared<TrackMetadata>();
        metadata->trackId = trackId;
        metadata->trackInfo.mediaType = type;
        metadata->trackInfo.codec = type == mtype::Video ? mtype::H264 : mtype::G711;
        ASSERT_TRUE(send(MediaStreamElement{metadata, nullptr, ++sequence}));
    }
    MediaStreamElement sample(int32_t trackId, const Time& sampleTime) {
        // The 16 bytes are never filled in: InstantDecoder makes its frame from the info alone.
        MediaSamplePtr s = samples->allocateSample(static_cast<uint32_t>(trackId), 16);
        s->info.trackId = trackId;
        s->info.time = sampleTime;
        // Read from the retriever when the sample is made, so the sample belongs to the session
        // current at that moment.
        s->info.sessionId = retriever->sessionId;
        return MediaStreamElement{nullptr, s, ++sequence};
    }
    // Sends on track 1, which the test must have described as video. Each sample is processed
    // before the next is offered, and the first refusal ends the loop.
    void sendVideo(std::initializer_list<int> ms) {
        for (int m : ms) {
            ASSERT_TRUE(send(sample(1, at(m))));
        }
    }

    // The initializers of the members below use those above, such as the reactor this time and the
    // controller the reactor and retriever, so the order of declaration has to stay.
    std::shared_ptr<ManualTimeProvider> time = std::make_shared<ManualTimeProvider>();
    // Posted work runs only when a test calls runReady, so a test decides when reports arrive.
    std::shared_ptr<HandReactor> reactor = std::make_shared<HandReactor>(time);
    std::shared_ptr<FakeStreamRetriever> retriever = std::make_shared<FakeStreamRetriever>();
    std::shared_ptr<FakeTimingManager> timing = std::make_shared<FakeTimingManager>(time);
    std::shared_ptr<InstantDecoderFactory> factory =
        std::make_shared<InstantDecoderFactory>(reactor);
    std::shared_ptr<GenericStreamController> controller =
        std::make_shared<GenericStreamController>(reactor, retriever, 9);
    std::shared_ptr<SamplePool> samples =
        std::make_shared<SamplePool>(std::make_shared<BufferPool>(256));
    StatusRecorder observer;
    uint64_t sequence = 0;
};

// The renderer still has pictures from before a lost connection to show when the
// loss reaches the track; showing them must not read as media again, and the
// error the host reads is the loss.
TEST_F(StreamPipelineTest, OneLostConnectionGivesOneErrorWithItsCause) {
    // Without a clock the renderer shows whatever is queued at each refresh.
    auto renderer = std::make_shared<ClockedRenderer>(time);
    controller->addRenderController(mtype::Video, renderController(renderer));
    controller->startLive();
    describe(1, mtype::Video);
    sendVideo({0, 40, 80});
    renderer->present();
    sendVideo({120, 160});  // queued at the renderer, not yet shown
    // Sent through the same path as the samples, behind 120 and 160, and checked before the
    // renderer presents again.
    ASSERT_TRUE(send(StreamEvent{streamevent::Error, streamerror::ConnectionLost}));
    EXPECT_EQ(controller->getMediaStatus(), mediastat::Error) << "the loss is told at once";
    EXPECT_EQ(controller->getStreamError(), streamerror::ConnectionLost);
    // Shows 120 and 160, which date from before the loss; the status must still be Error
    // afterwards.
    renderer->present();
    EXPECT_TRUE(reactor->runReady());
    EXPECT_EQ(controller->getMediaStatus(), mediastat::Error);
    sendVideo({2200, 2240});  // the retriever has reconnected
    renderer->present();
    EXPECT_TRUE(reactor->runReady());
    const std::vector<mediastat::MediaStatus> expected{mediastat::Starting, mediastat::MediaPresent,
                                                       mediastat::Error, mediastat::MediaPresent};
    // Compares the whole history, so a repeated or additional notification fails as well as a
    // wrong one.
    EXPECT_EQ(observer.statuses, expected);
    // Must hold before entries 2 and 3 are read. Entry 2 was taken inside the callback, so the
    // cause has to be set before the observer is told of the error.
    ASSERT_EQ(observer.errors.size(), expected.size());
    EXPECT_EQ(observer.errors[2], streamerror::ConnectionLost);
    EXPECT_EQ(observer.errors[3], streamerror::NoError);
}

// A switched-off audio track must not stop the pictures: while the clock is
// paused (a seek in progress) its samples can never fall due, and held back they
// would fill its track buffer, which stops the demultiplexer for every track.
TEST_F(StreamPipelineTest, ADisabledTrackNeverStallsTheOthersWhileTheClockIsPaused) {
    // Records the elements it is given, which shows what the demultiplexer still delivers to the
    // other track.
    auto video = std::make_shared<FakeRenderController>();
    auto audio = renderController(std::make_shared<ClockedRenderer>(time));
    audio->setEnabled(false);
    controller->addRenderController(mtype::Video, video);
    controller->addRenderController(mtype::Audio, audio);
    controller->setRenderTimingManager(timing, 77);
    timing->clock->setTime(kLive);
    // The clock stays at kLive, so every audio sample after the first lies in its future and never
    // falls due.
    timing->clock->setPaused(true);
    describe(1, mtype::Video);
    describe(2, mtype::Audio);
    // Twice the limit of one track buffer: if the samples were held back, the buffer would be full
    // halfway through and the rest would have nowhere to go.
    const int audioSamples = 2 * static_cast<int>(SimpleBufferStrategy::kStreamTrackLimit);
    for (int i = 0; i < audioSamples; ++i) {
        ASSERT_TRUE(send(sample(2, at(20 * i)))) << "audio sample " << i;
    }
    sendVideo({0, 40});
    // The track's metadata and the two samples make three; other elements may be among them, so
    // more is accepted.
    ASSERT_GE(video->received.size(), 3u);
    const auto& last = std::get<MediaStreamElement>(video->received.back());
    // An element that only describes a track has a null sample, so this is checked before the time
    // is read.
    ASSERT_TRUE(last.sample);
    EXPECT_EQ(last.sample->info.time, at(40));
}

}  // namespace
}  // namespace quorvel
