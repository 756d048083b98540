#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "clients/pipeline/stream_pipeline_element.h"
#include "foundation/base/delegate.h"
#include "foundation/base/media_types.h"
#include "foundation/base/time.h"
#include "foundation/diag/diagnostics_provider.h"
#include "http/message/uri.h"

namespace quorvel {

class RenderTimingManager;

// Drives one camera stream from its retriever to its render controllers: what the
// multi-stream player and the host call. Reactor thread only; a host thread calls
// under the reactor lock.
class StreamController : public DiagnosticsProvider {
public:
    // Told what concerns the stream as a whole; the multi-stream player is one.
    // Called on the reactor thread, never after setObserver(nullptr) returned.
    //
    // Nothing of an operation ended by stop() or by a change of observer reaches
    // anyone: a seek's delegate is not called once its seek was stopped or its
    // observer replaced, and from stop() until the next startLive or seek the
    // stream's own reports (live status, media status, its end or error) are
    // dropped. A seek completion therefore always answers the latest seek.
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void onLiveStatus(StreamController& controller, const LiveStatus& status) = 0;
        // The media status may have changed; read it with getMediaStatus.
        virtual void onMediaStatusChanged(StreamController& controller) = 0;
    };

    // Called once when a seek has finished, with the reached time and the status.
    using SeekDone = Delegate<void(StreamController&, const Time&, mediastat::MediaStatus)>;

    // Not owned; null clears it. Another observer than the current one ends the
    // pending seek's report: its delegate is not called.
    virtual void setObserver(Observer* observer) = 0;
    virtual void startLive() = 0;
    virtual void seek(const Time& time, dir::Direction direction, bool strict, SeekDone done) = 0;
    // Abandons the seek in progress without calling its delegate and leaves the
    // stream Idle until the next startLive or seek; nothing is notified.
    virtual void stop() = 0;
    virtual void setStreamName(const std::string& name) = 0;
    virtual void switchLiveStream(const Uri& url) = 0;
    virtual void setSessionId(uint32_t sessionId) = 0;
    // The stream id is the caller's key for this stream's timing reporters.
    virtual void setRenderTimingManager(const std::shared_ptr<RenderTimingManager>& manager,
                                        uint64_t streamId) = 0;
    virtual void onRenderClockChanged() = 0;
    virtual void setLive(bool live) = 0;
    virtual bool isLive() = 0;
    virtual bool isSmoothPlaybackSpeed() = 0;
    // Takes effect at the next seek or clock change.
    virtual void setForceIframes(bool force) = 0;
    virtual Time getCurrentMediaTime() = 0;
    virtual Time getNextMediaTime() = 0;
    virtual mediastat::MediaStatus getMediaStatus() = 0;
    virtual streamerror::StreamError getStreamError() = 0;
    virtual bool isTranscoded() = 0;
    // An empty delegate clears it.
    virtual void setStatusChangedHandler(Delegate<void()> handler) = 0;
    virtual uint64_t getSyncId() = 0;
};

}  // namespace quorvel
