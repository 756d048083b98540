/*
 * Turns a type code and a reader into one call on the handler. The switch in dispatchObjectOfType
 * picks the record type, and dispatchObject then uses the matching Dispatch specialisation to find
 * the parse function, the handler operation and the name for the log. Parsing comes first, so the
 * handler sees a record only after its read function has reported success.
 */
#include "ryx/objects/ryx_dispatcher.h"

#include "foundation/log/logger.h"
#include "ryx/objects/ryx_object_reader.h"
#include "ryx/objects/ryx_object_types.h"

namespace quorvel::ryx {

namespace {

const Logger kLog("ryxconn");

// How each record is read, named and handed on.
template <typename Record>
struct Dispatch;

// The primary template is declared but not defined, so using dispatchObject with a record that has
// no specialisation fails to compile instead of failing at run time.
template <>
struct Dispatch<ControlMessage> {
    static constexpr const char* kName = recordname::kControlMessage;
    static constexpr auto read = readControlMessage;
    // The operation is virtual, so calling it through this member pointer still reaches the
    // override of the concrete handler.
    static constexpr auto handle = &RyxHandler::handleControlMessage;
};

template <>
struct Dispatch<SampleAck> {
    static constexpr const char* kName = recordname::kSampleAck;
    static constexpr auto read = readSampleAck;
    static constexpr auto handle = &RyxHandler::handleSampleAck;
};

template <>
struct Dispatch<SectionHeader> {
    static constexpr const char* kName = recordname::kSectionHeader;
    static constexpr auto read = readSectionHeader;
    static constexpr auto handle = &RyxHandler::handleSectionHeader;
};

template <>
struct Dispatch<TrackAudioInfo> {
    // The logged name can differ from the C++ type: a TrackAudioInfo that fails to parse is
    // reported as AudioInfoHeader.
    static constexpr const char* kName = recordname::kAudioInfoHeader;
    static constexpr auto read = readAudioInfoHeader;
    static constexpr auto handle = &RyxHandler::handleAudioInfoHeader;
};

template <>
struct Dispatch<TrackVideoInfo> {
    static constexpr const char* kName = recordname::kVideoInfoHeader;
    static constexpr auto read = readVideoInfoHeader;
    static constexpr auto handle = &RyxHandler::handleVideoInfoHeader;
};

template <>
struct Dispatch<TrackDescription> {
    static constexpr const char* kName = recordname::kTrackHeader;
    static constexpr auto read = readTrackHeader;
    static constexpr auto handle = &RyxHandler::handleTrackHeader;
};

}  // namespace

template <typename Record>
void dispatchObject(BigEndianReader& reader, RyxHandler& handler) {
    // A fresh record for each call keeps values from an earlier body out of this one, and anything
    // a failed read left in it is discarded on return.
    Record record{};
    if (!Dispatch<Record>::read(reader, record)) {
        logf(kLog, log::Notice, "Failed to deserialize message of type %s",
             Dispatch<Record>::kName);
        return;
    }
    (handler.*Dispatch<Record>::handle)(record);
}

// The header only declares the template, so other source files link against these instantiations.
// A new record type needs a line here as well as a Dispatch specialisation, and a case in the
// switch below if it is to be reached by type code.
template void dispatchObject<ControlMessage>(BigEndianReader&, RyxHandler&);
template void dispatchObject<SampleAck>(BigEndianReader&, RyxHandler&);
template void dispatchObject<SectionHeader>(BigEndianReader&, RyxHandler&);
template void dispatchObject<TrackAudioInfo>(BigEndianReader&, RyxHandler&);
template void dispatchObject<TrackVideoInfo>(BigEndianReader&, RyxHandler&);
template void dispatchObject<TrackDescription>(BigEndianReader&, RyxHandler&);

// The result says whether the type is dispatched, not whether the body was good: a malformed body
// of a listed type is logged and dropped by dispatchObject, and this still returns true.
bool dispatchObjectOfType(uint32_t type, BigEndianReader& reader, RyxHandler& handler) {
    switch (type) {
        case objecttype::kControlMessage:
            dispatchObject<ControlMessage>(reader, handler);
            return true;
        case objecttype::kSampleAck:
            dispatchObject<SampleAck>(reader, handler);
            return true;
        case objecttype::kSectionHeader:
            dispatchObject<SectionHeader>(reader, handler);
            return true;
        case objecttype::kAudioInfo:
            dispatchObject<TrackAudioInfo>(reader, handler);
            return true;
        case objecttype::kVideoInfo:
            dispatchObject<TrackVideoInfo>(reader, handler);
            return true;
        case objecttype::kTrackHeader:
            dispatchObject<TrackDescription>(reader, handler);
            return true;
        default:
            return false;
    }
}

}  // namespace quorvel::ryx
