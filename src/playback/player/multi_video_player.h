#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/base/async_handle.h"
#include "foundation/base/delegate.h"
#include "foundation/base/media_types.h"
#include "foundation/base/time.h"
#include "foundation/diag/diagnostics_provider.h"
#include "foundation/reactor/reactor.h"
#include "foundation/reactor/reactor_timer.h"
#include "playback/clock/render_clock.h"
#include "playback/player/video_player.h"
#include "playback/stream/stream_controller.h"
#include "playback/timing/playback_speed_monitor.h"
#include "playback/timing/render_timing_manager.h"

namespace quorvel {

// Plays several camera streams in step on the group's one render clock. A seek is
// sequenced: the index stream seeks first, and the others then seek to the time it
// found, so every stream starts at the same instant. Reactor thread only.
//
// Every start or step completes exactly once: with true when every stream reached
// the time (a stream that finds nothing, or does not answer within kSeekDeadline,
// does not hold the group back), with false when no stream found media, and with
// false when a later operation, startLive or reset supersedes it.
class MultiVideoPlayer : public VideoPlayer,
                         public DiagnosticsProvider,
                         public StreamController::Observer {
public:
    static constexpr Duration kDefaultSpeedCheckInterval = Duration::seconds(2);
    static constexpr Duration kCatchUpCheckPeriod = Duration::seconds(1);
    static constexpr Duration kStepOffset = Duration::milliseconds(1);
    // How long one phase of a seek (the index stream's, or the others') may take
    // before its silent streams are taken as having found nothing.
    static constexpr Duration kSeekDeadline = Duration::seconds(10);

    MultiVideoPlayer(std::shared_ptr<Reactor> reactor,
                     std::shared_ptr<RenderTimingManager> timingManager);
    ~MultiVideoPlayer() override;
    MultiVideoPlayer(const MultiVideoPlayer&) = delete;
    MultiVideoPlayer& operator=(const MultiVideoPlayer&) = delete;

    void add(const std::shared_ptr<StreamController>& controller);
    void remove(const std::shared_ptr<StreamController>& controller);
    // Not kept alive through this; an empty pointer clears it.
    void setIndexStreamController(const std::shared_ptr<StreamController>& controller);

    void setStateChangedHandler(const Delegate<void()>& handler) override;
    void startLive() override;
    void start(const Time& time, bool skipToNext, const Delegate<void(bool)>& done) override;
    void setForceIframes(bool force) override;
    PlaybackState getPlaybackState() override;
    void reset() override;
    void removeAll() override;
    void setPaused(bool paused) override;
    bool isPaused() override;
    bool isLive() override;
    void stepOneFrame(dir::Direction direction, const Delegate<void(bool)>& done) override;
    void setSpeed(double speed) override;
    double getSpeed() override;
    Time getClockTime() override;
    Time getPlaybackTime() override;
    void setSpeedCheckInterval(Duration interval) override;
    double getActualSpeedRatio() override;
    bool isSmoothPlaybackSpeed() override;
    virtual unsigned countStreamsWithMedia();

    void writeDiagnostics(JsonBuilder& builder) override;

    void onLiveStatus(StreamController& controller, const LiveStatus& status) override;
    void onMediaStatusChanged(StreamController& controller) override;

private:
    struct StreamState {
        std::shared_ptr<StreamController> controller;
        // A seek of the current operation is outstanding.
        bool seeking = false;
        // Its first seek found no media at the requested time.
        bool foundNothing = false;
    };

    StreamState* findStream(const StreamController* controller);
    bool anySeeking() const;
    StreamController& indexStream();
    dir::Direction clockDirection() const;

    void startFirstSeek(const Time& time, dir::Direction direction,
                        const Delegate<void(bool)>& done);
    void startAllSeek(const Time& time, dir::Direction direction, const Delegate<void(bool)>& done);
    void beginOperation(const Time& time, dir::Direction direction, bool useFoundTime,
                        const Delegate<void(bool)>& done);
    void onFirstSeekDone(StreamController& controller, const Time& found,
                         mediastat::MediaStatus status);
    void firstSeekFailed(mediastat::MediaStatus status);
    void onOtherSeekDone(StreamController& controller, const Time& found,
                         mediastat::MediaStatus status);
    void seekNewStream(StreamState& stream);
    void armSeekDeadline();
    void onSeekDeadline();
    void postCompletion(bool success);
    void completeOperation(bool success);
    void supersedePending();

    void checkMissingVideo();
    void applyPlaybackSettings();
    void restartSpeedCheck(bool enable);
    void switchLive(bool live);
    void endCatchUp();
    Time calculateLiveCatchupTime();
    void determineLiveCatchup();
    void notifyStateChanged();

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<RenderTimingManager> timingManager_;
    std::shared_ptr<RenderClock> clock_;
    PlaybackSpeedMonitor speedMonitor_;
    ReactorTimer speedCheckTimer_;
    Duration speedCheckInterval_ = kDefaultSpeedCheckInterval;
    std::vector<StreamState> streams_;
    uint64_t nextStreamId_ = 1;
    PlaybackState state_ = NotStarted;
    bool live_ = false;
    bool forceIframes_ = false;

    // The current start or step; replaced as a whole by the next one.
    struct Operation {
        Time seekTime;
        Time foundTime;
        dir::Direction seekDirection = dir::Forwards;
        bool useFoundTime = false;
        Delegate<void(bool)> completion;
        bool resumeAfterSeek = false;
        // The stream whose first seek (or its retry) is outstanding.
        StreamController* firstSeekController = nullptr;
    };
    Operation operation_;
    // Owns the posted completion and the deadline of the current operation only, so
    // that a superseded operation's queued completion never finishes its successor.
    AsyncHandle operationToken_;
    ReactorTimer seekDeadlineTimer_;

    Delegate<void()> stateChangedHandler_;
    StreamController* indexController_ = nullptr;
    AsyncHandle livenessToken_;

    bool liveTransitionInProgress_ = false;
    Time catchUpTime_;
    ReactorTimer liveCatchupTimer_;
    Time liveSampleTime_;
};

}  // namespace quorvel
