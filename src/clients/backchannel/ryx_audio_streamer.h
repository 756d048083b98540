#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "clients/backchannel/backchannel_request.h"
#include "clients/backchannel/bounded_audio_queue.h"
#include "clients/backchannel/ryx_backchannel_connector.h"
#include "clients/pipeline/stream_pipeline_element.h"
#include "clients/pipeline/track_transformer.h"
#include "foundation/base/async_handle.h"
#include "foundation/reactor/reactor.h"
#include "ryx/connect/ryx_connect_client.h"

namespace quorvel {

// The audio back channel as the host sees it: the operator's audio goes in
// through send, passes the track transformer, waits in a bounded queue and leaves
// through the backchannel connector (which it owns) to the cameras. The
// connector's failures come back as errors to the error callback.
//
// send runs on a host thread that holds the reactor lock; it only queues and
// posts, so it never waits on the network. Everything else runs on the reactor
// thread. While the back channel is down the queue holds at most maxQueuedAudio
// of audio; beyond that the oldest audio is dropped, with a log line.
class RyxAudioStreamer {
public:
    static const Duration kDefaultMaxQueuedAudio;

    // Does not connect.
    RyxAudioStreamer(std::shared_ptr<Reactor> reactor,
                     std::shared_ptr<RyxConnectClient> connectClient,
                     std::shared_ptr<TrackTransformer> transformer,
                     const std::vector<BackchannelRequest>& requests);
    ~RyxAudioStreamer();
    RyxAudioStreamer(const RyxAudioStreamer&) = delete;
    RyxAudioStreamer& operator=(const RyxAudioStreamer&) = delete;

    // Starts the back channel, or starts it again after an error.
    void start();
    // An element with neither metadata nor sample flushes the transformer. Throws
    // std::runtime_error when the transformer reports a changed description it
    // cannot give; what was queued before stays queued.
    void send(const MediaStreamElement& element);
    // Runs as a posted task with the error of each connector failure.
    void setErrorCallback(std::function<void(streamerror::StreamError)> callback);
    void setStartedCallback(std::function<void()> callback);
    void setMaxQueuedAudio(const Duration& span);

    // Elements waiting for the connector, and how many were dropped so far.
    size_t queuedCount() const;
    uint64_t droppedCount() const;
    RyxBackchannelConnector& connector() { return *connector_; }

private:
    MediaStreamElement transform(const MediaStreamElement* input);
    void enqueue(MediaStreamElement element);
    void pumpQueue();
    void handleReturnedElement();

    AsyncHandle token_;
    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<RyxConnectClient> connectClient_;
    std::shared_ptr<TrackTransformer> transformer_;
    std::shared_ptr<RyxBackchannelConnector> connector_;
    mutable std::mutex queueMutex_;
    BoundedAudioQueue queue_;
    uint64_t dropped_ = 0;
    std::shared_ptr<StreamPipelineSource> source_;
    std::shared_ptr<StreamPipelineSink> sink_;
    std::function<void(streamerror::StreamError)> errorCallback_;
};

}  // namespace quorvel
