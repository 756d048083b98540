#pragma once

#include "foundation/base/time.h"

namespace quorvel {

// What one track of one stream tells the timing of its playback group: the render
// controller reports whether it renders, its renderer's latency and each decode; the
// stream retriever reports each sample's arrival. Reactor thread only.
class RenderTimingReporter {
public:
    virtual ~RenderTimingReporter() = default;
    virtual void setActive(bool active) = 0;
    virtual void setMinBufferTime(const Duration& minBufferTime) = 0;
    virtual void frameReceived(const Time& renderTime, bool clean) = 0;
    virtual void frameDecoded(const Time& renderTime, bool iframe, const Duration& decodeTime) = 0;
};

}  // namespace quorvel
