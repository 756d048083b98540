#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "clients/pipeline/render_timing_reporter.h"
#include "clients/pipeline/stream_pipeline_element.h"
#include "foundation/base/media_types.h"
#include "foundation/base/time.h"
#include "foundation/diag/diagnostics_provider.h"
#include "http/message/uri.h"

namespace quorvel {

// The largest picture a device is asked to send; 0 leaves a dimension unlimited.
struct Resolution {
    int32_t width = 0;
    int32_t height = 0;
};

// Fetches the stream of one camera from one device and hands it on as pipeline
// elements through its source. The stream controller drives it; every call is made
// on the reactor thread (or under the reactor lock) and returns at once.
class StreamRetriever : public DiagnosticsProvider {
public:
    virtual std::weak_ptr<StreamPipelineSource> source() = 0;
    // Where the arrival of each sample of `trackId` is reported; not kept alive.
    virtual void setTimingReporter(int32_t trackId,
                                   const std::shared_ptr<RenderTimingReporter>& reporter) = 0;
    virtual void startLive() = 0;
    // A recording from `time`, searching in `direction`.
    virtual void start(const Time& time, dir::Direction direction) = 0;
    // A recording from exactly `time`, never served from a cache.
    virtual void startStrict(const Time& time, dir::Direction direction) = 0;
    // The I-frames of a recording, `interval` apart.
    virtual void startIFrames(const Time& time, dir::Direction direction,
                              const Duration& interval) = 0;
    virtual void setStreamName(const std::string& name) = 0;
    virtual void setStreamUrl(const Uri& url) = 0;
    // Stamped on every sample from now on.
    virtual void setSessionId(uint32_t sessionId) = 0;
    // Sent with the next start request.
    virtual void setMaxResolution(const Resolution& resolution) = 0;
    virtual bool isTranscoded() = 0;
    virtual void setLogTag(const std::string& prefix) = 0;
};

}  // namespace quorvel
