// The connection side of RyxStreamRetriever: connecting, the stream token, the
// pending start, keep-alive and the watch for a device that stopped talking, loss
// of the connection and reconnecting.

#include <exception>
#include <utility>

#include "clients/control/keep_alive_request.h"
#include "clients/retriever/ryx_stream_retriever.h"
#include "foundation/base/time_provider.h"
#include "foundation/log/logger.h"

namespace quorvel {
namespace {

const Logger kLog("ryxretriever");
using Kind = RyxStreamRetriever::StreamRequest::Kind;

}  // namespace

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
    logf(kLog, log::Notice, "%s KeepAlive not answered within %s, dropping the connection", logTag_,
         settings_.keepAliveAnswerTimeout.toString());
    handleConnectionLost();
}

void RyxStreamRetriever::watchLiveSilence() {
    if (!pending_ || pending_->kind != Kind::Live || !connection_ || silenceExpected_ ||
        (!streamStarted_ && !cookies_.samplesCount())) {
        return;
    }
    liveSilenceTimer_.start(
        settings_.liveSilenceTimeout, [this] { handleLiveSilence(); }, false);
}

void RyxStreamRetriever::handleLiveSilence() {
    const auto self = holdSelf();
    if (blockedSender_ || queue_.sampleCount() > 0 || !source_->isConnected()) {
        // The pipeline holds the stream back, not the device: its acknowledgements
        // are still to come (a source without a consumer acknowledges nothing).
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

}  // namespace quorvel
