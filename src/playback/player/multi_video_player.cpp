#include "playback/player/multi_video_player.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "foundation/base/time_provider.h"
#include "foundation/diag/json_builder.h"
#include "foundation/log/logger.h"

namespace quorvel {

namespace {

const Logger kLog("multivideoplayer");

bool isEarlier(const Time& a, const Time& b, dir::Direction direction) {
    return direction == dir::Forwards ? a < b : a > b;
}

}  // namespace

MultiVideoPlayer::MultiVideoPlayer(std::shared_ptr<Reactor> reactor,
                                   std::shared_ptr<RenderTimingManager> timingManager)
    : reactor_(std::move(reactor)),
      timingManager_(std::move(timingManager)),
      clock_(timingManager_->getRenderClock()),
      speedMonitor_(reactor_->timeProvider(), clock_),
      speedCheckTimer_(reactor_),
      seekDeadlineTimer_(reactor_),
      liveCatchupTimer_(reactor_) {}

MultiVideoPlayer::~MultiVideoPlayer() {
    for (StreamState& stream : streams_) {
        stream.controller->setObserver(nullptr);
    }
}

MultiVideoPlayer::StreamState* MultiVideoPlayer::findStream(const StreamController* controller) {
    const auto found = std::find_if(streams_.begin(), streams_.end(), [&](const StreamState& s) {
        return s.controller.get() == controller;
    });
    return found == streams_.end() ? nullptr : &*found;
}

bool MultiVideoPlayer::anySeeking() const {
    return std::any_of(streams_.begin(), streams_.end(),
                       [](const StreamState& s) { return s.seeking; });
}

StreamController& MultiVideoPlayer::indexStream() {
    if (streams_.empty()) {
        throw std::logic_error("No streams available");
    }
    StreamState* index = findStream(indexController_);
    return index != nullptr ? *index->controller : *streams_.front().controller;
}

dir::Direction MultiVideoPlayer::clockDirection() const {
    return clock_->isReversed() ? dir::Backwards : dir::Forwards;
}

void MultiVideoPlayer::add(const std::shared_ptr<StreamController>& controller) {
    logf(kLog, log::Debug, "Adding stream controller %p",
         static_cast<const void*>(controller.get()));
    streams_.push_back(StreamState{controller, false});
    controller->setRenderTimingManager(timingManager_, nextStreamId_++);
    controller->setObserver(this);
    if (state_ == Seeking || (state_ == Started && !live_)) {
        seekNewStream(streams_.back());
    } else if (state_ == Started && live_) {
        controller->startLive();
    }
}

void MultiVideoPlayer::remove(const std::shared_ptr<StreamController>& controller) {
    StreamController* removed = controller.get();
    if (findStream(removed) == nullptr) {
        return;
    }
    if (indexController_ == removed) {
        indexController_ = nullptr;
    }
    const bool firstSeeker = operation_.firstSeekController == removed;
    if (firstSeeker) {
        // The seek passes to the next stream, as when this one had found nothing.
        operation_.firstSeekController = nullptr;
        reactor_->post(operationToken_, [this] { firstSeekFailed(mediastat::Error); });
    }
    std::erase_if(streams_, [&](const StreamState& s) { return s.controller.get() == removed; });
    controller->stop();
    controller->setObserver(nullptr);
    controller->setStatusChangedHandler(Delegate<void()>());
    const uint64_t syncId = controller->getSyncId();
    if (std::none_of(streams_.begin(), streams_.end(),
                     [&](const StreamState& s) { return s.controller->getSyncId() == syncId; })) {
        timingManager_->resetTiming(static_cast<uint32_t>(syncId));
    }
    // The others of an operation may now all have answered.
    if (state_ == Seeking && !firstSeeker && operation_.firstSeekController == nullptr &&
        !anySeeking()) {
        postCompletion(true);
    }
    checkMissingVideo();
}

void MultiVideoPlayer::setIndexStreamController(
    const std::shared_ptr<StreamController>& controller) {
    indexController_ = controller.get();
}

void MultiVideoPlayer::setStateChangedHandler(const Delegate<void()>& handler) {
    stateChangedHandler_ = handler;
}

void MultiVideoPlayer::start(const Time& time, bool skipToNext, const Delegate<void(bool)>& done) {
    logf(kLog, log::Debug, "Starting playback from %s", time.toString());
    supersedePending();
    endCatchUp();
    clock_->setTime(time);
    if (streams_.empty()) {
        operation_.completion = done;
        postCompletion(true);
        return;
    }
    for (StreamState& stream : streams_) {
        stream.controller->stop();
        stream.seeking = false;
    }
    live_ = false;
    timingManager_->setLiveMode(false);
    for (StreamState& stream : streams_) {
        stream.controller->setLive(false);
    }
    restartSpeedCheck(true);
    if (skipToNext) {
        startAllSeek(time, clockDirection(), done);
    } else {
        startFirstSeek(time, clockDirection(), done);
    }
}

void MultiVideoPlayer::beginOperation(const Time& time, dir::Direction direction, bool useFoundTime,
                                      const Delegate<void(bool)>& done) {
    const bool resume = operation_.resumeAfterSeek || !clock_->isPaused();
    operation_ = Operation{};
    operation_.seekTime = time;
    operation_.seekDirection = direction;
    operation_.useFoundTime = useFoundTime;
    operation_.completion = done;
    // Started while playing resumes playing, started while paused stays paused; a
    // value set by setPaused during the seek stays.
    operation_.resumeAfterSeek = resume;
    state_ = Seeking;
    armSeekDeadline();
}

void MultiVideoPlayer::startFirstSeek(const Time& time, dir::Direction direction,
                                      const Delegate<void(bool)>& done) {
    for (StreamState& stream : streams_) {
        stream.seeking = true;
        stream.foundNothing = false;
        stream.controller->setForceIframes(forceIframes_);
    }
    StreamController& index = indexStream();
    beginOperation(time, direction, false, done);
    operation_.firstSeekController = &index;
    index.seek(time, direction, true, makeDelegate<&MultiVideoPlayer::onFirstSeekDone>(this));
    logf(kLog, log::Debug, "startSeek: Pausing render clock");
    clock_->setPaused(true);
    notifyStateChanged();
}

void MultiVideoPlayer::startAllSeek(const Time& time, dir::Direction direction,
                                    const Delegate<void(bool)>& done) {
    beginOperation(time, direction, true, done);
    for (StreamState& stream : streams_) {
        stream.seeking = true;
        stream.controller->setForceIframes(forceIframes_);
    }
    // A controller may answer at once; every stream is marked before any seeks.
    const std::vector<StreamState> seeking = streams_;
    for (const StreamState& stream : seeking) {
        stream.controller->seek(time, direction, true,
                                makeDelegate<&MultiVideoPlayer::onOtherSeekDone>(this));
    }
    logf(kLog, log::Debug, "startSeek: Pausing render clock");
    clock_->setPaused(true);
    notifyStateChanged();
}

void MultiVideoPlayer::onFirstSeekDone(StreamController& controller, const Time& found,
                                       mediastat::MediaStatus status) {
    logf(kLog, log::Debug, "First seek complete: %s, %s", found.toString(), status);
    if (operation_.firstSeekController != &controller) {
        logf(kLog, log::Debug, "First seek answer from %p is not awaited, ignored",
             static_cast<const void*>(&controller));
        return;
    }
    operation_.firstSeekController = nullptr;
    StreamState* stream = findStream(&controller);
    if (stream != nullptr) {
        stream->seeking = false;
        stream->foundNothing = status == mediastat::NoMediaPresent;
    }
    if (status != mediastat::MediaPresent || stream == nullptr) {
        firstSeekFailed(status);
        return;
    }
    logf(kLog, log::Debug, "First seek finished at %s, starting others", found.toString());
    clock_->setTime(found);
    armSeekDeadline();
    // A stream that found nothing at the requested time goes to the found one too:
    // its media may begin there (a start before the recording).
    for (StreamState& other : streams_) {
        if (std::exchange(other.foundNothing, false)) {
            other.seeking = true;
        }
    }
    std::vector<StreamState> others;
    std::copy_if(streams_.begin(), streams_.end(), std::back_inserter(others),
                 [](const StreamState& s) { return s.seeking; });
    if (others.empty()) {
        logf(kLog, log::Debug, "No others to start, finishing");
        postCompletion(true);
        return;
    }
    for (const StreamState& other : others) {
        other.controller->seek(found, operation_.seekDirection, true,
                               makeDelegate<&MultiVideoPlayer::onOtherSeekDone>(this));
    }
}

void MultiVideoPlayer::firstSeekFailed(mediastat::MediaStatus status) {
    const auto next = std::find_if(streams_.begin(), streams_.end(),
                                   [](const StreamState& s) { return s.seeking; });
    if (next == streams_.end()) {
        logf(kLog, log::Notice, "First stream seek failed (%s), failing operation", status);
        postCompletion(false);
        return;
    }
    logf(kLog, log::Notice, "First stream seek failed (%s), trying next", status);
    // The retry is awaited like the first seek, so that removing its stream or its
    // silence passes the seek on too.
    StreamController& retry = *next->controller;
    operation_.firstSeekController = &retry;
    armSeekDeadline();
    retry.seek(operation_.seekTime, operation_.seekDirection, false,
               makeDelegate<&MultiVideoPlayer::onFirstSeekDone>(this));
}

void MultiVideoPlayer::onOtherSeekDone(StreamController& controller, const Time& found,
                                       mediastat::MediaStatus status) {
    logf(kLog, log::Debug, "Other seek finished, %s / %d", found.toString(),
         static_cast<int32_t>(status));
    StreamState* stream = findStream(&controller);
    if (stream == nullptr || !stream->seeking) {
        logf(kLog, log::Debug, "Seek answer from %p is not awaited, ignored",
             static_cast<const void*>(&controller));
        return;
    }
    if (status == mediastat::MediaPresent &&
        (!operation_.foundTime.isValid() ||
         isEarlier(found, operation_.foundTime, operation_.seekDirection))) {
        operation_.foundTime = found;
    }
    stream->seeking = false;
    if (anySeeking()) {
        return;
    }
    logf(kLog, log::Debug, "All streams finished, finishing seek");
    postCompletion(true);
}

void MultiVideoPlayer::seekNewStream(StreamState& stream) {
    logf(kLog, log::Debug, "Starting seek for newly added stream");
    if (state_ == Started) {
        supersedePending();
        operation_ = Operation{};
        operation_.resumeAfterSeek = !clock_->isPaused();
        operation_.seekTime = clock_->getTime();
        operation_.seekDirection = clockDirection();
        clock_->setPaused(true);
        forceIframes_ = false;
        state_ = Seeking;
        armSeekDeadline();
        notifyStateChanged();
    }
    stream.seeking = true;
    if (operation_.firstSeekController != nullptr) {
        return;
    }
    // The stream may answer at once and end the operation.
    const std::shared_ptr<StreamController> controller = stream.controller;
    controller->seek(clock_->getTime(), clockDirection(), true,
                     makeDelegate<&MultiVideoPlayer::onOtherSeekDone>(this));
}

void MultiVideoPlayer::armSeekDeadline() {
    seekDeadlineTimer_.start(
        kSeekDeadline, [this] { onSeekDeadline(); }, false);
}

void MultiVideoPlayer::onSeekDeadline() {
    if (state_ != Seeking) {
        return;
    }
    if (operation_.firstSeekController != nullptr) {
        StreamState* silent = findStream(operation_.firstSeekController);
        logf(kLog, log::Notice, "First stream seek got no answer within %s",
             kSeekDeadline.toString());
        operation_.firstSeekController = nullptr;
        if (silent != nullptr) {
            silent->seeking = false;
        }
        firstSeekFailed(mediastat::Error);
        return;
    }
    logf(kLog, log::Notice, "Seek got no answer from every stream within %s, finishing",
         kSeekDeadline.toString());
    for (StreamState& stream : streams_) {
        stream.seeking = false;
    }
    postCompletion(true);
}

void MultiVideoPlayer::postCompletion(bool success) {
    seekDeadlineTimer_.cancel();
    reactor_->post(operationToken_, [this, success] { completeOperation(success); });
}

void MultiVideoPlayer::completeOperation(bool success) {
    // One completion per operation: a fresh token drops any other queued for it.
    operationToken_ = AsyncHandle();
    const bool resume = operation_.resumeAfterSeek && success;
    if (success && operation_.useFoundTime && operation_.foundTime.isValid()) {
        const Time found = operation_.foundTime;
        clock_->setTime(isEarlier(found, operation_.seekTime, operation_.seekDirection)
                            ? operation_.seekTime
                            : found);
    }
    const Delegate<void(bool)> done = operation_.completion;
    operation_ = Operation{};
    state_ = success ? Started : Error;
    if (resume) {
        clock_->setPaused(false);
        applyPlaybackSettings();
    }
    if (done) {
        done(success);
    }
    notifyStateChanged();
}

void MultiVideoPlayer::supersedePending() {
    operationToken_ = AsyncHandle();
    seekDeadlineTimer_.cancel();
    const Delegate<void(bool)> done = operation_.completion;
    operation_.completion = Delegate<void(bool)>();
    operation_.firstSeekController = nullptr;
    if (done) {
        logf(kLog, log::Debug, "Pending operation superseded");
        done(false);
    }
}

void MultiVideoPlayer::stepOneFrame(dir::Direction direction, const Delegate<void(bool)>& done) {
    if (streams_.empty()) {
        throw std::logic_error("No streams to step");
    }
    Time t = clock_->getTime();
    logf(kLog, log::Notice, "Stepping, current time is %s", t.toString());
    if (state_ == Seeking || !t.isValid()) {
        logf(kLog, log::Error, "Can't step, state is currently %s", state_);
        throw std::logic_error("Can't step in current state");
    }
    t = direction == dir::Backwards ? t - kStepOffset : t + kStepOffset;
    logf(kLog, log::Debug, "stepOneFrame: Pausing");
    setPaused(true);
    logf(kLog, log::Debug, "Stepping to %s, %d", t.toString(), static_cast<int32_t>(direction));
    supersedePending();
    startFirstSeek(t, direction, done);
}

void MultiVideoPlayer::setPaused(bool paused) {
    if (state_ == Seeking) {
        operation_.resumeAfterSeek = !paused;
        return;
    }
    logf(kLog, log::Debug, "setPaused: %s", paused ? "Pausing" : "Unpausing");
    clock_->setPaused(paused);
    if (paused) {
        switchLive(false);
        forceIframes_ = false;
        if (!streams_.empty()) {
            const Time shown = indexStream().getCurrentMediaTime();
            if (shown.isValid()) {
                clock_->setTime(shown);
            }
        }
    } else {
        checkMissingVideo();
    }
    applyPlaybackSettings();
}

void MultiVideoPlayer::checkMissingVideo() {
    if (state_ != Started || live_ || clock_->isPaused()) {
        return;
    }
    const dir::Direction direction = clockDirection();
    Time offer;
    bool offered = false;
    for (StreamState& stream : streams_) {
        if (stream.controller->getMediaStatus() != mediastat::NoMediaPresent) {
            return;
        }
        const Time next = stream.controller->getNextMediaTime();
        if (!offered || (next.isValid() && isEarlier(next, offer, direction))) {
            offer = next;
            offered = true;
        }
    }
    if (!offer.isValid()) {
        return;
    }
    const bool shouldSeek = isEarlier(clock_->getTime(), offer, direction);
    logf(kLog, log::Notice, "No video present detected, should seek = %d.", shouldSeek ? 1 : 0);
    if (shouldSeek) {
        logf(kLog, log::Notice, "Seeking to start of section at time %s", offer.toString());
        clock_->setTime(offer);
        applyPlaybackSettings();
    }
}

void MultiVideoPlayer::applyPlaybackSettings() {
    // A controller may call back into the player; walk a copy.
    const std::vector<StreamState> streams = streams_;
    for (const StreamState& stream : streams) {
        stream.controller->setForceIframes(forceIframes_);
        stream.controller->onRenderClockChanged();
    }
    restartSpeedCheck(!forceIframes_);
}

void MultiVideoPlayer::restartSpeedCheck(bool enable) {
    speedCheckTimer_.cancel();
    speedMonitor_.reset();
    if (enable && speedCheckInterval_ > Duration() && isSmoothPlaybackSpeed()) {
        speedCheckTimer_.start(
            speedCheckInterval_, [this] { speedMonitor_.check(); }, true);
        logf(kLog, log::Debug, "Restart playback speed check timer");
    }
}

void MultiVideoPlayer::setSpeedCheckInterval(Duration interval) {
    speedCheckInterval_ = interval;
    if (interval > Duration()) {
        restartSpeedCheck(true);
    }
}

void MultiVideoPlayer::endCatchUp() {
    liveTransitionInProgress_ = false;
    liveCatchupTimer_.cancel();
}

void MultiVideoPlayer::switchLive(bool live) {
    endCatchUp();
    if (live_ == live) {
        return;
    }
    if (live) {
        clock_->clear();
        clock_->setSpeed(1.0);
    }
    live_ = live;
    timingManager_->setLiveMode(live);
    for (StreamState& stream : streams_) {
        stream.controller->setLive(live);
    }
    notifyStateChanged();
}

void MultiVideoPlayer::startLive() {
    logf(kLog, log::Debug, "Starting live");
    supersedePending();
    operation_ = Operation{};
    endCatchUp();
    for (StreamState& stream : streams_) {
        stream.controller->stop();
        stream.seeking = false;
    }
    if (!live_) {
        clock_->clear();
        clock_->setSpeed(1.0);
    }
    live_ = true;
    timingManager_->setLiveMode(true);
    for (StreamState& stream : streams_) {
        stream.controller->setLive(true);
    }
    forceIframes_ = false;
    speedCheckTimer_.cancel();
    speedMonitor_.reset();
    for (StreamState& stream : streams_) {
        stream.controller->startLive();
        stream.controller->setForceIframes(false);
    }
    state_ = Started;
}

void MultiVideoPlayer::setSpeed(double speed) {
    if (live_) {
        if (speed >= 1.0) {
            speedCheckTimer_.cancel();
            speedMonitor_.reset();
            return;
        }
        switchLive(false);
    }
    if (speed <= 1.0) {
        endCatchUp();
    }
    forceIframes_ = false;
    clock_->setSpeed(speed);
    applyPlaybackSettings();
    if (liveTransitionInProgress_) {
        catchUpTime_ = calculateLiveCatchupTime();
    }
}

void MultiVideoPlayer::onLiveStatus(StreamController&, const LiveStatus& status) {
    if (!status.isLive || live_ || clock_->isPaused() || clock_->getSpeed() < 1.0) {
        return;
    }
    if (clock_->getSpeed() == 1.0) {
        reactor_->post(livenessToken_, [this] { switchLive(true); });
        return;
    }
    if (liveTransitionInProgress_) {
        return;
    }
    liveTransitionInProgress_ = true;
    liveSampleTime_ = status.liveTime;
    catchUpTime_ = calculateLiveCatchupTime();
    reactor_->post(livenessToken_, [this] { determineLiveCatchup(); });
}

Time MultiVideoPlayer::calculateLiveCatchupTime() {
    const Time liveTime =
        liveSampleTime_.isValid() ? liveSampleTime_ : reactor_->timeProvider()->now();
    const Time liveSampleRenderTime = clock_->toClockTime(liveTime);
    const Duration renderDiff = liveSampleRenderTime - liveTime;
    const double speed = clock_->getSpeed();
    Duration renderCatchUpDiff;
    if (speed - 1.0 > 0) {
        renderCatchUpDiff = Duration(static_cast<int64_t>(
            std::trunc(static_cast<double>(renderDiff.totalMicroseconds()) / (speed - 1.0))));
    } else {
        logf(kLog, log::Error, "calculateLiveCatchupTime() called with invalid renderSpeed %d",
             speed);
    }
    const Time renderCatchUpTime = liveSampleRenderTime + renderCatchUpDiff;
    logf(kLog, log::Debug,
         "Catching up to live, liveTime: %s, liveSampleRenderTime: %s, renderDiff %s, "
         "renderCatchUpDiff: %s, renderCatchUpTime %s",
         liveTime.toString(), liveSampleRenderTime.toString(), renderDiff.toString(),
         renderCatchUpDiff.toString(), renderCatchUpTime.toString());
    return renderCatchUpTime;
}

void MultiVideoPlayer::determineLiveCatchup() {
    if (!liveTransitionInProgress_) {
        logf(kLog, log::Debug, "determineLiveCatchup() called when not liveTransitionInProgress");
        return;
    }
    if (reactor_->timeProvider()->now() + kCatchUpCheckPeriod < catchUpTime_) {
        liveCatchupTimer_.start(
            kCatchUpCheckPeriod, [this] { determineLiveCatchup(); }, false);
        return;
    }
    switchLive(true);
}

void MultiVideoPlayer::onMediaStatusChanged(StreamController&) {
    checkMissingVideo();
}

void MultiVideoPlayer::setForceIframes(bool force) {
    forceIframes_ = force;
    applyPlaybackSettings();
}

void MultiVideoPlayer::removeAll() {
    for (StreamState& stream : streams_) {
        stream.controller->stop();
        stream.controller->setObserver(nullptr);
    }
    streams_.clear();
}

void MultiVideoPlayer::reset() {
    const Delegate<void(bool)> done = operation_.completion;
    removeAll();
    clock_->clear();
    timingManager_->reset();
    state_ = NotStarted;
    live_ = false;
    forceIframes_ = false;
    operation_ = Operation{};
    operationToken_ = AsyncHandle();
    seekDeadlineTimer_.cancel();
    indexController_ = nullptr;
    speedCheckTimer_.cancel();
    speedMonitor_.reset();
    endCatchUp();
    livenessToken_ = AsyncHandle();
    if (done) {
        logf(kLog, log::Debug, "Pending operation ended by reset");
        done(false);
    }
}

VideoPlayer::PlaybackState MultiVideoPlayer::getPlaybackState() {
    return state_;
}

bool MultiVideoPlayer::isPaused() {
    return clock_->isPaused();
}

bool MultiVideoPlayer::isLive() {
    return live_;
}

double MultiVideoPlayer::getSpeed() {
    return clock_->getSpeed();
}

Time MultiVideoPlayer::getClockTime() {
    return clock_->getTime();
}

Time MultiVideoPlayer::getPlaybackTime() {
    // Before a start (and after a reset) there is no playback time, only the wall
    // time an unset clock answers.
    if (state_ == NotStarted) {
        return Time::max();
    }
    if (clock_->isPaused()) {
        return clock_->getTime();
    }
    // A live group counts as playing forwards.
    const dir::Direction direction = live_ ? dir::Forwards : clockDirection();
    Time shown;
    for (StreamState& stream : streams_) {
        const Time t = stream.controller->getCurrentMediaTime();
        if (t.isValid() && (!shown.isValid() || isEarlier(shown, t, direction))) {
            shown = t;
        }
    }
    return shown.isValid() ? shown : clock_->getTime();
}

double MultiVideoPlayer::getActualSpeedRatio() {
    return speedMonitor_.getSpeedRatio();
}

bool MultiVideoPlayer::isSmoothPlaybackSpeed() {
    return !streams_.empty() && indexStream().isSmoothPlaybackSpeed();
}

unsigned MultiVideoPlayer::countStreamsWithMedia() {
    return static_cast<unsigned>(
        std::count_if(streams_.begin(), streams_.end(), [](const StreamState& s) {
            return s.controller->getMediaStatus() == mediastat::MediaPresent;
        }));
}

void MultiVideoPlayer::writeDiagnostics(JsonBuilder& builder) {
    builder.addField("playbackState", playbackStateName(state_));
    builder.addField("live", live_);
    builder.addField("clockTime", clock_->getTime().toString());
    builder.addNewField("clockSpeed").get().SetDouble(clock_->getSpeed());
    builder.addField("clockPaused", clock_->isPaused());
    JsonBuilder list = builder.addNewField("streams");
    list.makeArray();
    for (StreamState& stream : streams_) {
        JsonBuilder item = list.addNewItem();
        item.addField("seeking", stream.seeking);
        JsonBuilder controller = item.addNewField("controller");
        controller.makeObject();
        stream.controller->writeDiagnostics(controller);
    }
}

void MultiVideoPlayer::notifyStateChanged() {
    if (stateChangedHandler_) {
        stateChangedHandler_();
    }
}

}  // namespace quorvel
