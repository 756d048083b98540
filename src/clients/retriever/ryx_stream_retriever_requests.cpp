// The requests RyxStreamRetriever sends and the control messages it receives:
// start requests, the device's answers and its notifications.

#include <cstdint>
#include <exception>

#include "clients/control/control_code.h"
#include "clients/control/control_status.h"
#include "clients/control/live_status_notification.h"
#include "clients/control/no_more_data_notification.h"
#include "clients/control/start_refusal.h"
#include "clients/control/start_stream_request.h"
#include "clients/retriever/ryx_stream_retriever.h"
#include "foundation/log/logger.h"

namespace quorvel {
namespace {

const Logger kLog("ryxretriever");
using Kind = RyxStreamRetriever::StreamRequest::Kind;

uint32_t dimension(int32_t value) {
    return value > 0 ? static_cast<uint32_t>(value) : 0;
}

}  // namespace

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
    // A camera the device reports as not live sends nothing, rightly: its
    // silence is no fault until the device reports it live again.
    silenceExpected_ = !live_;
    if (silenceExpected_) {
        liveSilenceTimer_.cancel();
    } else {
        watchLiveSilence();
    }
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

}  // namespace quorvel
