#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clients/backchannel/backchannel_request.h"
#include "clients/pipeline/pipeline_element_queue.h"
#include "clients/pipeline/stream_pipeline_element.h"
#include "foundation/base/async_handle.h"
#include "foundation/base/time_provider.h"
#include "foundation/reactor/reactor.h"
#include "foundation/reactor/reactor_timer.h"
#include "ryx/connect/ryx_connect_client.h"
#include "ryx/connection/ryx_connection.h"

namespace quorvel {

// Carries the operator's audio to one or more cameras of a device: opens a
// connection through the connect client, asks the host for each camera's stream
// token, opens every back channel with one StartBackchannel request and then sends
// the track description, audio information and samples of each element its sink
// receives. Failures and the device's notifications leave through its source as
// pipeline elements (errors as StreamEvents). Keep-alive every kKeepAliveInterval;
// after a failed connect or a lost connection it reconnects every
// kReconnectInterval. After a Timeout, a refusal or a connection that cannot carry
// samples it stays down until start is called again.
//
// Reactor thread only (host threads call under the reactor lock). Destroying it
// detaches it from its connection; no callback of it runs afterwards.
class RyxBackchannelConnector final : public RyxHandler {
public:
    static const Duration kKeepAliveInterval;
    static const Duration kReconnectInterval;
    // A token is asked for again this long before the host said it runs out.
    static const Duration kTokenRenewalMargin;
    // From the connection to the device's StartBackchannel response, token
    // questions included; beyond it the start fails as a lost connection.
    static const Duration kStartDeadline;

    enum class ConnectState { NotConnected, Connecting, Connected };

    // Does not connect.
    RyxBackchannelConnector(std::shared_ptr<Reactor> reactor,
                            std::shared_ptr<RyxConnectClient> connectClient,
                            const std::vector<BackchannelRequest>& requests);
    ~RyxBackchannelConnector() override;
    RyxBackchannelConnector(const RyxBackchannelConnector&) = delete;
    RyxBackchannelConnector& operator=(const RyxBackchannelConnector&) = delete;

    std::weak_ptr<StreamPipelineSink> sinkHandle() const { return sink_; }
    std::weak_ptr<StreamPipelineSource> sourceHandle() const { return source_; }

    // Starts the back channels, or starts them again after any failure.
    void start();
    // Called each time the device has accepted the back channels.
    void setStartedCallback(std::function<void()> callback);

    ConnectState connectState() const { return connectState_; }
    // The control status the device gave each camera, in request order; -1 while
    // not known.
    std::vector<int32_t> cameraStatuses() const;
    const std::string& logTag() const { return logTag_; }
    uint64_t sampleCount() const { return sampleCount_; }
    uint64_t lastAcknowledged() const { return lastAcknowledged_; }
    bool isLive() const { return live_; }

    // RyxHandler: what the device sends.
    void setUnblockCallback(const Delegate<void()>& callback) override;
    bool handleSample(MediaSamplePtr sample) override;
    void handleSampleAck(const ryx::SampleAck& ack) override;
    void handleAudioInfoHeader(const ryx::TrackAudioInfo& info) override;
    void handleVideoInfoHeader(const ryx::TrackVideoInfo& info) override;
    void handleTrackHeader(const ryx::TrackDescription& track) override;
    void handleSectionHeader(const ryx::SectionHeader& section) override;
    void handleControlMessage(const ryx::ControlMessage& message) override;

private:
    // One camera's back channel.
    struct Backchannel {
        RyxBackchannelConnector* owner = nullptr;
        uint64_t index = 0;
        std::shared_ptr<TimeProvider> timeProvider;
        std::string cameraId;
        std::shared_ptr<StreamTokenRequester> tokenRequester;
        std::string token;
        Time tokenExpiry;
        int32_t status = -1;

        void onTokenResult(bool success, const std::string& token, const Duration& validity);
    };

    void initiateConnection();
    void onConnectResult(const std::shared_ptr<RyxConnection>& connection);
    void requestTokens();
    void requestToken(Backchannel& backchannel);
    void onTokenResult(Backchannel& backchannel, bool success, const std::string& token,
                       const Duration& validity);
    void recordTokenResult(Backchannel& backchannel, streamerror::StreamError error);
    void startBackchannels(streamerror::StreamError error);
    void dispatchControlMessage(const ryx::ControlMessage& message);
    void onStartBackchannelResponse(const ryx::ControlMessage& message);
    void onLiveStatus(const ryx::ControlMessage& message);
    void onNoMoreData(const ryx::ControlMessage& message);
    void onTimeout();
    void onStartDeadline();
    void queueConnectError(streamerror::StreamError error);
    void onConnectionLost();
    void attemptReconnect();
    void resetConnection();
    void sendKeepAlive();
    void sendElement();
    // Sends one element's metadata and sample; false when the connection refused
    // the sample for now.
    bool sendMediaElement(const MediaStreamElement& element);
    void queueOutput(StreamPipelineElement element);
    void pumpOutput();

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<RyxConnectClient> connectClient_;
    std::shared_ptr<RyxConnection> connection_;
    std::function<void(streamerror::StreamError)> pendingStart_;
    ConnectState connectState_ = ConnectState::NotConnected;
    std::shared_ptr<StreamPipelineSource> source_;
    std::shared_ptr<StreamPipelineSink> sink_;
    PipelineElementQueue outputQueue_;
    std::vector<std::shared_ptr<Backchannel>> backchannels_;
    uint64_t tokenAnswers_ = 0;
    std::function<void()> startedCallback_;
    uint32_t cmdSequence_ = 0;
    uint32_t requestCookie_ = 0;
    uint32_t incomingCookie_ = 0;
    uint64_t sampleCount_ = 0;
    uint64_t lastAcknowledged_ = 0;
    AsyncHandle postToken_;
    AsyncHandle tokenRequestToken_;
    ReactorTimer keepAliveTimer_;
    ReactorTimer reconnectTimer_;
    ReactorTimer startTimer_;
    bool live_ = false;
    bool streamStarted_ = false;
    std::vector<std::shared_ptr<RyxConnection>> retiredConnections_;
    // The host's latest track description, and the one the open back channel
    // was given (empty until it was).
    std::shared_ptr<const TrackMetadata> lastMetadata_;
    std::shared_ptr<const TrackMetadata> describedMetadata_;
    std::string logTag_;
};

const char* toText(RyxBackchannelConnector::ConnectState state);

}  // namespace quorvel
