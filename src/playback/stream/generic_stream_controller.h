#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "clients/retriever/stream_retriever.h"
#include "foundation/reactor/reactor.h"
#include "playback/buffers/simple_buffer_strategy.h"
#include "playback/buffers/track_buffer_manager.h"
#include "playback/control/render_controller.h"
#include "playback/demux/stream_demultiplexer.h"
#include "playback/stream/stream_controller.h"
#include "playback/timing/render_timing_manager.h"

namespace quorvel {

// The stream controller of one camera stream: the retriever feeds the
// demultiplexer, which gives each track a buffer manager in front of the render
// controller of the track's media type. Every start of the retriever gets a new
// session id, handed at once to the render controllers and the retriever, so
// samples of an earlier start are told apart.
//
// Reactor thread only; no locks. The observer, the status handler and a seek's
// delegate are called synchronously on the reactor thread.
class GenericStreamController final : public StreamController,
                                      public StreamDemultiplexer::Observer {
public:
    // The speed up to which a recording is played frame by frame rather than as
    // I-frames, unless the host sets another.
    static constexpr double kDefaultMaxSmoothPlaybackSpeed = 2.0;
    // The speed at which the I-frames requested are one second apart.
    static constexpr double kIFrameIntervalSpeed = 8.0;

    GenericStreamController(std::shared_ptr<Reactor> reactor,
                            std::shared_ptr<StreamRetriever> retriever, uint32_t syncId);
    ~GenericStreamController() override;
    GenericStreamController(const GenericStreamController&) = delete;
    GenericStreamController& operator=(const GenericStreamController&) = delete;

    void setMaxSmoothPlaybackSpeed(double speed) { maxSmoothPlaybackSpeed_ = speed; }
    // Registers the render controller of a media type (1 video, 2 audio) before the
    // stream starts; a second one for the same type replaces the first.
    void addRenderController(int32_t mediaType,
                             const std::shared_ptr<RenderController>& controller);

    // StreamController
    void writeDiagnostics(JsonBuilder& builder) override;
    void setObserver(StreamController::Observer* observer) override;
    void startLive() override;
    // Throws std::logic_error without a master render controller.
    void seek(const Time& time, dir::Direction direction, bool strict, SeekDone done) override;
    void stop() override;
    void setStreamName(const std::string& name) override;
    void switchLiveStream(const Uri& url) override;
    void setSessionId(uint32_t sessionId) override;
    void setRenderTimingManager(const std::shared_ptr<RenderTimingManager>& manager,
                                uint64_t streamId) override;
    void onRenderClockChanged() override;
    void setLive(bool live) override;
    bool isLive() override { return live_; }
    // True without a timing manager: there is no clock to play faster.
    bool isSmoothPlaybackSpeed() override;
    void setForceIframes(bool force) override { forceIframes_ = force; }
    Time getCurrentMediaTime() override;
    Time getNextMediaTime() override;
    mediastat::MediaStatus getMediaStatus() override { return videoStatus_; }
    streamerror::StreamError getStreamError() override { return videoError_; }
    bool isTranscoded() override;
    void setStatusChangedHandler(Delegate<void()> handler) override { statusChanged_ = handler; }
    uint64_t getSyncId() override { return syncId_; }

    // StreamDemultiplexer::Observer
    void onNewSection() override;
    void handleTrackInfo(int32_t trackId, const TrackInfo& info) override;
    void onLiveStatus(const LiveStatus& status) override;
    void onStreamEvent(const StreamEvent& event) override;

    const std::string& logTag() const { return logTag_; }

private:
    struct TrackEntry {
        // The device's id of the track; 0 until its description arrives.
        int32_t trackId = 0;
        std::shared_ptr<TrackBufferManager> bufferManager;
        std::shared_ptr<RenderController> renderController;
    };
    // The seek in progress, dropped as a whole when it ends or is abandoned.
    struct PendingSeek {
        Time time;
        dir::Direction direction = dir::Forwards;
        bool strict = false;
        SeekDone done;
    };

    RenderController* master() const;
    std::shared_ptr<RenderClock> clock() const;
    Duration iFrameInterval() const;
    bool needsIntervalPlayback();
    void onMediaStatus();
    void finishSeek(const Time& reached, mediastat::MediaStatus status);
    void notifyStatus();
    void clearBuffers();
    void restart(const Time& time, dir::Direction direction, dir::Direction iFrameDirection,
                 bool iFramesOnly);

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<StreamRetriever> retriever_;
    uint64_t syncId_;
    uint64_t streamId_ = 0;
    StreamController::Observer* observer_ = nullptr;
    std::shared_ptr<StreamDemultiplexer> demultiplexer_;
    std::map<int32_t, TrackEntry> tracks_;
    std::shared_ptr<SimpleBufferStrategy> strategy_;
    std::shared_ptr<RenderTimingManager> timingManager_;
    double maxSmoothPlaybackSpeed_ = kDefaultMaxSmoothPlaybackSpeed;
    dir::Direction currentDir_ = dir::Forwards;
    Duration interval_;
    bool live_ = false;
    uint32_t sessionId_ = 0;
    bool forceIframes_ = false;
    // Set from seek until the seek ends or is abandoned.
    std::optional<PendingSeek> seek_;
    // Set by stop until the next startLive or seek: what the retriever and the
    // render controllers still report belongs to the stopped operation.
    bool stopped_ = false;
    mediastat::MediaStatus videoStatus_ = mediastat::Idle;
    streamerror::StreamError videoError_ = streamerror::NoError;
    Delegate<void()> statusChanged_;
    std::string logTag_;
};

}  // namespace quorvel
