#pragma once

#include <cstdint>

#include "ryx/objects/big_endian_reader.h"
#include "ryx/objects/ryx_handler.h"
#include "ryx/objects/ryx_records.h"

namespace quorvel::ryx {

// Parses one received body of the type that carries `Record` (ControlMessage,
// SampleAck, SectionHeader, TrackAudioInfo, TrackVideoInfo or TrackDescription)
// from a reader positioned right after the object's header, and passes it to its
// operation of `handler` once. A body that does not parse is dropped with a NOTICE
// "Failed to deserialize message of type %s" on "ryxconn" and the handler is not
// called; nothing is thrown. The record lives only for the call. Reactor thread.
template <typename Record>
void dispatchObject(BigEndianReader& reader, RyxHandler& handler);

// dispatchObject for the record that `type` carries. False, with nothing read and
// the handler not called, for a type that is not dispatched: "smpl" (the
// connections finish samples themselves), "noop" and every unknown type.
bool dispatchObjectOfType(uint32_t type, BigEndianReader& reader, RyxHandler& handler);

}  // namespace quorvel::ryx
