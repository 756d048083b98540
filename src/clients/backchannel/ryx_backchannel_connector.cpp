/*
 * Sends audio from a pipeline sink to the back channels of one or more cameras over a single
 * connection, and reports what happens through a pipeline source. A start runs in a fixed order:
 * connect, collect one token answer per camera, send one StartBackchannel request, then accept
 * samples once the device agrees. Control messages from the device come back through
 * handleControlMessage and leave as events or live status in outputQueue_. The failures that take
 * the link down go through resetConnection, which clears that queue, so the event telling the host
 * is queued after it. connection_ being null and streamStarted_ being false are the two signs that
 * samples must wait in the sink.
 */
#include "clients/backchannel/ryx_backchannel_connector.h"

#include <exception>
#include <utility>

#include "clients/backchannel/track_header_from_metadata.h"
#include "clients/control/control_code.h"
#include "clients/control/control_status.h"
#include "clients/control/keep_alive_request.h"
#include "clients/control/live_status_notification.h"
#include "clients/control/no_more_data_notification.h"
#include "clients/control/start_backchannel_request.h"
#include "clients/control/start_backchannel_response.h"
#include "clients/pipeline/pipeline_pump.h"
#include "foundation/log/logger.h"

namespace quorvel {
namespace {

const Logger kLog("ryxbackchannelconnector");

// The sink's error while the back channels are not open: the streamer's offers
// fail and its audio waits in its own queue.
constexpr uint32_t kSinkRefusing = 1;

// Builds the tag that prefixes the log lines: ids "a" and "b" give "a,b", and no requests give an
// empty tag.
std::string joinCameraIds(const std::vector<BackchannelRequest>& requests) {
    std::string tag;
    for (const BackchannelRequest& request : requests) {
        tag += (tag.empty() ? "" : ",") + request.cameraId;
    }
    return tag;
}

// Puts the outcome of a token question into the same numbers the device uses for its answer, so
// that Backchannel::status can hold either. recordTokenResult counts only a status of 0 as
// success.
int32_t statusForTokenResult(streamerror::StreamError error) {
    switch (error) {
        case streamerror::NoError:
            return static_cast<int32_t>(ryx::ControlStatus::Ok);
        case streamerror::NotAuthorized:
            return static_cast<int32_t>(ryx::ControlStatus::NotAuthorized);
        case streamerror::StreamLimitReached:
            return static_cast<int32_t>(ryx::ControlStatus::MaxStreams);
        default:
            return static_cast<int32_t>(ryx::ControlStatus::UnknownError);
    }
}

StreamEvent errorEvent(streamerror::StreamError error) {
    return StreamEvent{streamevent::Error, error};
}

// Turns a refused StartBackchannel into what the host sees. NotFound becomes a plain end of stream
// without an error, MaxStreams keeps its meaning, and every other status becomes SenderError.
StreamEvent refusalEvent(uint32_t status) {
    if (status == static_cast<uint32_t>(ryx::ControlStatus::NotFound)) {
        return StreamEvent{streamevent::EndOfStream, streamerror::NoError};
    }
    if (status == static_cast<uint32_t>(ryx::ControlStatus::MaxStreams)) {
        return errorEvent(streamerror::StreamLimitReached);
    }
    return errorEvent(streamerror::SenderError);
}

const char* yesNo(bool value) {
    return value ? "yes" : "no";
}

}  // namespace

const Duration RyxBackchannelConnector::kKeepAliveInterval = Duration::seconds(10);
const Duration RyxBackchannelConnector::kReconnectInterval = Duration::seconds(2);
const Duration RyxBackchannelConnector::kTokenRenewalMargin = Duration::seconds(10);
const Duration RyxBackchannelConnector::kStartDeadline = Duration::seconds(10);

const char* toText(RyxBackchannelConnector::ConnectState state) {
    switch (state) {
        case RyxBackchannelConnector::ConnectState::NotConnected:
            return "NotConnected";
        case RyxBackchannelConnector::ConnectState::Connecting:
            return "Connecting";
        case RyxBackchannelConnector::ConnectState::Connected:
            return "Connected";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "?";
}

// The parameters reactor and connectClient are moved from first, so the timers and the body must
// use reactor_. That works because reactor_ is declared before the timers in the class and members
// are initialised in declaration order.
RyxBackchannelConnector::RyxBackchannelConnector(std::shared_ptr<Reactor> reactor,
                                                 std::shared_ptr<RyxConnectClient> connectClient,
                                                 const std::vector<BackchannelRequest>& requests)
    : reactor_(std::move(reactor)),
      connectClient_(std::move(connectClient)),
      source_(std::make_shared<StreamPipelineSource>()),
      sink_(std::make_shared<StreamPipelineSink>()),
      keepAliveTimer_(reactor_),
      reconnectTimer_(reactor_),
      startTimer_(reactor_),
      logTag_(joinCameraIds(requests)) {
    for (const BackchannelRequest& request : requests) {
        // Allocated one by one, so a Backchannel keeps its address when the vector grows.
        // requestToken binds a delegate to that address, and owner points back here without
        // owning.
        auto backchannel = std::make_shared<Backchannel>();
        backchannel->owner = this;
        backchannel->index = backchannels_.size();
        backchannel->timeProvider = reactor_->timeProvider();
        backchannel->cameraId = request.cameraId;
        backchannel->tokenRequester = request.tokenRequester;
        backchannels_.push_back(std::move(backchannel));
    }
    source_->setReadyCallback(makeDelegate<&RyxBackchannelConnector::pumpOutput>(this));
    sink_->setReadyCallback(makeDelegate<&RyxBackchannelConnector::sendElement>(this));
}

// The connection is shared and may outlive this object, so the handler and both callbacks that
// point here are taken off it first.
RyxBackchannelConnector::~RyxBackchannelConnector() {
    if (connection_) {
        connection_->setHandler(nullptr);
        connection_->setErrorHandler(nullptr);
        connection_->setUnblockCallback(Delegate<void()>());
    }
    keepAliveTimer_.cancel();
    reconnectTimer_.cancel();
    startTimer_.cancel();
}

void RyxBackchannelConnector::setStartedCallback(std::function<void()> callback) {
    startedCallback_ = std::move(callback);
}

std::vector<int32_t> RyxBackchannelConnector::cameraStatuses() const {
    std::vector<int32_t> statuses;
    for (const auto& backchannel : backchannels_) {
        statuses.push_back(backchannel->status);
    }
    return statuses;
}

void RyxBackchannelConnector::start() {
    outputQueue_.clear();
    // Each start has its own cookie, the first being 1. After a second start a NoMoreData naming
    // cookie 1 no longer matches and is ignored.
    ++requestCookie_;
    // From here until the device accepts the new request, sendElement refuses input, even if the
    // old connection is still up.
    streamStarted_ = false;
    // A start over a connection that is still up (after a refusal) counts its
    // token answers afresh; answers to the questions before are dropped.
    tokenAnswers_ = 0;
    tokenRequestToken_ = AsyncHandle();
    // Set before connecting, because the connect result may need it. It is run either by a failed
    // connect or by the last token answer, and it stays set afterwards.
    pendingStart_ = [this](streamerror::StreamError error) { startBackchannels(error); };
    initiateConnection();
    // initiateConnection does nothing when the link is already up, so onConnectResult will not run
    // and the deadline and token questions must begin here. While still Connecting,
    // onConnectResult does both later.
    if (connectState_ == ConnectState::Connected) {
        startTimer_.start(
            kStartDeadline, [this] { onStartDeadline(); }, false);
        requestTokens();
    }
}

void RyxBackchannelConnector::initiateConnection() {
    // Any start replaces a waiting retry, whether it came from the host or from the timer itself.
    reconnectTimer_.cancel();
    if (connectState_ != ConnectState::NotConnected) {
        return;
    }
    connection_.reset();
    connectClient_->reset();
    logf(kLog, log::Info, "%s Initiating connection to %s", logTag_, connectClient_->targetName());
    try {
        connectClient_->connect(makeDelegate<&RyxBackchannelConnector::onConnectResult>(this));
    } catch (const std::exception& e) {
        logf(kLog, log::Notice, "%s Connection to %s could not start: %s", logTag_,
             connectClient_->targetName(), e.what());
        // Posted rather than called directly: the assignment below sets Connecting, and a direct
        // call would have its NotConnected overwritten, leaving every later start waiting for a
        // result that never comes.
        reactor_->post(postToken_, [this] { onConnectResult(nullptr); });
    }
    connectState_ = ConnectState::Connecting;
}

void RyxBackchannelConnector::onConnectResult(const std::shared_ptr<RyxConnection>& connection) {
    if (!connection) {
        connectState_ = ConnectState::NotConnected;
        logf(kLog, log::Notice, "%s Connection to %s failed", logTag_,
             connectClient_->targetName());
        // Armed before pendingStart_ runs. That call ends in resetConnection, which stops the
        // keep-alive and start timers but leaves this one alone, so the retry survives.
        reconnectTimer_.start(
            kReconnectInterval, [this] { attemptReconnect(); }, true);
        if (pendingStart_) {
            pendingStart_(streamerror::ConnectFailed);
        }
        return;
    }
    connectState_ = ConnectState::Connected;
    logf(kLog, log::Info, "%s Connection to %s succeeded", logTag_, connectClient_->targetName());
    connection_ = connection;
    connection_->setHandler(this);
    connection_->setErrorHandler([this] { onConnectionLost(); });
    connection_->setUnblockCallback(makeDelegate<&RyxBackchannelConnector::sendElement>(this));
    if (!connection_->carriesSamples()) {
        // Every sample would fail on this transport: refuse once, now.
        logf(kLog, log::Warning, "%s Connection to %s cannot carry sample data", logTag_,
             connectClient_->targetName());
        queueConnectError(streamerror::SenderError);
        return;
    }
    // The deadline covers the token questions as well as the device's response;
    // onStartBackchannelResponse stops it.
    startTimer_.start(
        kStartDeadline, [this] { onStartDeadline(); }, false);
    keepAliveTimer_.start(
        kKeepAliveInterval, [this] { sendKeepAlive(); }, false);
    requestTokens();
}

void RyxBackchannelConnector::requestTokens() {
    // A token answered at once may end in a reset; stop asking then.
    const AsyncStub round = tokenRequestToken_.getStub();
    for (const auto& backchannel : backchannels_) {
        if (!round.canCall()) {
            return;
        }
        requestToken(*backchannel);
    }
}

// Gets one camera's token answer, either at once or later through the requester. Each path past
// the connection check ends in recordTokenResult, which is what lets the count there reach the
// number of cameras.
void RyxBackchannelConnector::requestToken(Backchannel& backchannel) {
    if (connectState_ != ConnectState::Connected) {
        return;
    }
    // A camera without a requester counts as answered and is sent with the token it has, which is
    // empty.
    if (!backchannel.tokenRequester) {
        recordTokenResult(backchannel, streamerror::NoError);
        return;
    }
    // Reuse happens only when start runs over a connection that is still up, for instance after a
    // refusal, since resetConnection clears every token.
    if (!backchannel.token.empty() && backchannel.tokenExpiry.isValid() &&
        backchannel.timeProvider->now() < backchannel.tokenExpiry) {
        recordTokenResult(backchannel, streamerror::NoError);
        return;
    }
    logf(kLog, log::Debug, "%s Requesting stream token", backchannel.cameraId);
    backchannel.tokenRequester->requestStreamToken(
        tokenRequestToken_.getStub(), makeDelegate<&Backchannel::onTokenResult>(&backchannel));
}

// The delegate carries only the Backchannel, so this step adds which camera the answer belongs to
// before passing it to the connector.
void RyxBackchannelConnector::Backchannel::onTokenResult(bool success, const std::string& text,
                                                         const Duration& validity) {
    owner->onTokenResult(*this, success, text, validity);
}

void RyxBackchannelConnector::onTokenResult(Backchannel& backchannel, bool success,
                                            const std::string& token, const Duration& validity) {
    // An answer that arrives after the connection was dropped must not count towards the next
    // start.
    if (!connection_) {
        return;
    }
    streamerror::StreamError result = streamerror::NoError;
    if (success) {
        logf(kLog, log::Debug, "%s Successfully retrieved token", backchannel.cameraId);
        backchannel.token = token;
        // A validity of 60 s gives an expiry 50 s from now. With 5 s the expiry already lies 5 s
        // in the past, so the token is used for this start but asked for again at the next. A zero
        // validity stores a default Time() instead of a computed one.
        backchannel.tokenExpiry = validity == Duration() ? Time()
                                                         : backchannel.timeProvider->now() +
                                                               validity - kTokenRenewalMargin;
    } else {
        logf(kLog, log::Notice, "%s Failed to retrieve token", backchannel.cameraId);
        result = streamerror::NotAuthorized;
    }
    recordTokenResult(backchannel, result);
}

// Counts answers and runs pendingStart_ when the last camera has answered. One success is enough
// to go on: with three cameras and one refused token the request is still sent. Only when all fail
// does the start end, with UnknownError.
void RyxBackchannelConnector::recordTokenResult(Backchannel& backchannel,
                                                streamerror::StreamError error) {
    backchannel.status = statusForTokenResult(error);
    ++tokenAnswers_;
    if (tokenAnswers_ != backchannels_.size() || !pendingStart_) {
        return;
    }
    bool anyAnswered = false;
    for (const auto& each : backchannels_) {
        anyAnswered = anyAnswered || each->status == 0;
    }
    pendingStart_(anyAnswered ? streamerror::NoError : streamerror::UnknownError);
}

// Runs as pendingStart_. An error takes the connection down and reports it; otherwise one request
// opens all back channels.
void RyxBackchannelConnector::startBackchannels(streamerror::StreamError error) {
    if (error != streamerror::NoError) {
        queueConnectError(error);
        return;
    }
    logf(kLog, log::Info, "%s Starting Backchannels", logTag_);
    std::vector<ryx::BackchannelCamera> cameras;
    // Cameras whose token was refused are included too, in request order; the response handler
    // tries that same order first when matching statuses.
    for (const auto& backchannel : backchannels_) {
        cameras.push_back({backchannel->cameraId, backchannel->token});
    }
    // The response must carry this number, so a late answer to an earlier request is ignored in
    // dispatchControlMessage.
    ++cmdSequence_;
    try {
        connection_->handleControlMessage(
            ryx::startBackchannelRequest(cmdSequence_, requestCookie_, cameras));
    } catch (const std::exception& e) {
        logf(kLog, log::Notice, "%s StartBackchannel not sent: %s", logTag_, e.what());
        onConnectionLost();
    }
}

void RyxBackchannelConnector::handleControlMessage(const ryx::ControlMessage& message) {
    // Whatever the device sends, nothing it causes may escape into the loop.
    try {
        dispatchControlMessage(message);
    } catch (const std::exception& e) {
        logf(kLog, log::Warning, "%s Control message %u dropped: %s", logTag_, message.code,
             e.what());
    }
}

void RyxBackchannelConnector::dispatchControlMessage(const ryx::ControlMessage& message) {
    // Only the low 16 bits select the message: a code of 0x10005 is handled as 0x0005.
    const auto code = static_cast<ryx::ControlCode>(message.code & 0xFFFF);
    const auto kind = static_cast<ryx::ControlKind>(message.kind);
    if (kind == ryx::ControlKind::Response && code == ryx::ControlCode::StartBackchannel &&
        message.sequence == cmdSequence_) {
        onStartBackchannelResponse(message);
    } else if (kind == ryx::ControlKind::Notification) {
        switch (code) {
            case ryx::ControlCode::LiveStatus:
                onLiveStatus(message);
                break;
            case ryx::ControlCode::NoMoreData:
                onNoMoreData(message);
                break;
            case ryx::ControlCode::Timeout:
                onTimeout();
                break;
            default:
                break;
        }
    }
}

// Ends the start. A refusal or an unreadable answer is reported but leaves the connection up, so a
// later start skips connecting and goes straight to the token questions.
void RyxBackchannelConnector::onStartBackchannelResponse(const ryx::ControlMessage& message) {
    startTimer_.cancel();
    if (message.status != 0) {
        logf(kLog, log::Notice, "%s StartBackchannel failed with code %s", logTag_,
             ryx::controlStatusName(message.status));
        incomingCookie_ = 0;
        outputQueue_.clear();
        queueOutput(refusalEvent(message.status));
        return;
    }
    const auto statuses = ryx::readStartBackchannelResponse(message, kLog);
    if (!statuses) {
        queueOutput(errorEvent(streamerror::SenderError));
        return;
    }
    for (size_t i = 0; i < statuses->size(); ++i) {
        const ryx::BackchannelCameraStatus& entry = (*statuses)[i];
        // Position is tried first, so a camera requested twice gets the status of its own entry.
        // If the device answers "b, a" to a request for "a, b", the ids differ and the search
        // below finds the right one. An id that was not requested is ignored.
        if (i < backchannels_.size() && backchannels_[i]->cameraId == entry.cameraId) {
            backchannels_[i]->status = entry.status;
            continue;
        }
        for (const auto& backchannel : backchannels_) {
            if (backchannel->cameraId == entry.cameraId) {
                backchannel->status = entry.status;
                break;
            }
        }
    }
    logf(kLog, log::Info, "%s StartBackchannel succeeded", logTag_);
    // Both counters cover the back channels just opened, not the life of the connector.
    sampleCount_ = 0;
    lastAcknowledged_ = 0;
    streamStarted_ = true;
    // A new back channel knows no track yet.
    describedMetadata_.reset();
    if (startedCallback_) {
        startedCallback_();
    }
    if (sink_->hasInput()) {
        // An element refused by the connection before it was lost: send it now
        // rather than let reopening the link drop it.
        sendElement();
    } else {
        sink_->setError(0);
    }
}

void RyxBackchannelConnector::onLiveStatus(const ryx::ControlMessage& message) {
    const auto report = ryx::readLiveStatus(message, kLog, logTag_);
    if (!report) {
        return;
    }
    // For reporting only; sendElement does not look at it.
    live_ = report->isLive;
    logf(kLog, log::Info, "%s LiveStatus notification: Stream is now %s and liveTime is %s",
         logTag_, live_ ? "live" : "not live", report->liveTime.toString());
    queueOutput(LiveStatus{report->isLive, report->liveTime});
}

void RyxBackchannelConnector::onNoMoreData(const ryx::ControlMessage& message) {
    const auto report = ryx::readNoMoreData(message, kLog, logTag_);
    // A device may name the back channels by the cookie of our request, or by
    // none at all.
    if (!report || (report->cookie != incomingCookie_ && report->cookie != requestCookie_)) {
        return;
    }
    incomingCookie_ = 0;
    // Events not yet taken by the source are dropped, so the end of the stream is the next thing
    // the host gets.
    outputQueue_.clear();
    logf(kLog, log::Info, "%s NoMoreData notification, error code %u", logTag_,
         static_cast<uint32_t>(report->error));
    queueOutput(report->error != 0 ? errorEvent(streamerror::SenderError)
                                   : StreamEvent{streamevent::EndOfStream, streamerror::NoError});
}

// Unlike onConnectionLost, this arms no reconnect timer: the link stays down until start is
// called.
void RyxBackchannelConnector::onTimeout() {
    logf(kLog, log::Info, "%s Timeout notification", logTag_);
    // Reset first: the reset clears the output queue, and the host must still
    // hear of the time-out.
    resetConnection();
    queueOutput(errorEvent(streamerror::ConnectionLost));
}

void RyxBackchannelConnector::onStartDeadline() {
    logf(kLog, log::Notice, "%s StartBackchannel not answered within %s", logTag_, kStartDeadline);
    queueConnectError(streamerror::ConnectionLost);
}

// Closes the link and then reports the reason. It arms no retry itself; after a failed connect the
// timer set by onConnectResult brings the next attempt.
void RyxBackchannelConnector::queueConnectError(streamerror::StreamError error) {
    logf(kLog, log::Info, "%s Queuing connect error: %s", logTag_, toText(error));
    resetConnection();
    queueOutput(errorEvent(error));
}

// Reached from the connection's error handler and from any send that throws. Besides reporting the
// loss it arms the retry, which goes through the whole start again, tokens included.
void RyxBackchannelConnector::onConnectionLost() {
    logf(kLog, log::Debug, "%s Connection lost", logTag_);
    keepAliveTimer_.cancel();
    resetConnection();
    queueOutput(errorEvent(streamerror::ConnectionLost));
    reconnectTimer_.start(
        kReconnectInterval, [this] { attemptReconnect(); }, true);
}

void RyxBackchannelConnector::attemptReconnect() {
    logf(kLog, log::Info, "%s Attempting reconnect", logTag_);
    start();
}

// Returns to the unconnected state without telling the host, so callers queue their event
// afterwards. reconnectTimer_ is left untouched on purpose of the callers that rely on it.
void RyxBackchannelConnector::resetConnection() {
    incomingCookie_ = 0;
    outputQueue_.clear();
    keepAliveTimer_.cancel();
    startTimer_.cancel();
    if (connection_) {
        connection_->setHandler(nullptr);
        connection_->setErrorHandler(nullptr);
        connection_->setUnblockCallback(Delegate<void()>());
        // The move leaves connection_ null, which is what sendElement, sendKeepAlive and
        // onTokenResult test.
        retiredConnections_.push_back(std::move(connection_));
        // Never destroyed inside its own callback.
        reactor_->post(postToken_, [this] { retiredConnections_.clear(); });
    }
    // Replacing the handle drops the answers to questions still open, so they cannot be counted in
    // the next round.
    tokenRequestToken_ = AsyncHandle();
    connectState_ = ConnectState::NotConnected;
    tokenAnswers_ = 0;
    for (const auto& backchannel : backchannels_) {
        backchannel->status = -1;
        backchannel->token.clear();
        backchannel->tokenExpiry = Time();
    }
    connectClient_->disconnect();
}

void RyxBackchannelConnector::sendKeepAlive() {
    if (!connection_) {
        return;
    }
    try {
        connection_->handleControlMessage(ryx::keepAliveRequest());
    } catch (const std::exception& e) {
        logf(kLog, log::Notice, "%s Keep-alive not sent: %s", logTag_, e.what());
        onConnectionLost();
        return;
    }
    // Rearmed only after a successful send. After a failure the next successful connect starts the
    // timer again.
    keepAliveTimer_.start(
        kKeepAliveInterval, [this] { sendKeepAlive(); }, false);
}

// Sends the element waiting in the sink. It runs when the sink has input, when the connection
// unblocks and when the device accepts a start, so it must cope with an empty sink and a closed
// link.
void RyxBackchannelConnector::sendElement() {
    if (!sink_->hasInput()) {
        return;
    }
    if (!streamStarted_ || !connection_) {
        // The element is not discarded; it is sent from onStartBackchannelResponse if it is still
        // in the sink then.
        sink_->setError(kSinkRefusing);
        return;
    }
    const StreamPipelineElement element = sink_->element();
    const auto* media = std::get_if<MediaStreamElement>(&element);
    if (media == nullptr) {
        // Elements other than media have no use here, but left in place they would hold up the
        // audio behind them.
        sink_->discard();
        return;
    }
    bool sent = false;
    try {
        sent = sendMediaElement(*media);
    } catch (const std::exception& e) {
        // The element stays in the sink for the next connection.
        logf(kLog, log::Notice, "%s Sample not sent: %s", logTag_, e.what());
        onConnectionLost();
        return;
    }
    // A refused sample stays in the sink, and the unblock callback set in onConnectResult tries it
    // again.
    if (sent) {
        sink_->discard();
    }
}

bool RyxBackchannelConnector::sendMediaElement(const MediaStreamElement& element) {
    if (element.metadata) {
        lastMetadata_ = element.metadata;
    }
    // The host describes its track once; a back channel opened again later (after
    // a reconnect) gets that description before its first sample all the same.
    const std::shared_ptr<const TrackMetadata> describe =
        element.metadata || lastMetadata_ == describedMetadata_ ? element.metadata : lastMetadata_;
    const bool hasMetadata = static_cast<bool>(element.metadata);
    if (describe) {
        // Recorded before sending, so a sample refused below does not cause a remembered
        // description to be repeated. If the send throws, the next accepted start resets it.
        describedMetadata_ = describe;
        const TrackMetadata& metadata = *describe;
        logf(kLog, log::Debug, "%s sending metadata trackId %d: %s/%s", logTag_, metadata.trackId,
             metadata.trackInfo.mediaType, metadata.trackInfo.codec);
        connection_->handleTrackHeader({metadata.trackId, trackHeaderFrom(metadata.trackInfo)});
        if (metadata.audioInfo) {
            const media::AudioInfo& audio = *metadata.audioInfo;
            logf(kLog, log::Debug, "%s sending audioinfo trackId %d: %dHZ %dch %dbps", logTag_,
                 metadata.trackId, audio.sampleRate, audio.channels, audio.bitsPerSample);
            connection_->handleAudioInfoHeader(
                {metadata.trackId,
                 tkx::AudioInfoHeader{audio.sampleRate, audio.channels, audio.bitsPerSample}});
        }
    }
    // An element with metadata only counts as sent and is discarded by the caller.
    if (element.sample) {
        if (!connection_->handleSample(element.sample)) {
            logf(kLog, log::Debug, "%s RyxConnection blocked, metadata sent: %s", logTag_,
                 yesNo(hasMetadata));
            return false;
        }
        ++sampleCount_;
        logf(kLog, log::Spam, "%s sent sample: %d includes metadata: %s", logTag_, sampleCount_,
             yesNo(hasMetadata));
    }
    return true;
}

void RyxBackchannelConnector::queueOutput(StreamPipelineElement element) {
    outputQueue_.pushBack(std::move(element));
    pumpOutput();
}

// Also the source's ready callback, so elements the source could not take earlier move on when it
// has room.
void RyxBackchannelConnector::pumpOutput() {
    pumpPipelineQueue(outputQueue_, *source_);
}

void RyxBackchannelConnector::setUnblockCallback(const Delegate<void()>&) {}

// Samples from the device are dropped; returning true reports them as taken, so the sender is not
// held up.
bool RyxBackchannelConnector::handleSample(MediaSamplePtr) {
    return true;
}

void RyxBackchannelConnector::handleSampleAck(const ryx::SampleAck& ack) {
    lastAcknowledged_ = ack.sampleNumber;
}

void RyxBackchannelConnector::handleAudioInfoHeader(const ryx::TrackAudioInfo&) {}
void RyxBackchannelConnector::handleVideoInfoHeader(const ryx::TrackVideoInfo&) {}
void RyxBackchannelConnector::handleTrackHeader(const ryx::TrackDescription&) {}
void RyxBackchannelConnector::handleSectionHeader(const ryx::SectionHeader&) {}

}  // namespace quorvel
