#pragma once

// What the recorder and the cloud forms of the stream controller export share:
// the stream's arguments as the host passes them, and the cell the controller
// goes into. Only the connect client differs between the two.
#include <cstdint>
#include <memory>

#include "bridge/abi/abi_guard.h"
#include "bridge/abi/shared_cell.h"
#include "bridge/context/locked_release.h"
#include "bridge/context/native_context.h"
#include "bridge/stream/recorder_clients.h"
#include "bridge/stream/requester_stub.h"

namespace quorvel::abi {

inline StreamSource streamSourceOf(const char* cameraId, const char* streamName,
                                   const char* rtspUrl, uint32_t syncId,
                                   const tarvo_shared* requester) {
    StreamSource source;
    source.cameraId = required(cameraId, "cameraId");
    source.streamName = required(streamName, "streamName");
    source.rtspUrl = required(rtspUrl, "rtspUrl");
    source.syncId = syncId;
    if (requester != nullptr) {
        source.tokenRequester = peek<RequesterStub>(requester);
    }
    return source;
}

// The host's finalizer may be the controller's last holder: it lets go under the lock.
inline void storeStreamController(tarvo_shared* controller, const NativeContext& native,
                                  std::shared_ptr<RyxConnectClient> connectClient,
                                  const StreamSource& source) {
    store(controller, releasedUnderReactorLock(
                          native.getReactor(),
                          makeRyxStreamController(native, std::move(connectClient), source)));
}

}  // namespace quorvel::abi
