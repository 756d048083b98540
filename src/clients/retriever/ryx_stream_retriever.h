#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/control/stream_cookies.h"
#include "clients/control/stream_token_requester.h"
#include "clients/pipeline/pipeline_element_queue.h"
#include "clients/pipeline/stream_pipeline_element.h"
#include "clients/pipeline/track_metadata.h"
#include "clients/retriever/gop_cache.h"
#include "clients/retriever/stream_retriever.h"
#include "clients/retriever/track_table.h"
#include "foundation/base/async_handle.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/reactor/reactor.h"
#include "foundation/reactor/reactor_timer.h"
#include "ryx/connect/ryx_connect_client.h"
#include "ryx/connection/ryx_connection.h"

namespace quorvel {

// The intervals and bounds of a retriever. The defaults are the engine's; tests
// shorten the intervals, since the reactor's timers run on the real clock.
struct RetrieverSettings {
    Duration keepAliveInterval = Duration::seconds(10);
    Duration reconnectInterval = Duration::seconds(2);
    // A token is renewed this long before its validity ends.
    Duration tokenRenewalMargin = Duration::seconds(10);
    // A device that neither answers a start request nor begins its stream within
    // this is given up as lost, and the retriever reconnects.
    Duration startResponseTimeout = Duration::seconds(10);
    // A keep-alive the device has not answered within this counts as a lost
    // connection: a link can stay up while the device on it no longer listens.
    Duration keepAliveAnswerTimeout = Duration::seconds(10);
    // A live stream that has delivered no sample for this long, while nothing on
    // our side held it back, is restarted over a new connection: a device that gave
    // up waiting for acknowledgements sends nothing more on its own.
    Duration liveSilenceTimeout = Duration::seconds(5);
    Duration recordedGapThreshold = Duration::seconds(5);
    Duration iframeGapMinimum = Duration::seconds(60);
    Duration gopCacheSpan = GopCache::kDefaultSpan;
    uint64_t gopCacheMaxBytes = GopCache::kDefaultMaxBytes;
};

// The stream retriever over the streaming protocol. It connects through its
// connect client, asks its token requester for a stream token, sends the start
// request of the stream it was last told to play, and turns what the device sends
// into pipeline elements in front of its source, acknowledging each sample once the
// pipeline has taken it. A lost connection is reported into the pipeline and
// retried every reconnect interval, resuming the stream that was playing. A
// device that stops talking while its connection stays up is noticed too: a
// keep-alive it does not answer counts as a lost connection, and a live stream
// that delivers nothing (while the pipeline holds nothing back and the device has
// not reported the camera not live) is restarted over a new connection. A start
// the connection cannot carry fails the stream with an error event.
//
// Reactor thread only. Make it with make_shared: every entry point from outside
// (the connection's handler calls, the connect and token answers, timers, posted
// work, the source's ready callback) holds the retriever for its own duration, so
// a consumer may release the last pointer to it from inside a callback. The
// destructor detaches it from its connection and abandons a connect attempt under
// way, so no callback reaches it afterwards.
class RyxStreamRetriever final : public StreamRetriever,
                                 public RyxHandler,
                                 public std::enable_shared_from_this<RyxStreamRetriever> {
public:
    // Samples waiting for the pipeline; the device is told the same ("maxinflight").
    static constexpr uint64_t kMaxInFlight = 32;

    enum class ConnectState { NotConnected = 0, Connecting = 1, Connected = 2 };
    static const char* nameOf(ConnectState state);

    // What the retriever was last told to play; a reconnect resumes it.
    struct StreamRequest {
        enum class Kind { Live, Recorded, Strict, IFrames };
        Kind kind = Kind::Live;
        Time time;
        dir::Direction direction = dir::Forwards;
        Duration interval;
    };

    // Does not connect.
    RyxStreamRetriever(std::shared_ptr<Reactor> reactor,
                       std::shared_ptr<RyxConnectClient> connectClient, std::string cameraId,
                       std::string streamName, const Uri& rtspUrl,
                       RetrieverSettings settings = RetrieverSettings());
    ~RyxStreamRetriever() override;
    RyxStreamRetriever(const RyxStreamRetriever&) = delete;
    RyxStreamRetriever& operator=(const RyxStreamRetriever&) = delete;

    // Without a requester no token is sent.
    void setTokenRequester(std::shared_ptr<StreamTokenRequester> requester);
    void setRecordedGapThreshold(const Duration& threshold);
    void setIFrameGapMinimum(const Duration& minimum);

    // StreamRetriever
    void writeDiagnostics(JsonBuilder& builder) override;
    std::weak_ptr<StreamPipelineSource> source() override { return source_; }
    void setTimingReporter(int32_t trackId,
                           const std::shared_ptr<RenderTimingReporter>& reporter) override;
    void startLive() override;
    void start(const Time& time, dir::Direction direction) override;
    void startStrict(const Time& time, dir::Direction direction) override;
    void startIFrames(const Time& time, dir::Direction direction,
                      const Duration& interval) override;
    void setStreamName(const std::string& name) override;
    void setStreamUrl(const Uri& url) override;
    void setSessionId(uint32_t sessionId) override { sessionId_ = sessionId; }
    void setMaxResolution(const Resolution& resolution) override { maxResolution_ = resolution; }
    bool isTranscoded() override { return transcoded_; }
    void setLogTag(const std::string& prefix) override;

    // RyxHandler: what the connection delivers. None of them throws.
    void setUnblockCallback(const Delegate<void()>& callback) override;
    bool handleSample(MediaSamplePtr sample) override;
    void handleSampleAck(const ryx::SampleAck&) override {}
    void handleAudioInfoHeader(const ryx::TrackAudioInfo& info) override;
    void handleVideoInfoHeader(const ryx::TrackVideoInfo& info) override;
    void handleTrackHeader(const ryx::TrackDescription& track) override;
    void handleSectionHeader(const ryx::SectionHeader& section) override;
    void handleControlMessage(const ryx::ControlMessage& message) override;

    ConnectState connectState() const { return connectState_; }
    const std::optional<StreamRequest>& pendingRequest() const { return pending_; }
    const GopCache& gopCache() const { return gopCache_; }

private:
    std::shared_ptr<RyxStreamRetriever> holdSelf();

    // Connection and token.
    // A resumed stream keeps the queue: since the reset of the lost connection it
    // holds only the events the stream controller has yet to hear.
    enum class QueueOnStart { Clear, Keep };
    void beginStream(const StreamRequest& request, QueueOnStart queue = QueueOnStart::Clear);
    void clearStream(QueueOnStart queue);
    void connect();
    void handleConnectResult(const std::shared_ptr<RyxConnection>& connection);
    void requestToken();
    bool tokenUsable();
    void handleTokenResult(bool success, const std::string& token, const Duration& validity);
    void runPendingCommand(streamerror::StreamError error);
    void sendStartRequest(const StreamRequest& request);
    void queueConnectError(streamerror::StreamError error);
    void changeStream();
    void sendKeepAlive();
    void handleConnectionLost();
    void disconnect();
    void reconnect();
    void handleStartResponseTimeout();
    void handleKeepAliveUnanswered();
    // Watches a live stream for samples; re-armed by each one.
    void watchLiveSilence();
    void handleLiveSilence();
    enum class SendResult { Sent, NoConnection, Refused };
    // False when there is no live connection or the send failed.
    bool sendControl(const ryx::ControlMessage& message);
    // Refused: the connection is up but could not take the message.
    SendResult trySendControl(const ryx::ControlMessage& message);

    // Received control messages.
    void handleStartStreamResponse(const ryx::ControlMessage& message);
    void handleLiveStatus(const ryx::ControlMessage& message);
    void handleNoMoreData(const ryx::ControlMessage& message);
    // The end of a stream keeps the queue: what it holds came before the end.
    void resetStreamState(QueueOnStart queue = QueueOnStart::Clear);

    // Samples and the pipeline.
    bool takeSample(MediaSamplePtr sample);
    void reportTiming(const MediaSample& sample);
    void logReceiveTiming(const MediaSample& sample);
    void queueElement(StreamPipelineElement element);
    void flushQueue();
    void acknowledge(const MediaStreamElement& element);
    void unblockConnection();
    void postUnblock();
    bool startFromCache(const Time& time, dir::Direction direction);
    void replayFromCache();
    // False when there is no live connection or the send failed.
    bool sendAck(uint64_t sequenceNumber);
    // The description a track's next element carries, when it has not gone out yet.
    std::shared_ptr<const TrackMetadata> takeUnsentDescription(int32_t trackId);
    void setDescription(int32_t trackId, std::shared_ptr<const TrackMetadata> description);

    const std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<RyxConnectClient> connectClient_;
    const RetrieverSettings settings_;
    const std::string cameraId_;
    std::string streamName_;
    std::string rtspUrl_;
    TrackTable<std::weak_ptr<RenderTimingReporter>> timingReporters_;
    std::shared_ptr<StreamTokenRequester> tokenRequester_;
    std::shared_ptr<RyxConnection> connection_;
    std::optional<StreamRequest> pending_;
    ConnectState connectState_ = ConnectState::NotConnected;
    std::string token_;
    Time tokenExpiryTime_;
    std::shared_ptr<StreamPipelineSource> source_;
    PipelineElementQueue queue_;
    uint32_t cmdSequence_ = 0;
    ryx::StreamCookies cookies_;
    uint64_t sampleCount_ = 0;
    uint64_t lastAcknowledged_ = 0;
    TrackTable<std::shared_ptr<const TrackMetadata>> tracks_;
    TrackTable<bool> trackInfoSent_;
    Delegate<void()> unblockCallback_;
    bool blockedSender_ = false;
    // An unblock is posted and has not run yet: one is enough.
    bool unblockPosted_ = false;
    GopCache gopCache_;
    // The headers of replayed samples (their payloads are the cached ones').
    SamplePool replayHeaders_{nullptr};
    // The sequence number the posted replay of a start served from the cache begins
    // at; empty once it has run or a later start has taken over.
    std::optional<uint64_t> replayFrom_;
    AsyncHandle postToken_;
    AsyncHandle connectToken_;
    uint32_t sessionId_ = 0;
    int32_t videoTrackId_ = 0;
    dir::Direction curDirection_ = dir::Forwards;
    Time lastVideoTimestamp_;
    Duration gapThreshold_;
    Duration recordedGapThreshold_;
    Duration iframeGapMinimum_;
    ReactorTimer keepAliveTimer_;
    ReactorTimer reconnectTimer_;
    ReactorTimer startResponseTimer_;
    ReactorTimer keepAliveAnswerTimer_;
    ReactorTimer liveSilenceTimer_;
    bool live_ = false;
    bool transcoded_ = false;
    bool streamStarted_ = false;
    // The device reported the live camera as not live since the stream's start.
    bool silenceExpected_ = false;
    std::vector<std::shared_ptr<RyxConnection>> retiredConnections_;
    Resolution maxResolution_;
    Duration timingOffset_;
    std::string logTag_;
};

}  // namespace quorvel
