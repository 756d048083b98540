// The recorder forms of the stream controller and the PTZ client in the C ABI.
#include <optional>

#include "bridge/abi/abi_guard.h"
#include "bridge/abi/shared_cell.h"
#include "bridge/abi/stream_controller_cell.h"
#include "bridge/context/locked_release.h"
#include "bridge/context/native_context.h"
#include "bridge/stream/recorder_clients.h"
#include "bridge/stream/requester_stub.h"

using namespace quorvel;
using namespace quorvel::abi;

namespace {

// Keeps "not given" apart from zero: axis(1, 0.0) is a present 0.0, while axis(0, 0.5) is empty
// and its value is ignored.
std::optional<double> axis(int32_t has, double value) {
    return has != 0 ? std::optional<double>(value) : std::nullopt;
}

}  // namespace

extern "C" {

tarvo_status tarvo_stream_controller_create(const tarvo_shared* context, const char* host,
                                            int32_t secure, const char* cameraId,
                                            const char* streamName, const char* rtspUrl,
                                            uint32_t syncId, const tarvo_shared* requester,
                                            tarvo_shared* controller, char** message) {
    return guarded("tarvo_stream_controller_create", message, [&] {
        // Holds the context for the whole body, since both the connect client and the controller
        // are made from it.
        const auto native = take<NativeContext>(context);
        // Throws on a null string before any client is made. A null or empty requester cell passes
        // and leaves the source without a token requester.
        const StreamSource source =
            streamSourceOf(cameraId, streamName, rtspUrl, syncId, requester);
        required(controller, "controller");
        // The connect client is an argument, so it is made, and a null host refused, before the
        // cell is touched.
        storeStreamController(
            controller, *native,
            makeRecorderConnectClient(*native, required(host, "host"), secure != 0), source);
    });
}

tarvo_status tarvo_ptz_client_create(const tarvo_shared* context, const char* host, int32_t secure,
                                     const char* cameraId, tarvo_shared* ptz, char** message) {
    return guarded("tarvo_ptz_client_create", message, [&] {
        const auto native = take<NativeContext>(context);
        required(ptz, "ptz");
        // Works from the inside out: connect client, PTZ client, the wrapper that lets the last
        // holder release it under the reactor lock, then the cell. A throw at any stage leaves the
        // cell as it was. The pointer must be stored as exactly RyxPtzClient, because the
        // functions below take it by that type and the cell compares types for equality, so a base
        // or derived type would be refused.
        store(ptz, releasedUnderReactorLock(
                       native->getReactor(),
                       makeRyxPtzClient(
                           makeRecorderConnectClient(*native, required(host, "host"), secure != 0),
                           required(cameraId, "cameraId"))));
    });
}

// Creating the client does not call this; the host starts the connection itself, which leaves room
// to set a token first.
tarvo_status tarvo_ptz_client_start_connect(const tarvo_shared* ptz, char** message) {
    return guarded("tarvo_ptz_client_start_connect", message,
                   [&] { take<RyxPtzClient>(ptz)->startConnect(); });
}

tarvo_status tarvo_ptz_client_set_bearer_token(const tarvo_shared* ptz, const char* token,
                                               char** message) {
    return guarded("tarvo_ptz_client_set_bearer_token", message,
                   [&] { take<RyxPtzClient>(ptz)->setBearerToken(required(token, "token")); });
}

tarvo_status tarvo_ptz_client_move(const tarvo_shared* ptz, int32_t hasPan, double pan,
                                   int32_t hasTilt, double tilt, int32_t hasZoom, double zoom,
                                   char** message) {
    return guarded("tarvo_ptz_client_move", message, [&] {
        // With hasPan 1 and pan 0.5, hasTilt 0, hasZoom 1 and zoom 0.0, the client gets 0.5,
        // nothing and 0.0: the zoom is passed on although it is zero.
        take<RyxPtzClient>(ptz)->move(axis(hasPan, pan), axis(hasTilt, tilt), axis(hasZoom, zoom));
    });
}

}  // extern "C"
