#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

// The media enums shared by the pipeline, its log lines and its diagnostics. A
// value outside a table prints as its decimal number.
namespace quorvel {

namespace mtype {
enum MediaType : int32_t { Unknown = 0, Video = 1, Audio = 2, Application = 3 };
enum CodecType : int32_t {
    Mjpeg = 1,
    Mpeg4 = 2,
    H264 = 3,
    G711 = 101,
    G726 = 102,
    Aac = 103,
    LinearPcm16 = 104,  // 16-bit linear PCM; prints as its number
    OnvifMeta = 200,
};
// Log text: 1 "video", 2 "audio", 3 "application"; 0 prints as "0".
std::ostream& operator<<(std::ostream& out, MediaType type);
std::ostream& operator<<(std::ostream& out, CodecType codec);
// Diagnostics text, where 0 is "unknown"; throws std::runtime_error "Enum value
// not mapped" outside 0 to 3.
const char* diagnosticsName(MediaType type);
}  // namespace mtype

namespace dir {
enum Direction : int32_t { Forwards = 0, Backwards = 1 };
std::ostream& operator<<(std::ostream& out, Direction direction);
}  // namespace dir

namespace mediastat {
enum MediaStatus : int32_t {
    Idle = 0,
    Starting = 1,
    MediaPresent = 2,
    NoMediaPresent = 3,
    Error = 4
};
std::ostream& operator<<(std::ostream& out, MediaStatus status);
}  // namespace mediastat

namespace streamerror {
enum StreamError : int32_t {
    NoError = 0,
    UnknownError = 1,
    ConnectFailed = 2,
    ConnectionLost = 3,
    SenderError = 4,
    DecodeError = 5,
    NotAuthorized = 6,
    StreamLimitReached = 7,
};
std::ostream& operator<<(std::ostream& out, StreamError error);
}  // namespace streamerror

// The text the stream printers write.
std::string toText(mtype::CodecType codec);
std::string toText(dir::Direction direction);
std::string toText(mediastat::MediaStatus status);
std::string toText(streamerror::StreamError error);

}  // namespace quorvel
