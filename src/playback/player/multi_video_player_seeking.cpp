// The multi-stream player: starts at a time, seeks of its streams and their completion, steps.
#include "playback/player/multi_video_player.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/log/logger.h"

namespace quorvel {

namespace {

const Logger kLog("multivideoplayer");

// Compares in playing order: going backwards, the later time counts as the earlier one, so 1 s
// before a point comes ahead of 3 s before it.
bool isEarlier(const Time& a, const Time& b, dir::Direction direction) {
    return direction == dir::Forwards ? a < b : a > b;
}

}  // namespace

void MultiVideoPlayer::start(const Time& time, bool skipToNext, const Delegate<void(bool)>& done) {
    logf(kLog, log::Debug, "Starting playback from %s", time.toString());
    // The completion of a replaced operation hears false before the clock or any stream changes.
    supersedePending();
    endCatchUp();
    clock_->setTime(time);
    if (streams_.empty()) {
        // Even with nothing to seek, this completion is called from the reactor and not inside
        // start(); the state stays as it was until then.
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
    // Read before operation_ is replaced. The clock is paused during a seek, so the clock alone
    // would make a start that replaces a running seek forget that playback was going on.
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

// Seeks the index stream alone; its answer decides the time the others go to. All streams are
// marked as seeking already, which makes them candidates if the index stream fails and followers
// if it succeeds.
void MultiVideoPlayer::startFirstSeek(const Time& time, dir::Direction direction,
                                      const Delegate<void(bool)>& done) {
    for (StreamState& stream : streams_) {
        stream.seeking = true;
        stream.foundNothing = false;
        stream.controller->setForceIframes(forceIframes_);
    }
    StreamController& index = indexStream();
    beginOperation(time, direction, false, done);
    // Set before the seek call, because an answer may arrive inside that call and would be ignored
    // if it were not awaited yet.
    operation_.firstSeekController = &index;
    index.seek(time, direction, true, makeDelegate<&MultiVideoPlayer::onFirstSeekDone>(this));
    logf(kLog, log::Debug, "startSeek: Pausing render clock");
    // An answer given inside seek() can only post the completion, so this pause comes before
    // completeOperation() may resume the clock.
    clock_->setPaused(true);
    notifyStateChanged();
}

// Seeks all streams to the requested time at once. With useFoundTime set, completeOperation() then
// moves the clock to the earliest media found.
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
    // Answers are matched by controller. One from a stream that was already passed over stops here
    // and cannot move the clock.
    if (operation_.firstSeekController != &controller) {
        logf(kLog, log::Debug, "First seek answer from %p is not awaited, ignored",
             static_cast<const void*>(&controller));
        return;
    }
    operation_.firstSeekController = nullptr;
    StreamState* stream = findStream(&controller);
    if (stream != nullptr) {
        stream->seeking = false;
        // Only a plain lack of media earns another try at the found time; a stream that answered
        // with an error is left out of the second phase.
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

// Passes the seek to the next stream still marked as seeking. The failed stream must be unmarked
// before this call, or it would be picked again; each failure uses up one mark, and with none left
// the operation fails.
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
    // Asks for the original time, as no stream has found another yet, and without the strict flag
    // of the first seek.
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
    // Only a stream with media contributes a time. Missing media or an error still counts as an
    // answer, and the seek succeeds once no stream is awaited.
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

// In the Started state this opens an operation of its own that has no completion; in a running
// seek the stream joins the one under way.
void MultiVideoPlayer::seekNewStream(StreamState& stream) {
    logf(kLog, log::Debug, "Starting seek for newly added stream");
    if (state_ == Started) {
        supersedePending();
        operation_ = Operation{};
        // Whether to resume must be noted before the pause below, which would hide it.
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
    // The time is not settled yet. The mark alone makes onFirstSeekDone() send this stream along
    // with the others.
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
    // Silence in the first phase counts as a failure and passes the seek on. In the second phase
    // the operation succeeds with the streams that did answer.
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
    // Unmarked streams are ignored by onOtherSeekDone(), so a late answer changes nothing.
    for (StreamState& stream : streams_) {
        stream.seeking = false;
    }
    postCompletion(true);
}

void MultiVideoPlayer::postCompletion(bool success) {
    seekDeadlineTimer_.cancel();
    // Queued under the current operation token: replacing the token before the task runs drops it.
    reactor_->post(operationToken_, [this, success] { completeOperation(success); });
}

void MultiVideoPlayer::completeOperation(bool success) {
    // One completion per operation: a fresh token drops any other queued for it.
    operationToken_ = AsyncHandle();
    const bool resume = operation_.resumeAfterSeek && success;
    // The clock does not land before the request in playing order. Forwards, with media 2 s before
    // and 3 s after it, foundTime is the one before and the clock takes the request itself; with
    // media 3 s and 1 s after it, the clock takes 1 s.
    if (success && operation_.useFoundTime && operation_.foundTime.isValid()) {
        const Time found = operation_.foundTime;
        clock_->setTime(isEarlier(found, operation_.seekTime, operation_.seekDirection)
                            ? operation_.seekTime
                            : found);
    }
    // Taken out before the call and operation_ reset, so done may begin a new operation without
    // losing it here.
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

// Tells the pending operation false at once, inside this call. The delegate is cleared first, so
// it cannot be called twice, and resumeAfterSeek is left in place for beginOperation() to carry
// over.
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
    // Refuses before anything is changed, so a running seek is not disturbed by the attempt.
    if (state_ == Seeking || !t.isValid()) {
        logf(kLog, log::Error, "Can't step, state is currently %s", state_);
        throw std::logic_error("Can't step in current state");
    }
    t = direction == dir::Backwards ? t - kStepOffset : t + kStepOffset;
    logf(kLog, log::Debug, "stepOneFrame: Pausing");
    // Pausing first lets beginOperation() find a paused clock, so the group stays paused after the
    // step.
    setPaused(true);
    logf(kLog, log::Debug, "Stepping to %s, %d", t.toString(), static_cast<int32_t>(direction));
    supersedePending();
    startFirstSeek(t, direction, done);
}

}  // namespace quorvel
