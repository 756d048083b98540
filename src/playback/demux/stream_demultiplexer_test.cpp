/*
 * Drives a StreamDemultiplexer on a reactor thread, between a fake upstream and two fake track
 * consumers, and checks what each neighbour sees. Elements go from the upstream queue through the
 * demultiplexer's input sink into the track sources, while the observer connects a consumer as
 * soon as a track is described. The tests touch these objects inside runSync(), because they
 * belong to the loop thread, and let the loop settle before they check, because elements move on
 * posted notifications. The fixture builds one complete chain per test, and table tests whose
 * cases destroy part of it rebuild it with restart().
 */
#include "playback/demux/stream_demultiplexer.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "clients/pipeline/pipeline_element_queue.h"
#include "clients/pipeline/pipeline_pump.h"
#include "clients/pipeline/testing/pipeline_upstream.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/log/logger.h"
#include "tests/support/jq.h"
#include "tests/support/log_capture.h"
#include "tests/support/reactor_thread.h"

namespace quorvel {
namespace {

using testing::LogCapture;
using testing::PipelineUpstream;
using testing::ReactorThread;
using testing::runJq;

constexpr int32_t kVideo = 1;
constexpr int32_t kAudio = 2;
// Sample times count from here: sample n is stamped n milliseconds later.
const Time kStart = Time::fromSeconds(1'700'000'000);

// Stands in for a track buffer manager: records every element that lands in its
// sink and takes it at once, or leaves it there while `takesAtOnce` is false.
class TrackConsumer {
public:
    // The delegate keeps a plain pointer to this object, so a consumer must stay at its address,
    // which is why the fixture holds it by unique_ptr. The sink already exists here, as its member
    // initialiser runs before the constructor body.
    TrackConsumer() { sink->setReadyCallback(makeDelegate<&TrackConsumer::onElement>(this)); }
    // Frees the sink without recording anything: the element went into `received` when it arrived.
    void take() { sink->discard(); }
    // The sequence number of each media element, -1 for every other kind.
    std::vector<int64_t> numbers() const {
        std::vector<int64_t> out;
        for (const StreamPipelineElement& element : received) {
            // A track description is also a media element and carries number 0, so a description,
            // a live status and sample 1 read as {0, -1, 1}.
            const auto* media = std::get_if<MediaStreamElement>(&element);
            out.push_back(media != nullptr ? static_cast<int64_t>(media->sequenceNumber) : -1);
        }
        return out;
    }

    std::shared_ptr<StreamPipelineSink> sink = std::make_shared<StreamPipelineSink>();
    std::vector<StreamPipelineElement> received;
    bool takesAtOnce = true;
    std::function<void()> afterElement;

private:
    void onElement() {
        // The callback may come when nothing waits, and element() is read only when there is
        // something to read.
        if (!sink->hasInput()) {
            return;
        }
        // Recorded before the discard, which gives the element up.
        received.push_back(sink->element());
        if (takesAtOnce) {
            sink->discard();
        }
        // Runs last, when the element is recorded and the sink has been dealt with, so a hook may
        // destroy the demultiplexer from here.
        if (afterElement) {
            afterElement();
        }
    }
};

// Stands in for the stream controller: creates and connects a track for every
// description, as the controller's handleTrackInfo does, and records each call.
class RecordingObserver : public StreamDemultiplexer::Observer {
public:
    // Neither the demultiplexer nor the consumers are owned. `consumerFor` may answer null, and
    // that track then stays unconnected.
    RecordingObserver(StreamDemultiplexer* demux, std::shared_ptr<Reactor> reactor,
                      std::function<TrackConsumer*(int32_t)> consumerFor)
        : demux_(demux), reactor_(std::move(reactor)), consumerFor_(std::move(consumerFor)) {}

    void onNewSection() override { record("section"); }
    void handleTrackInfo(int32_t trackId, const TrackInfo& info) override {
        trackInfos.emplace_back(trackId, info.codec);
        const auto source = demux_->getTrackSource(trackId);
        TrackConsumer* consumer = consumerFor_(trackId);
        // A repeated description of a track finds its source connected already and must not
        // connect it a second time.
        if (consumer != nullptr && !source.lock()->isConnected()) {
            connectPipeline<StreamPipelineElement>(source, consumer->sink, reactor_);
        }
        // Comes last because the hook inside record() may destroy this observer or the
        // demultiplexer, and nothing after it may use either.
        record("track");
    }
    void onLiveStatus(const LiveStatus& status) override {
        liveStatuses.push_back(status.isLive);
        record("live");
    }
    void onStreamEvent(const StreamEvent& event) override {
        events.push_back(event);
        record("event");
    }

    std::vector<std::pair<int32_t, mtype::CodecType>> trackInfos;
    std::vector<bool> liveStatuses;
    std::vector<StreamEvent> events;
    std::vector<std::string> calls;
    // Runs after the named call has been recorded.
    std::function<void(const std::string&)> afterCall;

private:
    void record(const std::string& call) {
        calls.push_back(call);
        // The call is stored before the hook runs, and no member is read once the hook returns.
        if (afterCall) {
            afterCall(call);
        }
    }

    StreamDemultiplexer* demux_;
    std::shared_ptr<Reactor> reactor_;
    std::function<TrackConsumer*(int32_t)> consumerFor_;
};

class StreamDemultiplexerTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::setLogLevel("streamdemux", log::Debug);
        loop_.runSync([&] {
            demux_ = std::make_unique<StreamDemultiplexer>();
            // The expected log lines in the tests begin with this tag.
            demux_->setLogTag("[cam1]");
            observer_ = std::make_unique<RecordingObserver>(
                demux_.get(), loop_.reactor(), [this](int32_t id) { return consumerFor(id); });
            demux_->setObserver(observer_.get());
            // Connected after the observer is set, so the first element already finds someone to
            // report to.
            connectPipeline<StreamPipelineElement>(upstream_->source, demux_->getInputSink(),
                                                   loop_.reactor());
        });
        settle();
    }
    void TearDown() override {
        // Also works when a test has destroyed either object itself, since resetting an empty
        // unique_ptr does nothing. The demultiplexer goes first, as it was handed a plain pointer
        // to the observer.
        loop_.runSync([&] {
            demux_.reset();
            observer_.reset();
        });
        log::resetLogLevels();
    }
    // A fresh stream with fresh neighbours, for one case of a table.
    void restart() {
        // Balances the SetUp() that went before, just as the SetUp() below is balanced by the
        // framework's own TearDown(). The old demultiplexer is thus gone before the upstream and
        // consumers it was connected to are replaced. The loop and the sample pool are kept.
        TearDown();
        loop_.runSync([&] {
            upstream_ = std::make_unique<PipelineUpstream>();
            video_ = std::make_unique<TrackConsumer>();
            audio_ = std::make_unique<TrackConsumer>();
        });
        SetUp();
    }

    TrackConsumer* consumerFor(int32_t trackId) {
        if (trackId == kVideo) {
            return video_.get();
        }
        // Tracks other than 1 and 2 have no consumer.
        return trackId == kAudio ? audio_.get() : nullptr;
    }
    // Lets every chain of posted notifications run to its end; each element moves
    // on the notification the previous one posted, so a chain is as long as the
    // stream sent.
    void settle(int turns = 64) {
        for (int turn = 0; turn < turns; ++turn) {
            // An empty task returns once the loop has reached it, so work posted ahead of it has
            // had its turn.
            loop_.runSync([] {});
        }
    }
    void send(const std::vector<StreamPipelineElement>& elements) {
        // The whole list is sent in one task, and the loop gets to posted notifications only
        // afterwards.
        loop_.runSync([&] {
            for (const StreamPipelineElement& element : elements) {
                upstream_->send(element);
            }
        });
        // Allows two turns per element and eight to spare: 20 elements get 48 turns. A longer path
        // per element would need a larger factor here.
        settle(static_cast<int>(elements.size()) * 2 + 8);
    }

    static StreamPipelineElement describe(int32_t trackId, mtype::CodecType codec) {
        TrackInfo info;
        info.codec = codec;
        // A description is a media element with metadata, no sample and sequence number 0.
        return MediaStreamElement{
            std::make_shared<const TrackMetadata>(TrackMetadata{trackId, info, {}, {}}), nullptr,
            0};
    }
    // The number n serves as both sequence number and time offset, so it identifies the sample in
    // numbers(). The track id is unsigned, which lets a test send ids above the signed range.
    StreamPipelineElement sample(uint32_t trackId, uint64_t n) {
        MediaSamplePtr s = samples_->allocateSample(trackId, 16);
        s->info.time = kStart + Duration::milliseconds(static_cast<int64_t>(n));
        return MediaStreamElement{nullptr, s, n};
    }
    std::vector<StreamPipelineElement> describeBothTracks() {
        return {describe(kVideo, mtype::H264), describe(kAudio, mtype::Aac)};
    }
    bool inputHolds() {
        // The answer is read on the loop thread and carried out through a local, since runSync()
        // waits for the task.
        bool holds = false;
        loop_.runSync([&] { holds = demux_->getInputSink().lock()->hasInput(); });
        return holds;
    }

    // Declared first and therefore destroyed last, so the loop is still there while the other
    // members go.
    ReactorThread loop_;
    std::shared_ptr<SamplePool> samples_ =
        std::make_shared<SamplePool>(std::make_shared<BufferPool>(1024));
    std::unique_ptr<PipelineUpstream> upstream_ = std::make_unique<PipelineUpstream>();
    std::unique_ptr<TrackConsumer> video_ = std::make_unique<TrackConsumer>();
    std::unique_ptr<TrackConsumer> audio_ = std::make_unique<TrackConsumer>();
    std::unique_ptr<StreamDemultiplexer> demux_;
    std::unique_ptr<RecordingObserver> observer_;
};

TEST_F(StreamDemultiplexerTest, SplitsVideoAndAudioIntoTheirTracksAndStreamElementsIntoBoth) {
    std::vector<StreamPipelineElement> stream = {
        StreamEvent{streamevent::NewSection, streamerror::NoError},
    };
    for (const StreamPipelineElement& element : describeBothTracks()) {
        stream.push_back(element);
    }
    // Comes after both descriptions, so both tracks exist and each receives it, as well as the
    // observer.
    stream.push_back(LiveStatus{true, kStart});
    stream.push_back(sample(kVideo, 1));
    stream.push_back(sample(kAudio, 2));
    stream.push_back(sample(kVideo, 3));
    stream.push_back(StreamGapInfo{kStart, kStart + Duration::seconds(6)});
    stream.push_back(sample(kAudio, 4));
    stream.push_back(StreamEvent{streamevent::EndOfStream, streamerror::NoError});
    send(stream);

    loop_.runSync([&] {
        EXPECT_EQ(observer_->calls, (std::vector<std::string>{"section", "track", "track", "live"}))
            << "the end of data reaches the tracks, not the observer, once tracks exist";
        EXPECT_EQ(observer_->trackInfos, (std::vector<std::pair<int32_t, mtype::CodecType>>{
                                             {kVideo, mtype::H264}, {kAudio, mtype::Aac}}));
        // Each track's description reaches the track the observer made for it in
        // the same call; the section began before either track existed.
        EXPECT_EQ(video_->numbers(), (std::vector<int64_t>{0, -1, 1, 3, -1, -1}));
        // In order: the description, the live status, sample 2, the gap, sample 4 and the end of
        // stream. The gap keeps its place between the samples around it.
        EXPECT_EQ(audio_->numbers(), (std::vector<int64_t>{0, -1, 2, -1, 4, -1}));
        // Index 2 follows the description and the live status, so this is sample 1, which is
        // stream[4] on the way in.
        const auto& videoSample = std::get<MediaStreamElement>(video_->received[2]);
        EXPECT_EQ(videoSample.sample, std::get<MediaStreamElement>(stream[4]).sample)
            << "the same sample is handed on, not a copy";
        EXPECT_EQ(std::get<StreamEvent>(audio_->received.back()).type, streamevent::EndOfStream);
        EXPECT_TRUE(upstream_->queue.empty());
        EXPECT_FALSE(demux_->getInputSink().lock()->hasInput());
    });
}

TEST_F(StreamDemultiplexerTest, StreamElementsWithoutTracksReachOnlyTheObserverOnce) {
    struct Case {
        const char* name;
        StreamPipelineElement element;
        std::vector<std::string> calls;
    };
    // The cases share one demultiplexer, and none of them describes a track, so no consumer is
    // ever connected. A gap alone has no observer call of its own.
    const std::vector<Case> cases = {
        {"NewSection", StreamEvent{streamevent::NewSection, streamerror::NoError}, {"section"}},
        {"EndOfStream", StreamEvent{streamevent::EndOfStream, streamerror::NoError}, {"event"}},
        {"Error", StreamEvent{streamevent::Error, streamerror::ConnectionLost}, {"event"}},
        {"LiveStatus", LiveStatus{false, kStart}, {"live"}},
        {"Gap", StreamGapInfo{kStart, kStart + Duration::seconds(6)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the calls are cleared between cases; the events pile up, which the count at the end
        // relies on.
        loop_.runSync([&] { observer_->calls.clear(); });
        send({c.element});
        loop_.runSync([&] {
            EXPECT_EQ(observer_->calls, c.calls);
            EXPECT_FALSE(demux_->getInputSink().lock()->hasInput());
        });
    }
    loop_.runSync([&] {
        // One event from the EndOfStream case and one from the Error case, in that order.
        ASSERT_EQ(observer_->events.size(), 2u);
        EXPECT_EQ(observer_->events[1].type, streamevent::Error);
        EXPECT_EQ(observer_->events[1].error, streamerror::ConnectionLost);
        EXPECT_TRUE(video_->received.empty());
    });
}

TEST_F(StreamDemultiplexerTest, OneBlockedTrackStopsTheInputAndItsReleaseResumesInOrder) {
    // Both descriptions must be taken before audio stops taking, or audio's own description would
    // be what blocks the stream.
    send(describeBothTracks());
    LogCapture log("streamdemux");
    loop_.runSync([&] { audio_->takesAtOnce = false; });
    std::vector<StreamPipelineElement> stream;
    for (uint64_t n = 1; n <= 20; ++n) {
        // Odd numbers go to video and even ones to audio, so the two tracks alternate strictly.
        stream.push_back(sample(n % 2 == 1 ? kVideo : kAudio, n));
    }
    send(stream);

    loop_.runSync([&] {
        // Audio 2 sits in the audio sink, so not even video 3 moves: it waits in the
        // input and the rest upstream.
        EXPECT_EQ(video_->numbers(), (std::vector<int64_t>{0, 1}));
        EXPECT_EQ(audio_->numbers(), (std::vector<int64_t>{0, 2}));
        const auto& waiting = demux_->getInputSink().lock()->element();
        EXPECT_EQ(std::get<MediaStreamElement>(waiting).sequenceNumber, 3u);
        // Samples 1 and 2 are delivered and 3 waits in the input, which leaves 17 of the 20
        // upstream.
        EXPECT_EQ(upstream_->queue.size(), stream.size() - 3);
    });
    EXPECT_TRUE(log.contains("[cam1] Track 2 is blocked"));

    // Releasing one audio element at a time lets the stream on up to the next one.
    for (int release = 0; release < 12; ++release) {
        loop_.runSync([&] { audio_->take(); });
        settle(8);
    }
    loop_.runSync([&] {
        // Both lists start with the 0 of the track's description.
        std::vector<int64_t> videoWanted = {0};
        std::vector<int64_t> audioWanted = {0};
        for (uint64_t n = 1; n <= 20; ++n) {
            (n % 2 == 1 ? videoWanted : audioWanted).push_back(static_cast<int64_t>(n));
        }
        EXPECT_EQ(video_->numbers(), videoWanted);
        EXPECT_EQ(audio_->numbers(), audioWanted);
        EXPECT_TRUE(upstream_->queue.empty());
    });
}

TEST_F(StreamDemultiplexerTest, AnUnconnectedOrFinishedTrackBlocksTheStream) {
    send({describe(kVideo, mtype::H264)});
    loop_.runSync([&] {
        demux_->getTrackSource(7);  // made but never connected
    });
    // The sample is for track 1, whose consumer is ready, yet it stays in the input: track 7 has
    // no consumer to take elements, and one such track holds back the whole stream.
    send({sample(kVideo, 1)});
    EXPECT_TRUE(inputHolds());
    loop_.runSync([&] { EXPECT_EQ(video_->numbers(), (std::vector<int64_t>{0})); });
}

TEST_F(StreamDemultiplexerTest, DropsElementsOfTracksOutsideTheTableOrUnknownWithALogLine) {
    send(describeBothTracks());
    struct Case {
        const char* name;
        StreamPipelineElement element;
        std::string logLine;
    };
    // Ids 1 to 32 are in range, so 0 and 33 test both edges. Track 5 is in range but was never
    // described, and so gets a different message. The largest id must be logged as 4294967295, not
    // as -1.
    const std::vector<Case> cases = {
        {"description of track 0", describe(0, mtype::H264),
         "[cam1] Dropping description of track 0, outside 1 to 32"},
        {"description of track 33", describe(33, mtype::H264),
         "[cam1] Dropping description of track 33, outside 1 to 32"},
        {"description of track -1", describe(-1, mtype::H264),
         "[cam1] Dropping description of track -1, outside 1 to 32"},
        {"sample of unknown track 5", sample(5, 100), "[cam1] Dropping element of unknown track 5"},
        {"sample of track 0", sample(0, 101), "[cam1] Dropping sample of track 0, outside 1 to 32"},
        {"sample of track 40", sample(40, 102),
         "[cam1] Dropping sample of track 40, outside 1 to 32"},
        {"sample of track 2^32-1", sample(0xFFFFFFFFu, 103),
         "[cam1] Dropping sample of track 4294967295, outside 1 to 32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log("streamdemux");
        int readyBefore = 0;
        loop_.runSync([&] { readyBefore = upstream_->readyCount; });
        // A good sample follows each bad element, and its arrival shows that dropping one does not
        // stall the stream.
        EXPECT_NO_THROW(send({c.element, sample(kVideo, 1)}));
        EXPECT_TRUE(log.contains(c.logLine));
        loop_.runSync([&] {
            EXPECT_GT(upstream_->readyCount, readyBefore) << "the retriever is woken all the same";
            // Still the two descriptions sent at the start: a dropped description does not reach
            // the observer.
            EXPECT_EQ(observer_->trackInfos.size(), 2u);
            EXPECT_EQ(video_->numbers().back(), 1) << "the stream goes on";
            EXPECT_EQ(audio_->numbers(), (std::vector<int64_t>{0}));
            // Without this, the sample 1 of an earlier case would satisfy the check on the last
            // number. Audio is not cleared, as it must hold nothing but its description
            // throughout.
            video_->received.clear();
        });
    }
}

TEST_F(StreamDemultiplexerTest, TrackSourcesAreMadeOncePerIdWithinTheTable) {
    loop_.runSync([&] {
        // The values just below and just above the range, and a negative one.
        for (const int32_t id : {0, 33, -5}) {
            try {
                demux_->getTrackSource(id);
                // Reached only when no exception was thrown.
                ADD_FAILURE() << id << " was entered";
            } catch (const std::out_of_range& error) {
                EXPECT_STREQ(error.what(), "Key out of range");
            }
        }
        // Holding the locked pointer keeps the first source alive, so equal addresses really mean
        // the same object.
        const auto first = demux_->getTrackSource(7).lock();
        EXPECT_EQ(demux_->getTrackSource(7).lock(), first);
        // 32 is the highest id in the table and must still be accepted.
        EXPECT_NE(demux_->getTrackSource(32).lock(), first);
    });
}

TEST_F(StreamDemultiplexerTest, ProcessingAnEmptyInputChangesNothing) {
    send({describe(kVideo, mtype::H264)});
    LogCapture log("streamdemux");
    loop_.runSync([&] { demux_->processInput(); });
    EXPECT_TRUE(log.contains("[cam1] Sink is empty, nothing to do"));
    // The one element is the description sent at the start.
    loop_.runSync([&] { EXPECT_EQ(video_->received.size(), 1u); });
}

TEST_F(StreamDemultiplexerTest, ClearInputDropsTheWaitingElementAndWakesTheRetriever) {
    send(describeBothTracks());
    loop_.runSync([&] { audio_->takesAtOnce = false; });
    // Sample 1 sits in the audio sink, 2 waits in the input and 3 is still upstream.
    send({sample(kAudio, 1), sample(kVideo, 2), sample(kVideo, 3)});
    EXPECT_TRUE(inputHolds());
    loop_.runSync([&] {
        // Clearing comes before the release, because freeing audio first could let 2 through to
        // video.
        demux_->clearInput();
        audio_->take();
    });
    settle();
    loop_.runSync([&] {
        EXPECT_EQ(video_->numbers(), (std::vector<int64_t>{0, 3})) << "2 was cleared";
        EXPECT_TRUE(upstream_->queue.empty());
    });
}

TEST_F(StreamDemultiplexerTest, DiagnosticsListTheTracksInIdOrder) {
    send({describe(kVideo, mtype::H264)});
    loop_.runSync([&] {
        // Asked for as 9 and then 3, so the order in the output cannot come from the order of
        // creation. The observer connected only track 1.
        demux_->getTrackSource(9);
        demux_->getTrackSource(3);
    });
    std::string json;
    loop_.runSync([&] {
        JsonBuilder root;
        demux_->writeDiagnostics(root);
        json = root.toString();
    });
    EXPECT_EQ(runJq(json, "[.tracks[].trackId]"), "[1,3,9]");
    EXPECT_EQ(runJq(json, "[.tracks[].source.connected]"), "[true,false,false]");
    EXPECT_EQ(runJq(json, ".sink.connected"), "true");
    // The quotes belong to the expected text, as jq prints a string in its JSON form.
    EXPECT_EQ(runJq(json, ".logTag"), "\"[cam1]\"");
}

// The observer or the demultiplexer may go away inside any call the demultiplexer
// makes; the call under way must then touch neither (ASan shows it when it does).
TEST_F(StreamDemultiplexerTest, DestroyingTheObserverInsideEachCallbackIsSafe) {
    struct Case {
        std::string call;
        StreamPipelineElement element;
    };
    const std::vector<Case> cases = {
        {"section", StreamEvent{streamevent::NewSection, streamerror::NoError}},
        {"track", describe(kVideo, mtype::H264)},
        {"live", LiveStatus{true, kStart}},
        {"event", StreamEvent{streamevent::EndOfStream, streamerror::NoError}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // The case before has destroyed its observer, so each one needs a new chain.
        restart();
        loop_.runSync([&] {
            observer_->afterCall = [&](const std::string& call) {
                if (call == c.call) {
                    observer_.reset();
                }
            };
        });
        // Two more elements follow the one whose call destroys the observer, and they must pass
        // through with nobody to report to.
        send({c.element, LiveStatus{false, kStart}, describe(kAudio, mtype::Aac)});
        loop_.runSync([&] {
            // Also proves that the named call was made, since nothing else here resets the
            // observer.
            EXPECT_EQ(observer_, nullptr);
            EXPECT_FALSE(demux_->getInputSink().lock()->hasInput()) << "the stream goes on";
        });
    }
}

TEST_F(StreamDemultiplexerTest, DestroyingTheDemultiplexerInsideEachCallbackIsSafe) {
    struct Case {
        // `call` names an observer call, except for "video consumer", which makes the video
        // track's own hook do the destroying.
        std::string call;
        std::vector<StreamPipelineElement> elements;
    };
    const std::vector<Case> cases = {
        {"section", {StreamEvent{streamevent::NewSection, streamerror::NoError}}},
        {"track", {describe(kVideo, mtype::H264)}},
        {"live", {LiveStatus{true, kStart}}},
        {"event", {StreamEvent{streamevent::Error, streamerror::ConnectionLost}}},
        {"video consumer",
         {describe(kVideo, mtype::H264), describe(kAudio, mtype::Aac),
          StreamEvent{streamevent::EndOfStream, streamerror::NoError}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        restart();
        loop_.runSync([&] {
            observer_->afterCall = [&](const std::string& call) {
                if (call == c.call) {
                    demux_.reset();
                }
            };
            video_->afterElement = [&] {
                // The second element is the end of stream, after the description. It goes to both
                // tracks, so the demultiplexer disappears in the middle of handing one element
                // round.
                if (c.call == "video consumer" && video_->received.size() == 2) {
                    demux_.reset();
                }
            };
        });
        std::vector<StreamPipelineElement> stream = c.elements;
        // One more sample follows, so that something is still under way when the demultiplexer is
        // gone.
        stream.push_back(sample(kVideo, 1));
        send(stream);
        loop_.runSync([&] {
            EXPECT_EQ(demux_, nullptr);
            // Audio may hold its description at most. In the last case a second element would mean
            // that the end of stream was still handed on after the destruction.
            EXPECT_TRUE(audio_->received.size() <= 1u) << "nothing after the destruction";
        });
    }
}

}  // namespace
}  // namespace quorvel
