#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "clients/control/stream_token_requester.h"
#include "clients/ptz/ryx_ptz_client.h"
#include "playback/stream/generic_stream_controller.h"
#include "ryx/connect/ryx_connect_client.h"

namespace quorvel {

class NativeContext;

// The recorder forms of the host's stream controller and PTZ client: the native
// chains they own, reaching a recorder directly at its address. Each is built on
// the reactor thread or under the reactor lock.

// The device service that steers cameras.
inline constexpr char kPtzServiceName[] = "ryxptz";
// Recordings up to this speed are played frame by frame rather than as I-frames.
inline constexpr double kHostMaxSmoothPlaybackSpeed = 4.0;

// A WebSocket connect client to `host` (an address and port; IPv6 in brackets),
// over https when `secure`.
std::shared_ptr<RyxConnectClient> makeRecorderConnectClient(const NativeContext& context,
                                                            const std::string& host, bool secure);

struct StreamSource {
    std::string cameraId;
    std::string streamName;
    // Empty when the host gives none.
    std::string rtspUrl;
    uint32_t syncId = 0;
    // Asked for a stream token before each connection; may be empty.
    std::shared_ptr<StreamTokenRequester> tokenRequester;
};

// The retriever of `source` over `connectClient`, inside a stream controller that
// plays recordings frame by frame up to kHostMaxSmoothPlaybackSpeed.
std::shared_ptr<GenericStreamController> makeRyxStreamController(
    const NativeContext& context, std::shared_ptr<RyxConnectClient> connectClient,
    const StreamSource& source);

// A PTZ client of `cameraId` over `connectClient`, which is turned to the PTZ service.
std::shared_ptr<RyxPtzClient> makeRyxPtzClient(std::shared_ptr<RyxConnectClient> connectClient,
                                               const std::string& cameraId);

}  // namespace quorvel
