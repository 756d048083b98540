#include "clients/retriever/ryx_stream_retriever.h"

#include <exception>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "clients/control/change_stream_request.h"
#include "clients/control/control_code.h"
#include "clients/control/control_status.h"
#include "clients/control/keep_alive_request.h"
#include "clients/control/live_status_notification.h"
#include "clients/control/no_more_data_notification.h"
#include "clients/control/start_refusal.h"
#include "clients/control/start_stream_request.h"
#include "foundation/base/time_provider.h"
#include "foundation/log/logger.h"

namespace quorvel {
namespace {

const Logger kLog("ryxretriever");
using Kind = RyxStreamRetriever::StreamRequest::Kind;

uint32_t dimension(int32_t value) {
    return value > 0 ? static_cast<uint32_t>(value) : 0;
}

}  // namespace

const char* RyxStreamRetriever::nameOf(ConnectState state) {
    switch (state) {
        case ConnectState::NotConnected:
            return "NotConnected";
        case ConnectState::Connecting:
            return "Connecting";
        case ConnectState::Connected:
            return "Connected";
    }
    return "?";
}

RyxStreamRetriever::RyxStreamRetriever(std::shared_ptr<Reactor> reactor,
                                       std::shared_ptr<RyxConnectClient> connectClient,
                                       std::string cameraId, std::string streamName,
                                       const Uri& rtspUrl, RetrieverSettings settings)
    : reactor_(std::move(reactor)),
      connectClient_(std::move(connectClient)),
      settings_(settings),
      cameraId_(std::move(cameraId)),
      streamName_(std::move(streamName)),
      rtspUrl_(rtspUrl.text()),
      source_(std::make_shared<StreamPipelineSource>()),
      gopCache_(settings.gopCacheSpan, settings.gopCacheMaxBytes),
      recordedGapThreshold_(settings.recordedGapThreshold),
      iframeGapMinimum_(settings.iframeGapMinimum),
      keepAliveTimer_(reactor_),
      reconnectTimer_(reactor_),
      startResponseTimer_(reactor_),
      keepAliveAnswerTimer_(reactor_),
      liveSilenceTimer_(reactor_) {
    source_->setReadyCallback(makeDelegate<&RyxStreamRetriever::flushQueue>(this));
    setLogTag("");
}

RyxStreamRetriever::~RyxStreamRetriever() {
    // Neither the connections nor the connect client may call back once this is gone.
    for (auto& retired : retiredConnections_) {
        retired->setHandler(nullptr);
        retired->setErrorHandler({});
    }
    if (connection_) {
        connection_->setHandler(nullptr);
        connection_->setErrorHandler({});
        connectClient_->disconnect();
    }
    connectClient_->reset();
}

std::shared_ptr<RyxStreamRetriever> RyxStreamRetriever::holdSelf() {
    return weak_from_this().lock();
}

void RyxStreamRetriever::setTokenRequester(std::shared_ptr<StreamTokenRequester> requester) {
    tokenRequester_ = std::move(requester);
}

void RyxStreamRetriever::setRecordedGapThreshold(const Duration& threshold) {
    recordedGapThreshold_ = threshold;
}

void RyxStreamRetriever::setIFrameGapMinimum(const Duration& minimum) {
    iframeGapMinimum_ = minimum;
}

void RyxStreamRetriever::setLogTag(const std::string& prefix) {
    logTag_ = prefix.empty() ? log::formatText("(%s/%s)", cameraId_, streamName_)
                             : log::formatText("%s (%s/%s)", prefix, cameraId_, streamName_);
}

void RyxStreamRetriever::setTimingReporter(int32_t trackId,
                                           const std::shared_ptr<RenderTimingReporter>& reporter) {
    if (!timingReporters_.inRange(trackId)) {
        logf(kLog, log::Notice, "%s Timing reporter for track id %d out of range, ignoring",
             logTag_, trackId);
        return;
    }
    timingReporters_.getOrInsert(trackId) = reporter;
}

// ---- Starting a stream

void RyxStreamRetriever::startLive() {
    beginStream(StreamRequest{Kind::Live, Time(), dir::Forwards, Duration()});
}

void RyxStreamRetriever::start(const Time& time, dir::Direction direction) {
    if (startFromCache(time, direction)) {
        return;
    }
    beginStream(StreamRequest{Kind::Recorded, time, direction, Duration()});
}

void RyxStreamRetriever::startStrict(const Time& time, dir::Direction direction) {
    beginStream(StreamRequest{Kind::Strict, time, direction, Duration()});
}

void RyxStreamRetriever::startIFrames(const Time& time, dir::Direction direction,
                                      const Duration& interval) {
    beginStream(StreamRequest{Kind::IFrames, time, direction, interval});
}

void RyxStreamRetriever::beginStream(const StreamRequest& request, QueueOnStart queue) {
    const auto self = holdSelf();
    clearStream(queue);
    switch (request.kind) {
        case Kind::Live:
            gapThreshold_ = Duration();
            lastVideoTimestamp_ = Time();
            curDirection_ = dir::Forwards;
            break;
        case Kind::Recorded:
        case Kind::Strict:
            // A recording plays forwards whichever way its start was searched.
            gapThreshold_ = recordedGapThreshold_;
            lastVideoTimestamp_ = request.time;
            curDirection_ = dir::Forwards;
            break;
        case Kind::IFrames: {
            const Duration twice = request.interval + request.interval;
            gapThreshold_ = twice > iframeGapMinimum_ ? twice : iframeGapMinimum_;
            lastVideoTimestamp_ = request.time;
            curDirection_ = request.direction;
            break;
        }
    }
    pending_ = request;
    connect();
    requestToken();
}

void RyxStreamRetriever::clearStream(QueueOnStart queue) {
    trackInfoSent_.clear();
    if (queue == QueueOnStart::Clear) {
        queue_.clear();
    }
    gopCache_.clear();
    replayFrom_.reset();
    liveSilenceTimer_.cancel();
    cookies_.nextRequest();
    streamStarted_ = false;
}

// ---- Connection and token

void RyxStreamRetriever::connect() {
    reconnectTimer_.cancel();
    if (connectState_ != ConnectState::NotConnected) {
        return;
    }
    connection_.reset();
    connectClient_->reset();
    logf(kLog, log::Info, "%s Initiating connection to %s", logTag_, connectClient_->targetName());
    connectState_ = ConnectState::Connecting;
    try {
        connectClient_->connect(makeDelegate<&RyxStreamRetriever::handleConnectResult>(this));
    } catch (const std::exception& e) {
        logf(kLog, log::Notice, "%s Connect to %s refused: %s", logTag_,
             connectClient_->targetName(), e.what());
        handleConnectResult(nullptr);
    }
}

void RyxStreamRetriever::handleConnectResult(const std::shared_ptr<RyxConnection>& connection) {
    const auto self = holdSelf();
    if (!connection) {
        connectState_ = ConnectState::NotConnected;
        logf(kLog, log::Notice, "%s Connection to %s failed", logTag_,
             connectClient_->targetName());
        reconnectTimer_.start(
            settings_.reconnectInterval, [this] { reconnect(); }, true);
        runPendingCommand(streamerror::ConnectFailed);
        return;
    }
    connectState_ = ConnectState::Connected;
    logf(kLog, log::Info, "%s Connection to %s succeeded", logTag_, connectClient_->targetName());
    connection_ = connection;
    connection_->setHandler(this);
    connection_->setErrorHandler([this] { handleConnectionLost(); });
    requestToken();
    if (connection_) {
        keepAliveTimer_.start(
            settings_.keepAliveInterval, [this] { sendKeepAlive(); }, false);
    }
}

bool RyxStreamRetriever::tokenUsable() {
    return !token_.empty() && tokenExpiryTime_.isValid() &&
           reactor_->timeProvider()->now() < tokenExpiryTime_;
}

void RyxStreamRetriever::requestToken() {
    if (connectState_ != ConnectState::Connected) {
        return;
    }
    if (tokenRequester_ && !tokenUsable()) {
        logf(kLog, log::Debug, "%s Requesting stream token", logTag_);
        tokenRequester_->requestStreamToken(
            connectToken_.getStub(), makeDelegate<&RyxStreamRetriever::handleTokenResult>(this));
        return;
    }
    runPendingCommand(streamerror::NoError);
}

void RyxStreamRetriever::handleTokenResult(bool success, const std::string& token,
                                           const Duration& validity) {
    const auto self = holdSelf();
    if (!connection_) {
        return;
    }
    if (!success) {
        logf(kLog, log::Notice, "%s Failed to retrieve token", logTag_);
        runPendingCommand(streamerror::NotAuthorized);
        return;
    }
    logf(kLog, log::Debug, "%s Successfully retrieved token", logTag_);
    token_ = token;
    // A token without validity serves this one request; the next start asks again.
    tokenExpiryTime_ = validity == Duration() ? Time()
                                              : reactor_->timeProvider()->now() + validity -
                                                    settings_.tokenRenewalMargin;
    runPendingCommand(streamerror::NoError);
}

void RyxStreamRetriever::runPendingCommand(streamerror::StreamError error) {
    if (error != streamerror::NoError) {
        // Also without a request waiting: the stream controller must hear of it.
        queueConnectError(error);
        return;
    }
    if (pending_) {
        const StreamRequest request = *pending_;
        sendStartRequest(request);
    }
}

void RyxStreamRetriever::sendStartRequest(const StreamRequest& request) {
    const char* form = "start";
    switch (request.kind) {
        case Kind::Live:
            form = "startLive";
            logf(kLog, log::Info, "%s Starting live video from (%s)", logTag_, rtspUrl_);
            break;
        case Kind::Recorded:
        case Kind::Strict:
            logf(kLog, log::Info, "%s Starting video from time %s, dir %s", logTag_,
                 request.time.toString(), toText(request.direction));
            break;
        case Kind::IFrames:
            form = "startIFrames";
            logf(kLog, log::Info, "%s Starting I-frame video from time %s, dir %s, interval %s",
                 logTag_, request.time.toString(), toText(request.direction),
                 request.interval.toString());
            break;
    }
    ryx::StreamRequestTarget target;
    target.cameraId = cameraId_;
    target.streamName = streamName_;
    target.cookie = cookies_.requestCookie();
    target.maxWidth = dimension(maxResolution_.width);
    target.maxHeight = dimension(maxResolution_.height);
    target.authToken = token_;
    const uint32_t sequence = ++cmdSequence_;
    SendResult sent = SendResult::NoConnection;
    switch (request.kind) {
        case Kind::Live:
            sent = trySendControl(ryx::liveStartRequest(sequence, target, rtspUrl_));
            break;
        case Kind::Recorded:
        case Kind::Strict:
            sent = trySendControl(ryx::recordedStartRequest(
                sequence, target, request.time, request.direction, request.kind == Kind::Strict));
            break;
        case Kind::IFrames:
            sent = trySendControl(ryx::iFrameStartRequest(sequence, target, request.time,
                                                          request.interval, request.direction));
            break;
    }
    if (sent == SendResult::Refused) {
        // The connection cannot carry this request (too large for its transport,
        // say): no answer will ever come, so the stream fails now. A connection
        // that is merely down reports itself through its error handler.
        resetStreamState();
        queueElement(StreamEvent{streamevent::Error, streamerror::UnknownError});
        return;
    }
    if (sent == SendResult::Sent) {
        startResponseTimer_.start(
            settings_.startResponseTimeout, [this] { handleStartResponseTimeout(); }, false);
    }
    if (blockedSender_) {
        logf(kLog, log::Debug, "%s Sender blocked %s, unblocking...", logTag_, form);
        unblockConnection();
    }
}

void RyxStreamRetriever::queueConnectError(streamerror::StreamError error) {
    logf(kLog, log::Info, "%s Queuing connect error: %s", logTag_, toText(error));
    // Disconnect first: its reset empties the queue, and the event must survive it.
    // After a failed connect the queue holds only events since the last reset,
    // which stay.
    if (connection_) {
        disconnect();
    } else {
        connectToken_ = AsyncHandle();
        connectClient_->disconnect();
    }
    queueElement(StreamEvent{streamevent::Error, error});
}

bool RyxStreamRetriever::sendControl(const ryx::ControlMessage& message) {
    return trySendControl(message) == SendResult::Sent;
}

RyxStreamRetriever::SendResult RyxStreamRetriever::trySendControl(
    const ryx::ControlMessage& message) {
    if (!connection_ || !connection_->isConnected()) {
        return SendResult::NoConnection;
    }
    try {
        connection_->handleControlMessage(message);
        return SendResult::Sent;
    } catch (const std::exception& e) {
        logf(kLog, log::Notice, "%s Control message %u not sent: %s", logTag_, message.code,
             e.what());
        return SendResult::Refused;
    }
}

void RyxStreamRetriever::setStreamName(const std::string& name) {
    rtspUrl_.clear();
    streamName_ = name;
    changeStream();
}

void RyxStreamRetriever::setStreamUrl(const Uri& url) {
    rtspUrl_ = url.text();
    streamName_.clear();
    changeStream();
}

void RyxStreamRetriever::changeStream() {
    if (connection_ && streamStarted_) {
        sendControl(ryx::changeStreamRequest(++cmdSequence_, streamName_, rtspUrl_));
        return;
    }
    startLive();
}

void RyxStreamRetriever::sendKeepAlive() {
    const auto self = holdSelf();
    if (!connection_) {
        return;
    }
    // The first unanswered one is the one that counts.
    if (sendControl(ryx::keepAliveRequest()) && !keepAliveAnswerTimer_.isActive()) {
        keepAliveAnswerTimer_.start(
            settings_.keepAliveAnswerTimeout, [this] { handleKeepAliveUnanswered(); }, false);
    }
    keepAliveTimer_.start(
        settings_.keepAliveInterval, [this] { sendKeepAlive(); }, false);
}

void RyxStreamRetriever::handleConnectionLost() {
    const auto self = holdSelf();
    keepAliveTimer_.cancel();
    disconnect();
    logf(kLog, log::Debug, "%s Connection lost", logTag_);
    queueElement(StreamEvent{streamevent::Error, streamerror::ConnectionLost});
    reconnectTimer_.start(
        settings_.reconnectInterval, [this] { reconnect(); }, true);
}

void RyxStreamRetriever::handleStartResponseTimeout() {
    const auto self = holdSelf();
    logf(kLog, log::Notice, "%s StartStream not answered within %s, dropping the connection",
         logTag_, settings_.startResponseTimeout.toString());
    handleConnectionLost();
}

void RyxStreamRetriever::handleKeepAliveUnanswered() {
    const auto self = holdSelf();
    logf(kLog, log::Notice, "%s KeepAlive not answered within %s, dropping the connection",
         logTag_, settings_.keepAliveAnswerTimeout.toString());
    handleConnectionLost();
}

void RyxStreamRetriever::watchLiveSilence() {
    if (!pending_ || pending_->kind != Kind::Live || !connection_) {
        return;
    }
    liveSilenceTimer_.start(
        settings_.liveSilenceTimeout, [this] { handleLiveSilence(); }, false);
}

void RyxStreamRetriever::handleLiveSilence() {
    const auto self = holdSelf();
    if (blockedSender_ || queue_.sampleCount() > 0) {
        // The pipeline holds the stream back, not the device: its acknowledgements
        // are still to come.
        watchLiveSilence();
        return;
    }
    logf(kLog, log::Notice, "%s Live stream sent nothing for %s, restarting it", logTag_,
         settings_.liveSilenceTimeout.toString());
    keepAliveTimer_.cancel();
    disconnect();
    reconnect();
}

void RyxStreamRetriever::disconnect() {
    startResponseTimer_.cancel();
    keepAliveAnswerTimer_.cancel();
    liveSilenceTimer_.cancel();
    // The connection that gave this Delegate is given up; nothing may call it again.
    unblockCallback_ = {};
    blockedSender_ = false;
    resetStreamState();
    if (connection_) {
        connection_->setHandler(nullptr);
        connection_->setErrorHandler({});
        // Released by the clean-up below: this may run inside the connection's call.
        retiredConnections_.push_back(std::move(connection_));
    }
    connectToken_ = AsyncHandle();
    connectState_ = ConnectState::NotConnected;
    token_.clear();
    tokenExpiryTime_ = Time();
    connectClient_->disconnect();
    reactor_->post(postToken_, [this] { retiredConnections_.clear(); });
}

void RyxStreamRetriever::reconnect() {
    const auto self = holdSelf();
    logf(kLog, log::Info, "%s Attempting reconnect", logTag_);
    if (!pending_ || pending_->kind == Kind::Live) {
        beginStream(StreamRequest{Kind::Live, Time(), dir::Forwards, Duration()},
                    QueueOnStart::Keep);
        return;
    }
    // A recording or I-frame stream resumes in its own mode and direction, from
    // the last video sample that arrived.
    StreamRequest resumed = *pending_;
    resumed.time = lastVideoTimestamp_;
    beginStream(resumed, QueueOnStart::Keep);
}

// ---- Received control messages

void RyxStreamRetriever::handleControlMessage(const ryx::ControlMessage& message) {
    const auto self = holdSelf();
    logf(kLog, log::Debug, "Handling control message: %u/%u/%u/%u", message.kind, message.code,
         message.status, message.sequence);
    try {
        const auto code = static_cast<ryx::ControlCode>(message.code);
        switch (static_cast<ryx::ControlKind>(message.kind)) {
            case ryx::ControlKind::Response:
                if (code == ryx::ControlCode::KeepAlive) {
                    keepAliveAnswerTimer_.cancel();
                    break;
                }
                // The wire carries the sequence in 16 bits.
                if (code == ryx::ControlCode::StartStream &&
                    static_cast<uint16_t>(message.sequence) ==
                        static_cast<uint16_t>(cmdSequence_)) {
                    handleStartStreamResponse(message);
                }
                break;
            case ryx::ControlKind::Notification:
                if (code == ryx::ControlCode::LiveStatus) {
                    handleLiveStatus(message);
                } else if (code == ryx::ControlCode::NoMoreData) {
                    handleNoMoreData(message);
                }
                break;
            default:
                break;
        }
    } catch (const std::exception& e) {
        logf(kLog, log::Error, "%s Control message %u/%u dropped: %s", logTag_, message.kind,
             message.code, e.what());
    }
}

void RyxStreamRetriever::handleStartStreamResponse(const ryx::ControlMessage& message) {
    startResponseTimer_.cancel();
    if (message.status == static_cast<uint32_t>(ryx::ControlStatus::Ok)) {
        // The device numbers the samples of the stream from 1 again.
        sampleCount_ = 0;
        lastAcknowledged_ = 0;
        streamStarted_ = true;
        logf(kLog, log::Info, "%s StartStream succeeded", logTag_);
        watchLiveSilence();
        return;
    }
    logf(kLog, log::Notice, "%s StartStream failed with code %s", logTag_,
         ryx::controlStatusName(message.status));
    resetStreamState();
    const ryx::StartRefusal refusal = ryx::streamStartRefusal(message.status);
    queueElement(refusal.endOfStream ? StreamEvent{streamevent::EndOfStream, streamerror::NoError}
                                     : StreamEvent{streamevent::Error, refusal.error});
}

void RyxStreamRetriever::handleLiveStatus(const ryx::ControlMessage& message) {
    const auto report = ryx::readLiveStatus(message, kLog, logTag_);
    if (!report) {
        return;
    }
    live_ = report->isLive;
    logf(kLog, log::Info, "%s LiveStatus notification: Stream is now %s and liveTime is %s",
         logTag_, live_ ? "live" : "not live", report->liveTime.toString());
    queueElement(LiveStatus{live_, report->liveTime});
}

void RyxStreamRetriever::handleNoMoreData(const ryx::ControlMessage& message) {
    const auto report = ryx::readNoMoreData(message, kLog, logTag_);
    if (!report) {
        return;
    }
    logf(kLog, log::Debug,
         "Cookie status: argumentCookie: %s, incomingCookie: %s, requestCookie %d", report->cookie,
         cookies_.incomingCookie(), cookies_.requestCookie());
    // The end of the section a newer request replaces is the old stream's, which
    // the device may send before it reads that request.
    const auto wire = [](uint32_t cookie) { return static_cast<uint16_t>(cookie); };
    const bool endsReplacedSection =
        wire(report->cookie) != 0 && wire(report->cookie) != wire(cookies_.requestCookie());
    if (!cookies_.acceptsNoMoreData(report->cookie) || endsReplacedSection) {
        logf(kLog, log::Debug,
             "Cookie mismatch: argumentCookie: %s, incomingCookie: %s, requestCookie %d",
             report->cookie, cookies_.incomingCookie(), cookies_.requestCookie());
        return;
    }
    // A start served from the cache goes on with this stream: its replay comes
    // before the end, and so do the samples still waiting for the pipeline.
    replayFromCache();
    resetStreamState(QueueOnStart::Keep);
    logf(kLog, log::Info, "%s NoMoreData notification, error code %u", logTag_, report->error);
    queueElement(report->error == 0 ? StreamEvent{streamevent::EndOfStream, streamerror::NoError}
                                    : StreamEvent{streamevent::Error, streamerror::SenderError});
}

void RyxStreamRetriever::resetStreamState(QueueOnStart queue) {
    logf(kLog, log::Debug, "%s Resetting stream state", logTag_);
    cookies_.resetIncoming();
    if (queue == QueueOnStart::Clear) {
        queue_.clear();
    }
    gopCache_.clear();
    replayFrom_.reset();
    liveSilenceTimer_.cancel();
    if (blockedSender_) {
        // The connection still holds the refused sample: let it go on, so that the
        // next stream's objects are read (this one's are discarded).
        postUnblock();
    }
    blockedSender_ = false;
}

// ---- Diagnostics

void RyxStreamRetriever::writeDiagnostics(JsonBuilder& builder) {
    builder.addField("cameraId", cameraId_);
    builder.addField("streamName", streamName_);
    builder.addField("rtspUrl", rtspUrl_);
    JsonBuilder connection = builder.addNewField("connection");
    if (connection_) {
        connection.makeObject();
        connection.addField("connected", connection_->isConnected());
        std::ostringstream remote;
        remote << connection_->remoteAddress();
        connection.addField("remoteAddress", remote.str());
    }
    builder.addField("connectState", static_cast<int32_t>(connectState_));
    builder.addField("tokenExpiryTime", tokenExpiryTime_.toString());
    JsonBuilder source = builder.addNewField("source");
    source.makeObject();
    source_->writeDiagnostics(source);
    JsonBuilder queue = builder.addNewField("queue");
    queue.makeObject();
    queue_.writeDiagnostics(queue);
    builder.addField("cmdSequence", uint64_t{cmdSequence_});
    builder.addField("requestCookie", uint64_t{cookies_.requestCookie()});
    builder.addField("incomingCookie", uint64_t{cookies_.incomingCookie()});
    builder.addField("sampleCount", sampleCount_);
    builder.addField("lastAcknowledged", lastAcknowledged_);
    builder.addField("numTracks", tracks_.size());
    builder.addField("blockedSender", blockedSender_);
    builder.addField("sessionId", uint64_t{sessionId_});
    builder.addField("videoTrackId", videoTrackId_);
    builder.addField("curDirection", curDirection_);
    builder.addField("lastVideoTimestamp", lastVideoTimestamp_.toString());
    builder.addField("live", live_);
    builder.addField("transcoded", transcoded_);
    builder.addField("streamStarted", streamStarted_);
    builder.addField("maxResolution",
                     log::formatText("%dx%d", maxResolution_.width, maxResolution_.height));
    builder.addField("timingOffset", timingOffset_);
    builder.addField("logTag", logTag_);
}

}  // namespace quorvel
