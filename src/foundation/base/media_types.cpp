/*
 * Maps the media enums to the words used in logs and diagnostics through small value-to-text
 * tables. A lookup goes through find, which reports a missing entry as null; textOf turns that
 * into the decimal number, while diagnosticsName throws. The stream operators and toText share the
 * tables, so a word changes in one place for both.
 */
#include "foundation/base/media_types.h"

#include <ostream>
#include <stdexcept>

namespace quorvel {

namespace {

struct EnumText {
    int32_t value;
    const char* text;
};

// The array size is deduced from the table, so an added row needs no count to be updated.
template <size_t N>
const char* find(const EnumText (&table)[N], int32_t value) {
    for (const EnumText& entry : table) {
        if (entry.value == value) {
            return entry.text;
        }
    }
    return nullptr;
}

template <size_t N>
std::string textOf(const EnumText (&table)[N], int32_t value) {
    const char* text = find(table, value);
    return text != nullptr ? std::string(text) : std::to_string(value);
}

// Zero has no row here, so the log operator prints "0"; the diagnostics table below maps it to
// "unknown". Merging the two would change one of the outputs.
const EnumText kMediaTypes[] = {{1, "video"}, {2, "audio"}, {3, "application"}};
const EnumText kMediaTypeDiagnostics[] = {
    {0, "unknown"}, {1, "video"}, {2, "audio"}, {3, "application"}};
// LinearPcm16 (104) has no row, so it comes out as "104".
const EnumText kCodecs[] = {{1, "mjpeg"},  {2, "mpeg4"}, {3, "h264"},       {101, "g711"},
                            {102, "g726"}, {103, "aac"}, {200, "onvifmeta"}};
const EnumText kDirections[] = {{0, "forwards"}, {1, "backwards"}};
const EnumText kStatuses[] = {
    {0, "Idle"}, {1, "Starting"}, {2, "MediaPresent"}, {3, "NoMediaPresent"}, {4, "Error"}};
const EnumText kStreamErrors[] = {
    {0, "NoError"},     {1, "UnknownError"}, {2, "ConnectFailed"}, {3, "ConnectionLost"},
    {4, "SenderError"}, {5, "DecodeError"},  {6, "NotAuthorized"}, {7, "StreamLimitReached"}};

}  // namespace

std::string toText(mtype::CodecType codec) {
    return textOf(kCodecs, codec);
}
std::string toText(dir::Direction direction) {
    return textOf(kDirections, direction);
}
std::string toText(mediastat::MediaStatus status) {
    return textOf(kStatuses, status);
}
std::string toText(streamerror::StreamError error) {
    return textOf(kStreamErrors, error);
}

namespace mtype {
// These operators sit in the namespaces of their enums so that argument-dependent lookup finds
// them from any caller. Without them an unscoped enum would convert to an integer and print as a
// number.
std::ostream& operator<<(std::ostream& out, MediaType type) {
    return out << textOf(kMediaTypes, type);
}
std::ostream& operator<<(std::ostream& out, CodecType codec) {
    return out << toText(codec);
}
const char* diagnosticsName(MediaType type) {
    const char* text = find(kMediaTypeDiagnostics, type);
    if (text == nullptr) {
        throw std::runtime_error("Enum value not mapped");
    }
    return text;
}
}  // namespace mtype

namespace dir {
std::ostream& operator<<(std::ostream& out, Direction direction) {
    return out << toText(direction);
}
}  // namespace dir

namespace mediastat {
std::ostream& operator<<(std::ostream& out, MediaStatus status) {
    return out << toText(status);
}
}  // namespace mediastat

namespace streamerror {
std::ostream& operator<<(std::ostream& out, StreamError error) {
    return out << toText(error);
}
}  // namespace streamerror

}  // namespace quorvel
