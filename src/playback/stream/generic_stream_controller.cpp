/*
 * Runs one stream from a retriever through a demultiplexer and per-track buffers into render
 * controllers. The render controllers are added first; when a track of a matching media type is
 * described, its buffer manager is made and the pipeline joined up. A seek clears what is queued,
 * restarts the retriever and has the master controller step to the target, and finishSeek reports
 * the outcome. interval_ and currentDir_ remember what the last restart asked for, so that clock
 * changes restart the stream only when needed. stopped_ holds back incoming status and events
 * until seek or startLive clears it.
 */
#include "playback/stream/generic_stream_controller.h"

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "foundation/buffers/data_pipeline.h"
#include "foundation/log/logger.h"

namespace quorvel {

namespace {

const Logger kLog("streamcontroller");

std::string nextLogTag() {
    // One counter serves all controllers, and it is atomic so that two created on different
    // threads cannot draw the same number. The first tag is [sc1].
    static std::atomic<uint32_t> next{1};
    return log::formatText("[sc%d]", next.fetch_add(1));
}

void writeObject(JsonBuilder& builder, const char* name, DiagnosticsProvider& provider) {
    JsonBuilder member = builder.addNewField(name);
    member.makeObject();
    provider.writeDiagnostics(member);
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

}  // namespace

GenericStreamController::GenericStreamController(std::shared_ptr<Reactor> reactor,
                                                 std::shared_ptr<StreamRetriever> retriever,
                                                 uint32_t syncId)
    : reactor_(std::move(reactor)),
      retriever_(std::move(retriever)),
      syncId_(syncId),
      demultiplexer_(std::make_shared<StreamDemultiplexer>()),
      strategy_(std::make_shared<SimpleBufferStrategy>(SimpleBufferStrategy::kStreamTrackLimit)),
      logTag_(nextLogTag()) {
    // The members are tested because the parameters have already been moved from.
    if (!reactor_ || !retriever_) {
        throw std::invalid_argument("GenericStreamController needs a reactor and a retriever");
    }
    logf(kLog, log::Debug, "Creating StreamController with sync ID %u", syncId);
    // The observer is in place before the pipeline is connected, so the first track described
    // already finds its receiver.
    demultiplexer_->setObserver(this);
    connectPipeline(retriever_->source(), demultiplexer_->getInputSink(), reactor_);
    retriever_->setLogTag(logTag_);
    demultiplexer_->setLogTag(logTag_);
}

GenericStreamController::~GenericStreamController() {
    // The handler is bound to a raw pointer to this object, and render controllers are shared, so
    // one that lives on must not keep it.
    for (auto& [mediaType, entry] : tracks_) {
        entry.renderController->setMediaStatusHandler(Delegate<void()>());
    }
    // The master holds this controller's finishSeek until its step ends; a render
    // controller may outlive the stream controller, so the step must end here.
    if (seek_) {
        if (RenderController* controller = master()) {
            controller->reset();
        }
    }
    demultiplexer_->setObserver(nullptr);
    if (timingManager_) {
        timingManager_->removeStream(streamId_, static_cast<uint32_t>(syncId_));
    }
}

// Video leads when the stream has a video render controller, otherwise audio does. The result is
// null until one of the two has been added, and callers have to check for that.
RenderController* GenericStreamController::master() const {
    for (const int32_t mediaType : {mtype::Video, mtype::Audio}) {
        const auto found = tracks_.find(mediaType);
        if (found != tracks_.end()) {
            return found->second.renderController.get();
        }
    }
    return nullptr;
}

std::shared_ptr<RenderClock> GenericStreamController::clock() const {
    return timingManager_ ? timingManager_->getRenderClock(static_cast<uint32_t>(syncId_))
                          : std::shared_ptr<RenderClock>();
}

Duration GenericStreamController::iFrameInterval() const {
    const auto renderClock = clock();
    if (!renderClock) {
        return Duration();
    }
    // The sign is dropped, so rewinding spaces I-frames like winding forward at the same speed.
    // The interval grows with the speed: twice as fast means I-frames twice as far apart in media
    // time.
    const auto perSecond =
        static_cast<int64_t>(std::fabs(renderClock->getSpeed()) * Duration::kMicrosPerSecond);
    return Duration::microseconds(perSecond / static_cast<int64_t>(kIFrameIntervalSpeed));
}

// Without a clock there is no speed to judge, so the stream plays in full.
bool GenericStreamController::needsIntervalPlayback() {
    return clock() && !isSmoothPlaybackSpeed();
}

void GenericStreamController::addRenderController(
    int32_t mediaType, const std::shared_ptr<RenderController>& controller) {
    if (!controller) {
        throw std::invalid_argument("addRenderController needs a render controller");
    }
    logf(kLog, log::Debug, "%s Adding render controller %p", logTag_,
         static_cast<const void*>(controller.get()));
    auto [found, inserted] = tracks_.try_emplace(mediaType);
    TrackEntry& entry = found->second;
    // A controller that is being replaced may live on elsewhere, so its handler is taken away
    // before the entry lets go of it.
    if (!inserted) {
        entry.renderController->setMediaStatusHandler(Delegate<void()>());
    }
    entry.renderController = controller;
    controller->setRenderClock(clock());
    // Only video reports its status as it plays. For a stream with audio alone, the status changes
    // through seeks, live starts, stream events and stop.
    if (mediaType == mtype::Video) {
        controller->setMediaStatusHandler(
            makeDelegate<&GenericStreamController::onMediaStatus>(this));
    }
    controller->setSessionId(sessionId_);
    controller->setLogTag(logTag_);
}

void GenericStreamController::setObserver(StreamController::Observer* observer) {
    // The pending seek was asked for on behalf of the observer that goes.
    if (observer != observer_ && seek_) {
        // Only the callback is dropped. The seek itself runs on, and the new observer learns of
        // its end through notifyStatus.
        seek_->done = SeekDone();
    }
    observer_ = observer;
}

void GenericStreamController::onMediaStatus() {
    RenderController* controller = master();
    if (controller == nullptr || stopped_) {
        return;
    }
    videoStatus_ = controller->getMediaStatus();
    // The error that ended the stream once its tracks exist is the master's to tell.
    videoError_ = videoStatus_ == mediastat::Error ? controller->getStreamError()
                                                   : streamerror::NoError;
    notifyStatus();
}

void GenericStreamController::notifyStatus() {
    if (observer_ != nullptr) {
        observer_->onMediaStatusChanged(*this);
    }
    if (statusChanged_) {
        statusChanged_();
    }
}

// Connects a newly described track to the render controller of its media type. The first track of
// a type wins: later ones, and types nobody added a controller for, are ignored.
void GenericStreamController::handleTrackInfo(int32_t trackId, const TrackInfo& info) {
    const auto found = tracks_.find(info.mediaType);
    if (found == tracks_.end()) {
        logf(kLog, log::Debug, "%s No render controller for track type %s", logTag_,
             info.mediaType);
        return;
    }
    TrackEntry& entry = found->second;
    // The buffer manager doubles as the mark that this media type has its track.
    if (entry.bufferManager) {
        logf(kLog, log::Debug, "%s handleTrackInfo(%s/%s): Already have track with this media type",
             logTag_, info.mediaType, info.codec);
        return;
    }
    // The demultiplexer's track table holds only these ids; refused here, before
    // anything is made for the track, the rest of the stream plays on.
    if (trackId < 1 || trackId > StreamDemultiplexer::kMaxTrackId) {
        logf(kLog, log::Debug, "%s Refusing track %d (%s/%s): id outside 1 to %d", logTag_, trackId,
             info.mediaType, info.codec, StreamDemultiplexer::kMaxTrackId);
        return;
    }
    logf(kLog, log::Debug, "%s Adding new track %d (%s/%s)", logTag_, trackId, info.mediaType,
         info.codec);
    entry.trackId = trackId;
    entry.bufferManager =
        std::make_shared<TrackBufferManager>(reactor_, trackId, strategy_, logTag_);
    strategy_->registerTrack(trackId, entry.bufferManager.get());
    connectPipeline(demultiplexer_->getTrackSource(trackId), entry.bufferManager->getInputSink(),
                    reactor_);
    connectPipeline(entry.bufferManager->getOutputSource(), entry.renderController->getInputSink(),
                    reactor_);
    // Without a timing manager the reporter is left for setRenderTimingManager, which catches up
    // on tracks that have a buffer manager by then.
    if (timingManager_) {
        retriever_->setTimingReporter(
            trackId, timingManager_->getTrackReporter(streamId_, info.mediaType,
                                                      static_cast<uint32_t>(syncId_), logTag_));
    }
}

// Only the track buffers are emptied. The demultiplexer's input and the render controllers keep
// what they hold, unlike in clearBuffers.
void GenericStreamController::onNewSection() {
    logf(kLog, log::Debug, "%s New section, clearing buffers", logTag_);
    for (auto& [mediaType, entry] : tracks_) {
        if (entry.bufferManager) {
            entry.bufferManager->clear();
        }
    }
}

void GenericStreamController::onLiveStatus(const LiveStatus& status) {
    if (observer_ != nullptr && !stopped_) {
        observer_->onLiveStatus(*this, status);
    }
}

void GenericStreamController::onStreamEvent(const StreamEvent& event) {
    // Once a seek has finished and the stream is not live, these events change nothing here.
    if (stopped_ || (!seek_ && !live_)) {
        return;
    }
    // The reset ends the master's step before finishSeek is called from here, so the same seek is
    // not finished a second time by the step.
    if (RenderController* controller = master()) {
        controller->reset();
    }
    if (event.type == streamevent::EndOfStream) {
        finishSeek(Time(), mediastat::NoMediaPresent);
    } else if (event.type == streamevent::Error) {
        // Set before finishSeek, which leaves the error alone but notifies the observer, who may
        // ask for it at once.
        videoError_ = event.error;
        finishSeek(Time(), mediastat::Error);
    }
}

void GenericStreamController::clearBuffers() {
    demultiplexer_->clearInput();
    for (auto& [mediaType, entry] : tracks_) {
        entry.renderController->clear();
        if (entry.bufferManager) {
            entry.bufferManager->clear();
        }
    }
}

// Starts the retriever afresh at `time`, with I-frames alone when playing backwards or when asked
// to, otherwise with the full stream. `direction` is used only for the full stream, and
// `iFrameDirection` only for I-frames.
void GenericStreamController::restart(const Time& time, dir::Direction direction,
                                      dir::Direction iFrameDirection, bool iFramesOnly) {
    clearBuffers();
    if (iFrameDirection == dir::Backwards || iFramesOnly) {
        const Duration iFrames = iFrameInterval();
        retriever_->startIFrames(time, iFrameDirection, iFrames);
        interval_ = iFrames;
        currentDir_ = iFrameDirection;
    } else {
        retriever_->start(time, direction);
        interval_ = Duration();
        // This is the direction of play, not of the search: a seek may look backwards for its
        // start and still play forwards from there.
        currentDir_ = dir::Forwards;
    }
    // Each restart opens a new session, whose id goes to the render controllers first and then to
    // the retriever.
    setSessionId(sessionId_ + 1);
}

void GenericStreamController::startLive() {
    stopped_ = false;
    videoStatus_ = mediastat::Starting;
    videoError_ = streamerror::NoError;
    notifyStatus();
    retriever_->startLive();
    setSessionId(sessionId_ + 1);
    live_ = true;
}

// Moves playback to `time` and calls `done` once the master has stepped there or the stream has
// ended or failed. A render controller for video or audio must have been added, otherwise this
// throws before anything has changed.
void GenericStreamController::seek(const Time& time, dir::Direction direction, bool strict,
                                   SeekDone done) {
    RenderController* controller = master();
    if (controller == nullptr) {
        throw std::logic_error("No master controller, can't seek");
    }
    // While a picture is showing, the status stays at MediaPresent until the seek ends, so the
    // observer sees no passing Starting.
    if (videoStatus_ != mediastat::MediaPresent) {
        videoStatus_ = mediastat::Starting;
        videoError_ = streamerror::NoError;
        notifyStatus();
    }
    stopped_ = false;
    live_ = false;
    // With a clock, its state replaces the caller's direction for I-frames. A clock running at -2
    // gives Backwards and I-frames only, since no negative speed is smooth; a paused clock gives
    // Forwards and the full stream unless forceIframes_ is set.
    dir::Direction iFrameDirection = direction;
    bool iFramesOnly = false;
    if (const auto renderClock = clock()) {
        const bool running = !renderClock->isPaused();
        iFrameDirection = running && renderClock->getSpeed() < 0 ? dir::Backwards : dir::Forwards;
        iFramesOnly = (running && needsIntervalPlayback()) || forceIframes_;
    }
    // A seek replaces the one in progress; the master's step for it ends without a
    // report, since the render controller accepts one step at a time.
    if (seek_) {
        controller->reset();
    }
    restart(time, direction, iFrameDirection, iFramesOnly);
    // Stored before step is called, so that a step which finishes at once still finds its
    // callback.
    seek_ = PendingSeek{time, direction, strict, done};
    controller->step(time, direction, iFrameDirection, strict,
                     makeDelegate<&GenericStreamController::finishSeek>(this));
}

void GenericStreamController::finishSeek(const Time& reached, mediastat::MediaStatus status) {
    // The callback is copied out and seek_ cleared before the call, so that `done` may start
    // another seek without having it wiped here. With no seek pending, as for a live stream that
    // ends, only the status is published.
    const SeekDone done = seek_ ? seek_->done : SeekDone();
    seek_.reset();
    videoStatus_ = status;
    if (done) {
        done(*this, reached, status);
    }
    notifyStatus();
}

void GenericStreamController::stop() {
    clearBuffers();
    for (auto& [mediaType, entry] : tracks_) {
        // All render controllers are reset, not just the master, which also ends a step in
        // progress.
        entry.renderController->reset();
    }
    videoStatus_ = mediastat::Idle;
    videoError_ = streamerror::NoError;
    // The pending seek is forgotten without calling its `done`, and the observer is not notified
    // of the Idle status either.
    seek_.reset();
    stopped_ = true;
}

void GenericStreamController::setStreamName(const std::string& name) {
    retriever_->setStreamName(name);
}

void GenericStreamController::switchLiveStream(const Uri& url) {
    retriever_->setStreamUrl(url);
}

bool GenericStreamController::isTranscoded() {
    return retriever_->isTranscoded();
}

void GenericStreamController::setSessionId(uint32_t sessionId) {
    sessionId_ = sessionId;
    for (auto& [mediaType, entry] : tracks_) {
        entry.renderController->setSessionId(sessionId);
    }
    retriever_->setSessionId(sessionId);
}

void GenericStreamController::setRenderTimingManager(
    const std::shared_ptr<RenderTimingManager>& manager, uint64_t streamId) {
    // Stored first, because clock() reads it. A null manager is allowed: the tracks then get a
    // null clock and null reporters in place of the old ones.
    timingManager_ = manager;
    streamId_ = streamId;
    const auto renderClock = clock();
    for (auto& [mediaType, entry] : tracks_) {
        std::shared_ptr<RenderTimingReporter> reporter;
        if (timingManager_) {
            reporter = timingManager_->getTrackReporter(streamId_,
                                                        static_cast<mtype::MediaType>(mediaType),
                                                        static_cast<uint32_t>(syncId_), logTag_);
        }
        entry.renderController->setRenderClock(renderClock);
        entry.renderController->setTimingReporter(reporter);
        // The retriever reports arrivals per track id; a track not yet described
        // gets its reporter when its description arrives.
        if (entry.bufferManager) {
            retriever_->setTimingReporter(entry.trackId, reporter);
        }
    }
}

bool GenericStreamController::isSmoothPlaybackSpeed() {
    const auto renderClock = clock();
    if (!renderClock) {
        return true;
    }
    const double speed = renderClock->getSpeed();
    // Backward play is never smooth, however slow, while standing still and the limit itself count
    // as smooth.
    return speed >= 0 && speed <= maxSmoothPlaybackSpeed_;
}

void GenericStreamController::onRenderClockChanged() {
    // A live stream does not follow the clock, so not even the render controllers are told.
    if (!timingManager_ || live_) {
        return;
    }
    logf(kLog, log::Debug, "%s Render clock changed", logTag_);
    const auto renderClock = clock();
    if (renderClock) {
        const dir::Direction direction =
            renderClock->getSpeed() < 0 ? dir::Backwards : dir::Forwards;
        const bool iFramesOnly = needsIntervalPlayback() || forceIframes_;
        // A zero interval stands for the full stream. Going from normal speed to another smooth
        // one leaves interval and direction as they were, so nothing restarts; reversing, or
        // doubling a speed that needs I-frames, does restart.
        const Duration newInterval = iFramesOnly ? iFrameInterval() : Duration();
        const bool directionChanged = direction != currentDir_;
        const bool intervalChanged = newInterval != interval_;
        if (directionChanged || intervalChanged) {
            logf(kLog, log::Debug,
                 "%s Restarting stream: Direction change: %s, interval change: %s", logTag_,
                 boolText(directionChanged), boolText(intervalChanged));
            // Playback resumes from the clock's own time. No step is requested, so a restart made
            // here reports no seek result.
            restart(renderClock->getTime(), direction, direction, iFramesOnly);
        }
    }
    for (auto& [mediaType, entry] : tracks_) {
        entry.renderController->onRenderClockChanged();
    }
}

void GenericStreamController::setLive(bool live) {
    const bool wasLive = std::exchange(live_, live);
    const auto renderClock = clock();
    for (auto& [mediaType, entry] : tracks_) {
        entry.renderController->setRenderClock(renderClock);
    }
    // Only a switch to live can need a new start, and only if the stream was last asked for
    // I-frames. One that plays in full forwards simply carries on.
    if (live && !wasLive && (interval_ != Duration() || currentDir_ != dir::Forwards)) {
        startLive();
    }
}

Time GenericStreamController::getCurrentMediaTime() {
    RenderController* controller = master();
    return controller != nullptr ? controller->getCurrentTime() : Time();
}

Time GenericStreamController::getNextMediaTime() {
    RenderController* controller = master();
    return controller != nullptr ? controller->getNextMediaTime() : Time();
}

void GenericStreamController::writeDiagnostics(JsonBuilder& builder) {
    builder.addField("syncId", syncId_);
    builder.addField("streamId", streamId_);
    builder.addField("sessionId", static_cast<int32_t>(sessionId_));
    builder.addField("currentDir", currentDir_);
    builder.addField("live", live_);
    builder.addField("forceIframes", forceIframes_);
    // A seek to the default time is left out, just as if none were pending.
    if (seek_ && seek_->time != Time()) {
        diag::addField(builder, "seekTime", seek_->time);
        builder.addField("seekDir", seek_->direction);
        builder.addField("seekStrict", seek_->strict);
    }
    builder.addField("videoStatus", videoStatus_);
    builder.addField("videoError", videoError_);
    builder.addField("logTag", logTag_);
    writeObject(builder, "retriever", *retriever_);
    writeObject(builder, "demultiplexer", *demultiplexer_);
    JsonBuilder tracks = builder.addNewField("tracks");
    tracks.makeArray();
    for (auto& [mediaType, entry] : tracks_) {
        JsonBuilder track = tracks.addNewItem();
        track.makeObject();
        track.addField("mediaType", static_cast<mtype::MediaType>(mediaType));
        // A track that has not been described yet has a render controller but no buffer manager.
        if (entry.bufferManager) {
            writeObject(track, "bufferManager", *entry.bufferManager);
        }
        writeObject(track, "renderController", *entry.renderController);
    }
}

}  // namespace quorvel
