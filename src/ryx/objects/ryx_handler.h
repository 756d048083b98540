#pragma once

#include "foundation/base/delegate.h"
#include "foundation/buffers/media_sample.h"
#include "ryx/objects/ryx_records.h"

namespace quorvel {

// The consumer of streaming-protocol objects: one operation per object type and
// the unblock hook of the flow control. Reactor thread only; implementations take
// no locks.
//
// handleSample hands one reference to the callee, which releases it either way:
// true when the sample was taken, false when it cannot be taken now. A handler that
// refused calls the Delegate it was last given by setUnblockCallback once it can
// take samples again; the feeder then offers the same sample again. That Delegate
// points at the feeder and holds nothing alive: a handler calls it only while the
// feeder lives, and drops it when it lets go of the feeder. The records of
// the other operations live only for the call: copy what you keep.
class RyxHandler {
public:
    virtual ~RyxHandler() = default;
    virtual void setUnblockCallback(const Delegate<void()>& callback) = 0;
    virtual bool handleSample(MediaSamplePtr sample) = 0;
    virtual void handleSampleAck(const ryx::SampleAck& ack) = 0;
    virtual void handleAudioInfoHeader(const ryx::TrackAudioInfo& info) = 0;
    virtual void handleVideoInfoHeader(const ryx::TrackVideoInfo& info) = 0;
    virtual void handleTrackHeader(const ryx::TrackDescription& track) = 0;
    virtual void handleSectionHeader(const ryx::SectionHeader& section) = 0;
    virtual void handleControlMessage(const ryx::ControlMessage& message) = 0;
};

}  // namespace quorvel
