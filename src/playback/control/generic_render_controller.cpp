#include "playback/control/generic_render_controller.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include "clients/pipeline/render_timing_reporter.h"
#include "foundation/base/time_provider.h"
#include "foundation/log/logger.h"
#include "playback/clock/render_clock.h"
#include "playback/render/default_state.h"

namespace quorvel {

namespace {

const Logger kLog("rendercontroller");

uint32_t takeLogIndex() {
    static std::atomic<uint32_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Dispatches the element in the sink; true when it is consumed and may leave it.
class GenericRenderController::ElementVisitor {
public:
    explicit ElementVisitor(GenericRenderController& controller) : controller_(controller) {}

    bool operator()(const MediaStreamElement& element) const {
        if (element.metadata) {
            controller_.updateDecoder(element.metadata->trackInfo);
            if (element.metadata->videoInfo) {
                controller_.videoInfo_ = *element.metadata->videoInfo;
            }
            if (element.metadata->audioInfo) {
                controller_.audioInfo_ = *element.metadata->audioInfo;
            }
        }
        return element.sample ? controller_.handleSample(element.sample) : true;
    }
    bool operator()(const StreamGapInfo& gap) const {
        controller_.handleGap(gap);
        return true;
    }
    bool operator()(const StreamEvent& event) const {
        if (event.type == streamevent::EndOfStream) {
            controller_.handleNoMoreData();
        } else if (event.type == streamevent::Error) {
            controller_.handleError(event.error);
        }
        return true;
    }
    bool operator()(const LiveStatus& status) const {
        controller_.handleLiveStatus(status);
        return true;
    }

private:
    GenericRenderController& controller_;
};

GenericRenderController::GenericRenderController(std::shared_ptr<Reactor> reactor,
                                                 std::shared_ptr<Renderer> renderer,
                                                 std::shared_ptr<DecoderFactory> decoderFactory)
    : reactor_(std::move(reactor)),
      renderer_(std::move(renderer)),
      decoderFactory_(std::move(decoderFactory)),
      state_(std::make_shared<renderstate::DefaultState>(renderer_)),
      sink_(std::make_shared<StreamPipelineSink>()),
      logIndex_(takeLogIndex()) {
    sink_->setReadyCallback(makeDelegate<&GenericRenderController::handleSinkElement>(this));
    setLogTag("");
    if (renderer_) {
        renderer_->setRenderHandler(this);
        renderer_->setEnabled(enabled_);
    }
}

// The sink may outlive this for a moment in a neighbour's hands; it must not call
// back, and neither may the renderer or the decoder.
GenericRenderController::~GenericRenderController() {
    sink_->setReadyCallback({});
    if (renderer_) {
        renderer_->clearRenderHandler();
    }
    if (decoder_) {
        decoder_->clearDecodeHandler();
    }
}

void GenericRenderController::setRenderClock(const std::shared_ptr<RenderClock>& clock) {
    clock_ = clock;
    if (renderer_) {
        renderer_->setRenderClock(clock_);
    }
    if (clock_) {
        logf(kLog, log::Debug, "%s Attached render clock: %s", logTag_, *clock_);
    } else {
        logf(kLog, log::Debug, "%s Detached render clock", logTag_);
    }
}

void GenericRenderController::setTimingReporter(
    const std::shared_ptr<RenderTimingReporter>& reporter) {
    reporter_ = reporter;
    if (!reporter) {
        return;
    }
    reporter->setActive(enabled_);
    if (renderer_) {
        reporter->setMinBufferTime(renderer_->getRenderLatency());
    }
}

void GenericRenderController::setFrameTransformer(
    const std::shared_ptr<FrameTransformer>& transformer) {
    frameTransformer_ = transformer;
    if (decoder_) {
        decoder_->setFrameTransformer(frameTransformer_);
    }
}

Time GenericRenderController::getCurrentTime() {
    if (renderer_ && status_.status() == mediastat::MediaPresent) {
        return renderer_->getCurrentTime();
    }
    return Time();
}

mtype::CodecType GenericRenderController::getCodecType() {
    return decoder_ ? decoder_->getCodecType() : static_cast<mtype::CodecType>(0);
}

void GenericRenderController::setLogTag(const std::string& tag) {
    logTag_ = log::formatText("%s(%d)", tag, logIndex_);
    status_.setLogTag(logTag_);
    if (renderer_) {
        renderer_->setLogTag(logTag_);
    }
}

void GenericRenderController::setEnabled(bool enabled) {
    enabled_ = enabled;
    if (renderer_) {
        renderer_->setEnabled(enabled_);
    }
    if (const auto reporter = reporter_.lock()) {
        reporter->setActive(enabled_);
    }
}

void GenericRenderController::step(const Time& target, dir::Direction stepDirection,
                                   dir::Direction streamDirection, bool strict,
                                   renderstate::StepDone done) {
    logf(kLog, log::Debug, "%s Starting step to %s, step dir %s, stream dir %s, strict=%s", logTag_,
         target, stepDirection, streamDirection, strict ? 1 : 0);
    if (stateId_ == renderstate::Stepping) {
        throw std::logic_error("Can't step while already stepping");
    }
    // Only a picture shown since the last reset is this stream's to keep.
    const bool screenCounts = status_.status() == mediastat::MediaPresent;
    state_ = std::make_shared<renderstate::StepState>(
        renderer_, renderstate::StepRequest{target, stepDirection, streamDirection, strict, done,
                                            screenCounts});
    stateId_ = renderstate::Stepping;
    // A frame already waiting in the decoder is the step's to judge; no decoder
    // or renderer report would offer it again.
    reactor_->post(token_, [this] { renderWaitingFrames(); });
}

void GenericRenderController::clear() {
    logf(kLog, log::Debug, "%s Clearing pending samples and frames", logTag_);
    if (decoder_) {
        decoder_->clear();
    }
    if (renderer_) {
        renderer_->clear();
    }
    sink_->discard();
    pending_.clear();
    status_.restart();
    // The renderer may have dropped the failure with its queue.
    decodeFailureShown_ = false;
}

void GenericRenderController::setSessionId(uint32_t sessionId) {
    if (sessionId != sessionId_) {
        status_.restart();
    }
    sessionId_ = sessionId;
}

void GenericRenderController::reset() {
    logf(kLog, log::Debug, "%s Resetting render controller", logTag_);
    status_.resetToIdle();
    state_ = std::make_shared<renderstate::DefaultState>(renderer_);
    stateId_ = renderstate::Idle;
    clear();
}

void GenericRenderController::onRenderClockChanged() {
    if (renderer_) {
        renderer_->onClockChanged();
    }
    const bool paused = clock_ && clock_->isPaused();
    if (mediaType_ == mtype::Audio && !paused && decoder_) {
        decoder_->clear();
    }
    // A sample that waits for a paused clock has no retry of its own; the clock
    // may run again now.
    if (sink_->hasInput()) {
        reactor_->post(token_, [this] { handleSinkElement(); });
    }
}

void GenericRenderController::onFrameDecoded() {
    renderDecodedFrame();
}

void GenericRenderController::unblockDecode() {
    logf(kLog, log::Spam, "%s unblockDecode: Unblocking source", logTag_);
    handleSinkElement();
}

// A decoder that fails fails again with every sample: the renderer hears of it
// once until a picture comes out, except that a step always gets its answer.
void GenericRenderController::onDecodeError() {
    logf(kLog, log::Debug, "%s Decode error reported", logTag_);
    if (decodeFailureShown_ && stateId_ != renderstate::Stepping) {
        return;
    }
    showDecodeFailure();
}

void GenericRenderController::showDecodeFailure() {
    decodeFailureShown_ = true;
    status_.errorHandedOver(streamerror::DecodeError);
    state_->handleError(streamerror::DecodeError);
    // The error may be a step's result; the step is then over.
    finishStepIfComplete();
}

void GenericRenderController::unblockRender() {
    logf(kLog, log::Spam, "%s unblockRender: Trying next frame", logTag_);
    state_->offerRefused();
    finishStepIfComplete();
    renderWaitingFrames();
}

void GenericRenderController::onFrameRendered(const Time&, const Time& frameTime,
                                              uint32_t sessionId) {
    if (sessionId == sessionId_) {
        status_.pictureShown(frameTime);
    }
}

void GenericRenderController::onMediaStatus(mediastat::MediaStatus status, const Time& nextTime) {
    status_.rendererReported(status, nextTime);
}

void GenericRenderController::handleSinkElement() {
    const StreamPipelineElement element = sink_->element();
    if (std::visit(ElementVisitor(*this), element)) {
        logf(kLog, log::Spam, "%s: Element handled, clearing sink", logTag_);
        sink_->discard();
    }
}

void GenericRenderController::updateDecoder(const TrackInfo& info) {
    mediaType_ = info.mediaType;
    if (decoder_ && decoder_->getCodecType() == info.codec) {
        decoder_->setTrackInfo(info);
        stats_.setClockRate(info.clockRate);
        return;
    }
    if (decoder_) {
        decoder_->clearDecodeHandler();
    }
    logf(kLog, log::Debug, "%s Creating new decoder of type %s/%s", logTag_, info.mediaType,
         info.codec);
    decoder_ = decoderFactory_->createDecoder(info.mediaType, info.codec);
    decodeFailureShown_ = false;
    decoder_->setDecodeHandler(this);
    decoder_->setFrameTransformer(frameTransformer_);
    decoder_->setTrackInfo(info);
    stats_.setClockRate(info.clockRate);
}

bool GenericRenderController::handleSample(const MediaSamplePtr& sample) {
    if (!enabled_ || !renderer_) {
        return consumeByClock(sample);
    }
    const SampleInfo& info = sample->info;
    if (!decoder_ || info.sessionId != sessionId_ || !info.time.isValid()) {
        logf(kLog, log::Debug, "%s Discarding %d:%s", logTag_, info.trackId, info.time);
        return true;
    }
    if (!decoder_->queueSample(sample)) {
        logf(kLog, log::Debug, "%s Decoder not ready for sample %d:%s", logTag_, info.trackId,
             info.time);
        return false;
    }
    logf(kLog, log::Spam, "%s Queued sample %d:%s for decode", logTag_, info.trackId, info.time);
    stats_.addSample(sample);
    if (pending_.addSample(info.time)) {
        reportNoPictures();
    }
    // The bound may have retired what a marker waited for.
    processPendingMarkers();
    return true;
}

// The decoder logs its own trouble with every sample; the track's failure reaches
// the log once per run of samples without a picture, and the renderer unless a
// decode error already told it (a codec that fails to open says so once).
void GenericRenderController::reportNoPictures() {
    logf(kLog, log::Warning, "%s No picture from the last %u pictures queued: the track cannot be "
         "decoded", logTag_, PendingSamples::kMaxPictures);
    if (!decodeFailureShown_) {
        showDecodeFailure();
    }
}

// Without a clock the sample is due at once, as with a clock that was never set.
// A clock that cannot bring the sample due (paused, or at speed 0) has it go at
// once as well: held in the sink, it would fill the track's buffer, and a full
// track stops the demultiplexer for every track of the stream, so a switched-off
// audio track would stop the pictures of a paused seek.
bool GenericRenderController::consumeByClock(const MediaSamplePtr& sample) {
    const Time due = clock_ ? clock_->toClockTime(sample->info.time) : Time::min();
    const Time now = reactor_->timeProvider()->now();
    const bool isDue = due.toTimestamp() < now.toTimestamp() || due == Time::max();
    logf(kLog, log::Spam, "%s Renderer disabled. Discarding sample: %s", logTag_,
         isDue ? "YES" : "NO");
    if (isDue) {
        return true;
    }
    const uint64_t wait = due.toTimestamp() - now.toTimestamp();
    const uint64_t cap = static_cast<uint64_t>(kMaxClockWait.totalMicroseconds());
    const Duration delay = Duration::microseconds(static_cast<int64_t>(std::min(wait, cap)));
    reactor_->postDelayed(token_, delay, [this] { handleSinkElement(); });
    return false;
}

void GenericRenderController::handleGap(const StreamGapInfo& gap) {
    pending_.addGap(gap.from, gap.to);
    processPendingMarkers();
}

void GenericRenderController::handleNoMoreData() {
    logf(kLog, log::Debug, "%s handleNoMoreData", logTag_);
    pending_.addEndOfStream();
    if (decoder_) {
        decoder_->flush();
    }
    processPendingMarkers();
    renderDecodedFrame();
}

void GenericRenderController::handleError(streamerror::StreamError error) {
    logf(kLog, log::Debug, "%s handleError: %s", logTag_, error);
    // The status changes at once; the error element reaches the renderer behind
    // the pictures queued before it.
    status_.streamError(error);
    pending_.addError(error);
    if (decoder_) {
        decoder_->flush();
    }
    processPendingMarkers();
    renderDecodedFrame();
}

void GenericRenderController::handleLiveStatus(const LiveStatus& status) {
    logf(kLog, log::Debug, "%s handleLiveStatus: %s", logTag_, status.isLive ? 1 : 0);
    if (clock_ && status.isLive && (clock_->isPaused() || clock_->getSpeed() < 1.0)) {
        return;
    }
    live_ = status.isLive;
}

bool GenericRenderController::renderDecodedFrame() {
    if (!decoder_) {
        return false;
    }
    const MediaFramePtr frame = decoder_->getFrame();
    if (frame) {
        const SampleInfo& info = frame->getSampleInfo();
        logf(kLog, log::Spam, "%s frame %s decoded", logTag_, info.time);
        pending_.pictureDecoded();
        decodeFailureShown_ = false;
        if (info.catchUp) {
            logf(kLog, log::Debug, "%s Discarding catch-up frame %s", logTag_, info.time);
            decoder_->frameRead();
            return true;
        }
        reportDecoded(frame);
    } else if (decoder_->isFlushed()) {
        // The samples still pending gave no picture; the markers behind them act.
        pending_.flushed();
    }
    if (!renderer_) {
        return static_cast<bool>(frame);
    }
    bool handled = false;
    if (frame && state_->tryRenderNextFrame(frame)) {
        const Time time = frame->getSampleInfo().time;
        logf(kLog, log::Spam, "%s State handled frame %s, clearing from decoder", logTag_, time);
        decoder_->frameRead();
        status_.pictureHandedOver(time);
        pending_.pictureHandled(time);
        frameDecodedReported_ = false;
        finishStepIfComplete();
        handled = true;
    }
    processPendingMarkers();
    return handled;
}

void GenericRenderController::renderWaitingFrames() {
    while (renderDecodedFrame()) {
    }
}

// A frame that waits through several attempts is reported once.
void GenericRenderController::reportDecoded(const MediaFramePtr& frame) {
    if (frameDecodedReported_) {
        return;
    }
    const Duration decodeTime = decoder_->getDecodeTime();
    if (const auto reporter = reporter_.lock()) {
        const SampleInfo& info = frame->getSampleInfo();
        reporter->frameDecoded(info.time, info.clean, decodeTime);
    }
    frameDecodedReported_ = true;
}

// Each marker that no pending picture precedes any more acts, in arrival order; a
// step its marker completes gives the next one to the state after it.
void GenericRenderController::processPendingMarkers() {
    while (const std::optional<StreamMarker> marker = pending_.takeDue()) {
        actOnMarker(*marker);
        finishStepIfComplete();
    }
    finishStepIfComplete();
}

// Markers that arrived together act as one: gap before end of stream before error.
void GenericRenderController::actOnMarker(const StreamMarker& marker) {
    if (marker.error != streamerror::NoError) {
        // Also when a gap or end of stream acts in its place: what follows comes
        // after the error.
        status_.streamErrorActed();
    }
    if (marker.gapTo.isValid()) {
        logf(kLog, log::Debug, "%s Handling gap from %s to %s", logTag_, marker.gapFrom,
             marker.gapTo);
        state_->handleGap(marker.gapFrom, marker.gapTo);
    } else if (marker.endOfStream) {
        logf(kLog, log::Debug, "%s Handling end of stream", logTag_);
        state_->handleEndOfStream();
    } else if (marker.error != streamerror::NoError) {
        logf(kLog, log::Debug, "%s Handling error %s", logTag_, marker.error);
        status_.errorHandedOver(marker.error);
        state_->handleError(marker.error);
    }
}

void GenericRenderController::finishStepIfComplete() {
    if (stateId_ != renderstate::Stepping || !state_->isComplete()) {
        return;
    }
    state_ = std::make_shared<renderstate::DefaultState>(renderer_);
    stateId_ = renderstate::Playing;
    // The step leaves the frames after its result in the decoder for the state
    // that follows it; nothing else would offer them again.
    reactor_->post(token_, [this] { renderWaitingFrames(); });
}

void GenericRenderController::writeDiagnostics(JsonBuilder& builder) {
    builder.addField("state", renderstate::toText(stateId_));
    builder.addField("enabled", enabled_);
    JsonBuilder sink = builder.addNewField("sink");
    sink.makeObject();
    sink_->writeDiagnostics(sink);
    builder.addField("videoInfo", log::formatText("%dx%d", videoInfo_.width, videoInfo_.height));
    builder.addField("audioInfo", log::formatText("%d/%d/%d", audioInfo_.sampleRate,
                                                  audioInfo_.channels, audioInfo_.bitsPerSample));
    builder.addField("live", live_);
    builder.addField("sessionId", uint64_t{sessionId_});
    builder.addField("mediaStatus", status_.status());
    builder.addField("nextMediaTime", status_.nextTime().toString());
    builder.addField("logIndex", uint64_t{logIndex_});
    builder.addField("logTag", logTag_);
    if (renderer_) {
        JsonBuilder renderer = builder.addNewField("renderer");
        renderer.makeObject();
        renderer_->writeDiagnostics(renderer);
    }
}

}  // namespace quorvel
