/*
 * Each public start call packs its arguments into a StreamRequest and hands it to beginStream(),
 * which wipes the state of the previous stream, sets the gap limit and direction, and stores the
 * request as pending before it connects. The request goes out once a connection and, where a
 * requester is set, a token are there, so callers need not wait for either. start() tries the GOP
 * cache first and may skip all of this. Changing the stream name or URL switches a running stream
 * in place, or else begins a live one.
 */
#include "clients/retriever/ryx_stream_retriever.h"

#include <sstream>
#include <utility>

#include "clients/control/change_stream_request.h"
#include "foundation/log/logger.h"

namespace quorvel {
namespace {

const Logger kLog("ryxretriever");
using Kind = RyxStreamRetriever::StreamRequest::Kind;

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
    // Reached only by a value outside the enumerators. Without a default case, compilers can warn
    // when a new state is not handled.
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
    // Needs cameraId_ and streamName_, so it runs after the initializers.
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
    // Runs without a connection too: while an attempt is under way, connection_ is still null.
    connectClient_->reset();
}

std::shared_ptr<RyxStreamRetriever> RyxStreamRetriever::holdSelf() {
    // Gives null where shared_from_this() would throw, for example when no shared_ptr owns the
    // object.
    return weak_from_this().lock();
}

void RyxStreamRetriever::setTokenRequester(std::shared_ptr<StreamTokenRequester> requester) {
    tokenRequester_ = std::move(requester);
}

// Takes effect at the next recorded or strict start, reconnects included, because beginStream()
// copies it into gapThreshold_.
void RyxStreamRetriever::setRecordedGapThreshold(const Duration& threshold) {
    recordedGapThreshold_ = threshold;
}

void RyxStreamRetriever::setIFrameGapMinimum(const Duration& minimum) {
    iframeGapMinimum_ = minimum;
}

void RyxStreamRetriever::setLogTag(const std::string& prefix) {
    // With prefix "wall", camera "c1" and stream "main" the tag is "wall (c1/main)"; without a
    // prefix it is "(c1/main)".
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
    // The table holds weak pointers, so the caller must keep the reporter alive.
    timingReporters_.getOrInsert(trackId) = reporter;
}

// ---- Starting a stream

void RyxStreamRetriever::startLive() {
    beginStream(StreamRequest{Kind::Live, Time(), dir::Forwards, Duration()});
}

void RyxStreamRetriever::start(const Time& time, dir::Direction direction) {
    // On a cache hit pending_, the request cookie and the connection stay untouched; a posted
    // replay fills the emptied queue.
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
    // connect() can fail synchronously and queue an error event, whose consumer may release the
    // last outside pointer.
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
            // Also the position reconnect() resumes from, until a video sample moves it on.
            lastVideoTimestamp_ = request.time;
            curDirection_ = dir::Forwards;
            break;
        case Kind::IFrames: {
            const Duration twice = request.interval + request.interval;
            // Twice the interval, but at least the minimum: with the default 60 s, an interval of
            // 10 s gives 60 s and one of 45 s gives 90 s.
            gapThreshold_ = twice > iframeGapMinimum_ ? twice : iframeGapMinimum_;
            lastVideoTimestamp_ = request.time;
            curDirection_ = request.direction;
            break;
        }
    }
    // Must precede the two calls below, which can lead to runPendingCommand(), the reader of
    // pending_. If already connected, connect() just cancels the reconnect timer and
    // requestToken() proceeds. If not, requestToken() returns at once and the connect result calls
    // it again. During an attempt neither acts, so the latest request wins.
    pending_ = request;
    connect();
    requestToken();
}

void RyxStreamRetriever::clearStream(QueueOnStart queue) {
    // Makes each track's description go out again with its next element.
    trackInfoSent_.clear();
    if (queue == QueueOnStart::Clear) {
        queue_.clear();
    }
    gopCache_.clear();
    // A replay already posted finds this empty and returns without queuing anything.
    replayFrom_.reset();
    liveSilenceTimer_.cancel();
    silenceExpected_ = false;
    cookies_.nextRequest();
    streamStarted_ = false;
}

void RyxStreamRetriever::setStreamName(const std::string& name) {
    // Name and URL replace each other: setting one empties the other.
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
    // A running stream is switched by a control message alone, keeping queue, cache and cookie.
    // Before the stream has started, a full live start is made instead, even if a recording was
    // pending.
    if (connection_ && streamStarted_) {
        sendControl(ryx::changeStreamRequest(++cmdSequence_, streamName_, rtspUrl_));
        return;
    }
    startLive();
}

// ---- Diagnostics

void RyxStreamRetriever::writeDiagnostics(JsonBuilder& builder) {
    builder.addField("cameraId", cameraId_);
    builder.addField("streamName", streamName_);
    builder.addField("rtspUrl", rtspUrl_);
    JsonBuilder connection = builder.addNewField("connection");
    // Without a connection the field is still added, but gets no members.
    if (connection_) {
        connection.makeObject();
        connection.addField("connected", connection_->isConnected());
        std::ostringstream remote;
        remote << connection_->remoteAddress();
        connection.addField("remoteAddress", remote.str());
    }
    // Written as a number: 0 not connected, 1 connecting, 2 connected.
    builder.addField("connectState", static_cast<int32_t>(connectState_));
    // Only the expiry is reported, not the token's text.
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
