#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "clients/pipeline/stream_pipeline_element.h"
#include "decode/codecs/track_metadata.h"
#include "decode/pool/frame_transformer.h"
#include "foundation/base/delegate.h"
#include "foundation/base/media_types.h"
#include "foundation/base/time.h"
#include "foundation/diag/diagnostics_provider.h"
#include "playback/render/step_state.h"
#include "playback/render/stream_stats.h"

namespace quorvel {

class RenderClock;
class RenderTimingReporter;

// Feeds one track of one stream from its input sink through a decoder to a
// renderer, carrying gaps, end of stream and errors to the renderer in their
// place among the frames. What the stream controller and the host call. Reactor
// thread only; a host thread calls under the reactor lock.
class RenderController : public DiagnosticsProvider {
public:
    // The end the track buffer manager's output source is connected to.
    virtual std::weak_ptr<StreamPipelineSink> getInputSink() = 0;
    // May be empty.
    virtual void setRenderClock(const std::shared_ptr<RenderClock>& clock) = 0;
    // Held weakly: a reporter that has gone is skipped.
    virtual void setTimingReporter(const std::shared_ptr<RenderTimingReporter>& reporter) = 0;
    // Handed to every decoder; may be empty.
    virtual void setFrameTransformer(const std::shared_ptr<FrameTransformer>& transformer) = 0;
    virtual mediastat::MediaStatus getMediaStatus() = 0;
    // The time of the frame on screen while media is present, else 0.
    virtual Time getCurrentTime() = 0;
    // The time that came with the last media status.
    virtual Time getNextMediaTime() = 0;
    // Called whenever the media status changes; an empty delegate removes it.
    virtual void setMediaStatusHandler(Delegate<void()> handler) = 0;
    virtual const media::AudioInfo& getAudioInfo() = 0;
    virtual const media::VideoInfo& getVideoInfo() = 0;
    // 0 until the first track description made a decoder.
    virtual mtype::CodecType getCodecType() = 0;
    virtual const StreamStats& getStreamStats() = 0;
    virtual bool isLive() = 0;
    // Shows the one frame the step asks for and reports it through `done`, once.
    // Throws std::logic_error "Can't step while already stepping".
    virtual void step(const Time& target, dir::Direction stepDirection,
                      dir::Direction streamDirection, bool strict, renderstate::StepDone done) = 0;
    // Off: samples are consumed by the render clock instead of being decoded.
    virtual void setEnabled(bool enabled) = 0;
    // Drops what waits in the sink, the decoder and the renderer.
    virtual void clear() = 0;
    // As clear, and back to the idle state and status.
    virtual void reset() = 0;
    // Only samples stamped with this session are decoded from now on.
    virtual void setSessionId(uint32_t sessionId) = 0;
    // The stream controller changed the render clock.
    virtual void onRenderClockChanged() = 0;
    // Prefix of the log lines, before the controller's number.
    virtual void setLogTag(const std::string& tag) = 0;
    // Why the media status is Error; NoError while it is not.
    virtual streamerror::StreamError getStreamError() = 0;
};

}  // namespace quorvel
