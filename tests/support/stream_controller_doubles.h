/*
 * Lets a test advance a stream controller piece by piece, with no threads and no real waiting.
 * Work posted to HandReactor stays queued until runReady() is called. Elements go in through
 * FakeStreamRetriever::send() and are collected from the sink of FakeRenderController, whose steps
 * and status changes the test triggers with finishStep() and report(). The reactor and
 * FakeTimingManager's clock are each built on a ManualTimeProvider, so giving both the same one
 * keeps them on the same time. Most results are public fields for the test to read directly.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "clients/retriever/stream_retriever.h"
#include "foundation/reactor/reactor.h"
#include "playback/clock/render_clock.h"
#include "playback/clock/testing/manual_time_provider.h"
#include "playback/control/render_controller.h"
#include "playback/timing/render_timing_manager.h"

// Stand-ins for what a stream controller drives: a reactor turned by hand, a
// retriever and render controllers that record their calls, and a timing manager
// with one clock the test sets. Single-threaded.
namespace quorvel::testing {

// A first-in, first-out queue in place of an event loop. The lock calls do nothing, so posting and
// running must happen on one thread.
class HandReactor final : public Reactor {
public:
    explicit HandReactor(std::shared_ptr<ManualTimeProvider> time) : time_(std::move(time)) {}

    // The delay is ignored: delayed work joins the same queue as immediate work and runs in
    // posting order, without the clock having to move. A function that keeps reposting itself
    // therefore runs again and again within one runReady(), up to its limit.
    void postDelayed(const AsyncHandle& owner, const Duration&,
                     const std::function<void()>& function) override {
        work_.push_back({owner.getStub(), function});
    }
    void post(const AsyncHandle& owner, std::function<void()> function) override {
        work_.push_back({owner.getStub(), std::move(function)});
    }
    // Throws so that a test reaching for an alarm fails at once instead of waiting for one that
    // would not fire.
    std::unique_ptr<ReactorAlarm> createAlarm(const std::function<void()>&) override {
        throw std::logic_error("no alarms here");
    }
    // Tick listeners and the callback are discarded, so they are not called.
    void addTickListener(const AsyncHandle&, const Delegate<void()>&) override {}
    void setCallback(std::function<void()>) override {}
    std::shared_ptr<TimeProvider> timeProvider() override { return time_; }
    void lock() override {}
    void unlock() override {}

    // Runs posted work and what it posts, bounded; true when the queue ran dry.
    bool runReady() {
        // Work skipped because its owner is gone uses up a turn as well.
        for (int ran = 0; ran < 10'000; ++ran) {
            if (work_.empty()) {
                return true;
            }
            // Copied and removed before the call, because the function may post more work, and
            // growing the vector would invalidate a reference into it.
            const Work work = work_.front();
            work_.erase(work_.begin());
            // Work whose owner can no longer be called is dropped without running.
            if (work.owner.canCall()) {
                work.function();
            }
        }
        return false;
    }

private:
    struct Work {
        AsyncStub owner;
        std::function<void()> function;
    };
    std::shared_ptr<ManualTimeProvider> time_;
    std::vector<Work> work_;
};

// One start request as the retriever received it.
struct RetrieverStart {
    std::string kind;  // "live", "start", "strict" or "iframes"
    Time time;
    dir::Direction direction = dir::Forwards;
    // Set only by startIFrames(); the other kinds leave it at its default.
    Duration interval;
};

// Records what the controller asks for and fetches nothing. Elements enter the pipeline only when
// the test calls send().
class FakeStreamRetriever final : public StreamRetriever {
public:
    // Handed out as a weak pointer, so the source goes away with this object unless a caller holds
    // a locked copy.
    std::weak_ptr<StreamPipelineSource> source() override { return source_; }
    void setTimingReporter(int32_t trackId,
                           const std::shared_ptr<RenderTimingReporter>& reporter) override {
        // A later reporter for the same track replaces the earlier one.
        reporters[trackId] = reporter;
    }
    // A live start carries no position, so time stays at its default and the direction is recorded
    // as forwards.
    void startLive() override { starts.push_back({"live", Time(), dir::Forwards, Duration()}); }
    void start(const Time& time, dir::Direction direction) override {
        starts.push_back({"start", time, direction, Duration()});
    }
    void startStrict(const Time& time, dir::Direction direction) override {
        starts.push_back({"strict", time, direction, Duration()});
    }
    void startIFrames(const Time& time, dir::Direction direction,
                      const Duration& interval) override {
        starts.push_back({"iframes", time, direction, interval});
    }
    void setStreamName(const std::string& name) override { streamName = name; }
    void setStreamUrl(const Uri& url) override { streamUrl = url.toString(); }
    void setSessionId(uint32_t id) override { sessionId = id; }
    void setMaxResolution(const Resolution&) override {}
    bool isTranscoded() override { return true; }
    void setLogTag(const std::string& prefix) override { logTag = prefix; }
    void writeDiagnostics(JsonBuilder& builder) override { builder.addField("fake", true); }

    // Offers an element to the demultiplexer as the real retriever's source would.
    bool send(const StreamPipelineElement& element) { return source_->trySend(element); }

    std::vector<RetrieverStart> starts;
    std::map<int32_t, std::shared_ptr<RenderTimingReporter>> reporters;
    uint32_t sessionId = 0;
    std::string streamName;
    std::string streamUrl;
    std::string logTag;

private:
    std::shared_ptr<StreamPipelineSource> source_ = std::make_shared<StreamPipelineSource>();
};

// Takes every element into `received`; a step ends only when the test says so.
class FakeRenderController final : public RenderController {
public:
    FakeRenderController() {
        // The sink already exists here, since default member initialisers run before the
        // constructor body. The callback points at this object, so a sink kept alive elsewhere
        // must not deliver elements after the controller is gone.
        sink_->setReadyCallback(makeDelegate<&FakeRenderController::onElement>(this));
    }

    std::weak_ptr<StreamPipelineSink> getInputSink() override { return sink_; }
    void setRenderClock(const std::shared_ptr<RenderClock>& c) override {
        clock = c;
        // Counts calls, not changes: setting the same clock twice adds two.
        ++clockSets;
    }
    void setTimingReporter(const std::shared_ptr<RenderTimingReporter>& r) override {
        reporter = r;
    }
    void setFrameTransformer(const std::shared_ptr<FrameTransformer>&) override {}
    mediastat::MediaStatus getMediaStatus() override { return status; }
    streamerror::StreamError getStreamError() override { return error; }
    Time getCurrentTime() override { return currentTime; }
    Time getNextMediaTime() override { return nextTime; }
    void setMediaStatusHandler(Delegate<void()> handler) override { statusHandler = handler; }
    const media::AudioInfo& getAudioInfo() override { return audioInfo_; }
    const media::VideoInfo& getVideoInfo() override { return videoInfo_; }
    mtype::CodecType getCodecType() override { return static_cast<mtype::CodecType>(0); }
    const StreamStats& getStreamStats() override { return stats_; }
    bool isLive() override { return false; }
    void step(const Time& target, dir::Direction stepDir, dir::Direction streamDir, bool strict,
              renderstate::StepDone done) override {
        // One step at a time: a second call before finishStep() or reset() throws, and is not
        // added to `steps`.
        if (stepDone) {
            throw std::logic_error("Can't step while already stepping");
        }
        steps.push_back({target, stepDir, streamDir, strict});
        stepDone = done;
    }
    void setEnabled(bool) override {}
    // Empties only the sink. Elements already in `received` stay, and a step in progress stays
    // open.
    void clear() override {
        ++clears;
        sink_->discard();
    }
    void reset() override {
        ++resets;
        // The pending callback is dropped without being called, so whoever asked for the step
        // hears nothing.
        stepDone = renderstate::StepDone();
        // Goes through clear(), so a reset raises both counters: two clears and one reset leave
        // `clears` at 3 and `resets` at 1.
        clear();
    }
    void setSessionId(uint32_t id) override { sessionId = id; }
    void onRenderClockChanged() override { ++clockChanges; }
    void setLogTag(const std::string& tag) override { logTag = tag; }
    void writeDiagnostics(JsonBuilder& builder) override { builder.addField("fake", true); }

    // Ends the step in progress as the real controller would.
    void finishStep(const Time& reached, mediastat::MediaStatus reachedStatus) {
        // stepDone is emptied before the call, so the callback may ask for the next step straight
        // away; otherwise step() would throw. Call this only with a step in progress, as there is
        // no callback to run without one.
        const renderstate::StepDone done = std::exchange(stepDone, renderstate::StepDone());
        done(reached, reachedStatus);
    }
    // Reports a media status change, with the error behind an Error status.
    void report(mediastat::MediaStatus newStatus,
                streamerror::StreamError newError = streamerror::NoError) {
        // Both values are stored before the handler runs, so a handler that queries the controller
        // sees the new state. Leaving out the error resets it to NoError.
        status = newStatus;
        error = newError;
        if (statusHandler) {
            statusHandler();
        }
    }

    struct Step {
        Time target;
        dir::Direction stepDirection;
        dir::Direction streamDirection;
        bool strict;
    };

    std::vector<StreamPipelineElement> received;
    std::vector<Step> steps;
    renderstate::StepDone stepDone;
    Delegate<void()> statusHandler;
    std::shared_ptr<RenderClock> clock;
    std::shared_ptr<RenderTimingReporter> reporter;
    mediastat::MediaStatus status = mediastat::Idle;
    streamerror::StreamError error = streamerror::NoError;
    Time currentTime;
    Time nextTime;
    uint32_t sessionId = 0;
    std::string logTag;
    int clears = 0;
    int resets = 0;
    int clockSets = 0;
    int clockChanges = 0;

private:
    void onElement() {
        // The element is read before discard(), which gives up the sink's hold on it.
        received.push_back(sink_->element());
        sink_->discard();
    }

    std::shared_ptr<StreamPipelineSink> sink_ = std::make_shared<StreamPipelineSink>();
    media::AudioInfo audioInfo_;
    media::VideoInfo videoInfo_;
    StreamStats stats_;
};

// Accepts every timing report and does nothing with it. Its use to a test is its identity: which
// reporter was handed to which track.
class NullTimingReporter final : public RenderTimingReporter {
public:
    void setActive(bool) override {}
    void setMinBufferTime(const Duration&) override {}
    void frameReceived(const Time&, bool) override {}
    void frameDecoded(const Time&, bool, const Duration&) override {}
};

// One clock for every sync id, one reporter per media type.
class FakeTimingManager final : public RenderTimingManager {
public:
    // The clock is created once and lives in a public field, so a test can adjust the very object
    // that the controller was given.
    explicit FakeTimingManager(std::shared_ptr<ManualTimeProvider> time)
        : clock(std::make_shared<RenderClock>(std::move(time))) {}

    std::shared_ptr<RenderClock> getRenderClock() override { return clock; }
    std::shared_ptr<RenderClock> getRenderClock(uint32_t) override { return clock; }
    std::shared_ptr<RenderTimingReporter> getTrackReporter(uint64_t, mtype::MediaType key, uint32_t,
                                                           const std::string&) override {
        // Only the media type selects the reporter, so video tracks of two different streams share
        // one. The lookup inserts an empty entry on first use, which is filled just below.
        auto& reporter = reporters[key];
        if (!reporter) {
            reporter = std::make_shared<NullTimingReporter>();
        }
        return reporter;
    }
    void removeStream(uint64_t streamId, uint32_t syncId) override {
        // Only noted: the reporters handed out for the stream stay in the map.
        removed.emplace_back(streamId, syncId);
    }
    void resetTiming(uint32_t) override {}
    void setLiveMode(bool) override {}
    void reset() override {}

    std::shared_ptr<RenderClock> clock;
    std::map<mtype::MediaType, std::shared_ptr<RenderTimingReporter>> reporters;
    std::vector<std::pair<uint64_t, uint32_t>> removed;
};

}  // namespace quorvel::testing
