#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "decode/pool/decode_handler.h"
#include "decode/pool/decoder.h"
#include "foundation/base/async_handle.h"
#include "foundation/reactor/reactor.h"
#include "playback/control/decoder_factory.h"
#include "playback/control/pending_samples.h"
#include "playback/control/track_media_status.h"
#include "playback/control/render_controller.h"
#include "playback/control/render_state_id.h"
#include "playback/render/render_handler.h"
#include "playback/render/render_state.h"
#include "playback/render/renderer.h"

namespace quorvel {

// The render controller of one track. It takes one element at a time from its
// sink, queues samples into its decoder while the decoder takes them, offers
// each decoded frame to its render state, and holds gaps, end of stream and
// errors back until the frames of every sample queued before them are handled.
// A refusal anywhere leaves the item where it is: a sample in the sink, a frame in
// the decoder; the refusing side's unblock makes the controller try again.
//
// Reactor thread only; decoder and renderer report through tasks posted to it.
// Work it posts is dropped once it is destroyed.
class GenericRenderController final : public RenderController,
                                      public DecodeHandler,
                                      public RenderHandler {
public:
    // The longest a sample that waits for the clock waits before it is looked at
    // again; a due time further ahead is re-evaluated after this, so a far-away or
    // overflowing due time never reaches a timer.
    static constexpr Duration kMaxClockWait = Duration::seconds(1);

    // `renderer` may be empty: samples are then consumed by the clock, never decoded.
    GenericRenderController(std::shared_ptr<Reactor> reactor, std::shared_ptr<Renderer> renderer,
                            std::shared_ptr<DecoderFactory> decoderFactory);
    ~GenericRenderController() override;
    GenericRenderController(const GenericRenderController&) = delete;
    GenericRenderController& operator=(const GenericRenderController&) = delete;

    // "state", "enabled", "sink", "videoInfo", "audioInfo", "live", "sessionId",
    // "mediaStatus", "nextMediaTime", "logIndex", "logTag" and "renderer".
    void writeDiagnostics(JsonBuilder& builder) override;
    std::weak_ptr<StreamPipelineSink> getInputSink() override { return sink_; }
    void setRenderClock(const std::shared_ptr<RenderClock>& clock) override;
    void setTimingReporter(const std::shared_ptr<RenderTimingReporter>& reporter) override;
    void setFrameTransformer(const std::shared_ptr<FrameTransformer>& transformer) override;
    mediastat::MediaStatus getMediaStatus() override { return status_.status(); }
    streamerror::StreamError getStreamError() override { return status_.error(); }
    Time getCurrentTime() override;
    Time getNextMediaTime() override { return status_.nextTime(); }
    void setMediaStatusHandler(Delegate<void()> handler) override { status_.setHandler(handler); }
    const media::AudioInfo& getAudioInfo() override { return audioInfo_; }
    const media::VideoInfo& getVideoInfo() override { return videoInfo_; }
    mtype::CodecType getCodecType() override;
    const StreamStats& getStreamStats() override { return stats_; }
    bool isLive() override { return live_; }
    void step(const Time& target, dir::Direction stepDirection, dir::Direction streamDirection,
              bool strict, renderstate::StepDone done) override;
    void setEnabled(bool enabled) override;
    void clear() override;
    void reset() override;
    void setSessionId(uint32_t sessionId) override;
    void onRenderClockChanged() override;
    void setLogTag(const std::string& tag) override;

    // DecodeHandler
    void onFrameDecoded() override;
    void unblockDecode() override;
    void onDecodeError() override;

    // RenderHandler
    void unblockRender() override;
    void onFrameRendered(const Time& renderedAt, const Time& frameTime,
                         uint32_t sessionId) override;
    void onMediaStatus(mediastat::MediaStatus status, const Time& nextTime) override;

    renderstate::RenderStateId stateId() const { return stateId_; }
    const std::string& logTag() const { return logTag_; }

private:
    class ElementVisitor;

    void handleSinkElement();
    void updateDecoder(const TrackInfo& info);
    bool handleSample(const MediaSamplePtr& sample);
    bool consumeByClock(const MediaSamplePtr& sample);
    void handleGap(const StreamGapInfo& gap);
    void handleNoMoreData();
    void handleError(streamerror::StreamError error);
    void handleLiveStatus(const LiveStatus& status);

    bool renderDecodedFrame();
    void renderWaitingFrames();
    void reportDecoded(const MediaFramePtr& frame);
    void reportNoPictures();
    void showDecodeFailure();
    void processPendingMarkers();
    void actOnMarker(const StreamMarker& marker);
    void finishStepIfComplete();

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<Renderer> renderer_;
    std::shared_ptr<DecoderFactory> decoderFactory_;
    std::shared_ptr<FrameTransformer> frameTransformer_;
    renderstate::RenderStateId stateId_ = renderstate::Idle;
    std::shared_ptr<RenderState> state_;
    PendingSamples pending_;
    std::shared_ptr<StreamPipelineSink> sink_;
    std::shared_ptr<Decoder> decoder_;
    std::shared_ptr<RenderClock> clock_;
    std::weak_ptr<RenderTimingReporter> reporter_;
    mtype::MediaType mediaType_ = mtype::Unknown;
    media::AudioInfo audioInfo_;
    media::VideoInfo videoInfo_;
    StreamStats stats_;
    bool live_ = true;
    uint32_t sessionId_ = 0;
    TrackMediaStatus status_;
    bool frameDecodedReported_ = false;
    // A decode failure has gone to the state since the last picture came out.
    bool decodeFailureShown_ = false;
    uint32_t logIndex_;
    std::string logTag_;
    bool enabled_ = true;
    AsyncHandle token_;
};

}  // namespace quorvel
