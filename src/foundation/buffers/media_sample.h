#pragma once

#include <cstdint>
#include <iosfwd>
#include <utility>

#include "foundation/base/ref_counted_object.h"
#include "foundation/base/time.h"
#include "foundation/buffers/buffer_chain_ptr.h"

namespace quorvel {

// What travels with a sample. The streaming protocol carries every field but the
// local flag and the session id; the flag bits it uses are noted per field.
struct SampleInfo {
    uint32_t trackId = 0;
    Time time;
    // Carried unchanged; its meaning is the sender's.
    uint64_t secondTime = 0;
    uint32_t sampleNumber = 0;
    bool clean = false;      // bit 0: a key frame
    bool auxFlag = false;    // bit 3, carried unchanged
    bool frameEnd = true;    // bit 1: the last sample of a frame
    bool localFlag = false;  // never on the wire
    bool catchUp = false;    // bit 2
    uint32_t sessionId = 0;  // stamped by the stream retriever
};

// One unit of media and its payload, from a SamplePool and back to it when the
// last RefCountedObjectPtr goes. One thread works on info and data at a time.
class MediaSample : public RefCountedObject<MediaSample> {
public:
    SampleInfo info;
    BufferChainPtr data;

    // Takes the payload out, leaving the sample without one (see
    // BufferChainPtr::release: throws while another holder shares it).
    BufferChain releaseData() { return data.release(); }
    // Replaces the payload by `chain`.
    void setData(BufferChain chain) { data.reset(chain); }
    // Takes the payload's handle out, leaving the sample without one; other holders
    // of the chain keep theirs.
    BufferChainPtr dataChain() { return std::exchange(data, BufferChainPtr()); }
    // Takes the partitions of `chain` as the payload, or as its end when the sample
    // already has one. The payload must not be shared while it grows.
    void appendData(BufferChain chain);
};

// "[track/time (payload bytes)", then " CLEAN" and " CATCHUP" for those flags, then
// "]"; the time with microseconds.
std::ostream& operator<<(std::ostream& out, const MediaSample& sample);

using MediaSamplePtr = RefCountedObjectPtr<MediaSample>;

}  // namespace quorvel
