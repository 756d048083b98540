#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "clients/pipeline/render_timing_reporter.h"
#include "foundation/base/media_types.h"

namespace quorvel {

// Steers one render clock from the reports of the tracks that play on it. Reactor
// thread only.
class RenderTimingStrategy {
public:
    virtual ~RenderTimingStrategy() = default;
    // The same reporter again for the same stream and media type.
    virtual std::shared_ptr<RenderTimingReporter> getTrackReporter(uint64_t streamId,
                                                                   mtype::MediaType key,
                                                                   const std::string& name) = 0;
    // Forgets the stream's reporters; reporters still held elsewhere keep reporting.
    virtual void removeTrackReporters(uint64_t streamId) = 0;
};

}  // namespace quorvel
