/*
 * Runs a group of stream controllers on one shared render clock and keeps clock, streams and
 * pending seek consistent as streams come and go. Changes to pausing or forced I-frames pass
 * through applyPlaybackSettings(), which tells each controller and restarts the speed measurement.
 * When no stream has media at the clock's position, checkMissingVideo() moves the clock on to the
 * nearest media. The pending operation and its token are shared state: remove() must keep that
 * operation able to finish, and reset() ends it.
 */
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

// Compares in play order: playing backwards, 10 s comes before 8 s. Equal times are not earlier in
// either direction.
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
        // Controllers are shared and may outlive the player, so they must not keep a pointer to
        // it.
        stream.controller->setObserver(nullptr);
    }
}

// The result points into streams_ and is invalid once a stream is added or erased.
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

// Falls back to the first stream when no index is set or the one set is not in the group. The
// stored pointer is only compared, not followed. Callers check for an empty group first if they
// must not throw.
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
    // A stream that joins has to catch up with the group: by a seek during a seek or recorded
    // playback, or by going live with a live group. Before a start it is left idle.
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
    // Remembered because the pointer is cleared just below, while the check near the end must
    // still know that the posted failure carries the operation on.
    const bool firstSeeker = operation_.firstSeekController == removed;
    if (firstSeeker) {
        // The seek passes to the next stream, as when this one had found nothing.
        operation_.firstSeekController = nullptr;
        // Posted rather than called, so it runs when this stream has already left the list. The
        // token ties it to the current operation.
        reactor_->post(operationToken_, [this] { firstSeekFailed(mediastat::Error); });
    }
    // The stream leaves the list before it is stopped, so a lookup made during stop() no longer
    // finds it.
    std::erase_if(streams_, [&](const StreamState& s) { return s.controller.get() == removed; });
    controller->stop();
    controller->setObserver(nullptr);
    controller->setStatusChangedHandler(Delegate<void()>());
    const uint64_t syncId = controller->getSyncId();
    // Streams with the same sync id share timing, which is reset only when the last of them has
    // gone.
    if (std::none_of(streams_.begin(), streams_.end(),
                     [&](const StreamState& s) { return s.controller->getSyncId() == syncId; })) {
        timingManager_->resetTiming(static_cast<uint32_t>(syncId));
    }
    // The others of an operation may now all have answered.
    if (state_ == Seeking && !firstSeeker && operation_.firstSeekController == nullptr &&
        !anySeeking()) {
        postCompletion(true);
    }
    // The removed stream may have been the only one with media, which changes the answer for the
    // rest.
    checkMissingVideo();
}

void MultiVideoPlayer::setIndexStreamController(
    const std::shared_ptr<StreamController>& controller) {
    indexController_ = controller.get();
}

void MultiVideoPlayer::setStateChangedHandler(const Delegate<void()>& handler) {
    stateChangedHandler_ = handler;
}

void MultiVideoPlayer::setPaused(bool paused) {
    if (state_ == Seeking) {
        // During a seek the clock is left alone and the wish is only noted; the last call before
        // the seek ends counts.
        operation_.resumeAfterSeek = !paused;
        return;
    }
    logf(kLog, log::Debug, "setPaused: %s", paused ? "Pausing" : "Unpausing");
    clock_->setPaused(paused);
    if (paused) {
        switchLive(false);
        forceIframes_ = false;
        if (!streams_.empty()) {
            // The clock is set to the picture on show, because getPlaybackTime() answers with the
            // clock while paused. Without a valid time the clock stays where it stopped.
            const Time shown = indexStream().getCurrentMediaTime();
            if (shown.isValid()) {
                clock_->setTime(shown);
            }
        }
    } else {
        // The check gives up while the clock is paused, so media that went missing meanwhile is
        // looked for only now.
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
        // One stream in any other state is enough to leave the clock alone.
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
    // The clock only jumps ahead in play order. Forwards at 100 s with streams offering 130 s and
    // 120 s, the offer is 120 s and the clock moves there; at 125 s it would stay.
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
    // Restarted on each change, so that old measurements do not count towards the new settings.
    // With I-frames forced, the timer is only cancelled.
    restartSpeedCheck(!forceIframes_);
}

void MultiVideoPlayer::restartSpeedCheck(bool enable) {
    speedCheckTimer_.cancel();
    speedMonitor_.reset();
    // The monitor has been reset even if no timer starts. isSmoothPlaybackSpeed() answers false
    // for an empty group, so this does not throw.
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
    // Copied first, because the operation holding it is replaced below. It is called last, when
    // the player is back in its initial state, so a callback that starts something new is not
    // overwritten.
    const Delegate<void(bool)> done = operation_.completion;
    removeAll();
    clock_->clear();
    timingManager_->reset();
    state_ = NotStarted;
    live_ = false;
    forceIframes_ = false;
    operation_ = Operation{};
    // Replacing the token drops a completion that is already queued, which would otherwise report
    // a second time.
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
        // Picks the stream furthest along in play order: of 10 s and 12 s, 12 s forwards and 10 s
        // backwards. Streams without a valid time are passed over, and the clock answers if none
        // has one.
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
    // The empty check must come first, as indexStream() throws without streams.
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
    // Streams appear in the order they were added.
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
