#pragma once

// The keys of control-message parameters. Values are always text; the builders
// and readers of this area say which keys each code carries.
namespace quorvel::ryx::param {

inline constexpr char kCameraId[] = "cameraId";
inline constexpr char kStreamName[] = "streamName";
inline constexpr char kStartTime[] = "startTime";
inline constexpr char kMaxInFlight[] = "maxinflight";
inline constexpr char kCookie[] = "cookie";
inline constexpr char kSearchDir[] = "searchDir";
inline constexpr char kMaxWidth[] = "maxWidth";
inline constexpr char kMaxHeight[] = "maxHeight";
inline constexpr char kIsExport[] = "isExport";
inline constexpr char kAuthToken[] = "authToken";
inline constexpr char kIFrame[] = "iframe";
inline constexpr char kInterval[] = "interval";
inline constexpr char kDir[] = "dir";
inline constexpr char kUrl[] = "url";
inline constexpr char kContent[] = "content";
inline constexpr char kIsLive[] = "isLive";
inline constexpr char kLiveTime[] = "liveTime";
inline constexpr char kError[] = "error";
inline constexpr char kBearerToken[] = "bearerToken";
inline constexpr char kPan[] = "pan";
inline constexpr char kTilt[] = "tilt";
inline constexpr char kZoom[] = "zoom";

}  // namespace quorvel::ryx::param
