#pragma once

#include <cstdint>
#include <memory>

#include "foundation/buffers/buffer_chain_ptr.h"
#include "foundation/buffers/media_sample.h"
#include "ryx/objects/ryx_records.h"

namespace quorvel::ryx {

// Bytes an outgoing object may take when it does not fit one partition. Far above
// any real control message or track header, well below what a 32-bit length or a
// flood of parameters could ask for.
constexpr uint64_t kMaxSerializedObjectBytes = 64 * 1024;

// Each returns a chain holding exactly the object's bytes, which belongs to the
// caller. An object is written straight into one partition of `allocator`; one
// that does not fit (a control message with a long stream token) goes out whole
// over several partitions instead. Throws std::runtime_error "Failed to allocate
// buffers for outgoing message" when the allocator gives nothing (logged as a
// WARNING on "ryxconn"), and "Failed to serialize message" when the object cannot
// be written at all (a string or blob too long for its 16-bit length, more than
// kMaxSerializedObjectBytes), also logged: nothing is ever returned short or empty.
// Reactor thread.
BufferChainPtr serializeObject(const ControlMessage& message,
                               const std::shared_ptr<BufferChainAllocator>& allocator);
BufferChainPtr serializeObject(const SampleAck& ack,
                               const std::shared_ptr<BufferChainAllocator>& allocator);
BufferChainPtr serializeObject(const SectionHeader& section,
                               const std::shared_ptr<BufferChainAllocator>& allocator);
BufferChainPtr serializeObject(const TrackAudioInfo& info,
                               const std::shared_ptr<BufferChainAllocator>& allocator);
BufferChainPtr serializeObject(const TrackVideoInfo& info,
                               const std::shared_ptr<BufferChainAllocator>& allocator);
BufferChainPtr serializeObject(const TrackDescription& track,
                               const std::shared_ptr<BufferChainAllocator>& allocator);
// The 36-byte header of a sample with a payload of `payloadLength` bytes, which
// the caller sends right behind it. Throws like serializeObject, in particular
// when the payload is too long for the object's 32-bit length.
BufferChainPtr serializeSampleHeader(const SampleInfo& info, uint64_t payloadLength,
                                     const std::shared_ptr<BufferChainAllocator>& allocator);

}  // namespace quorvel::ryx
