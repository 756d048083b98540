// The host's cloud session and the cloud forms of the stream classes in the C ABI.
#include <memory>

#include "bridge/abi/abi_guard.h"
#include "bridge/abi/native_delegate_adapter.h"
#include "bridge/abi/shared_cell.h"
#include "bridge/abi/stream_controller_cell.h"
#include "bridge/cloud/cloud_session_natives.h"
#include "bridge/context/locked_release.h"
#include "bridge/context/native_context.h"
#include "bridge/stream/recorder_clients.h"
#include "bridge/stream/requester_stub.h"
#include "cloud/connection/cloud_client_factory.h"
#include "cloud/connection/cloud_device_connection.h"
#include "cloud/service/cloud_service_client.h"
#include "foundation/base/async_handle.h"
#include "http/message/uri.h"

using namespace quorvel;
using namespace quorvel::abi;

// Holds the AsyncHandle by value, so deleting this struct destroys the handle that was passed as
// the owner of a connect.
struct tarvo_async_handle {
    AsyncHandle handle;
};

extern "C" {

// A fresh handle belongs to the host until tarvo_async_handle_delete.
tarvo_status tarvo_async_handle_new(tarvo_async_handle** handle, char** message) {
    return guarded("tarvo_async_handle_new", message,
                   [&] { *required(handle, "handle") = new tarvo_async_handle(); });
}

// Ends the AsyncHandle's life along with the struct; null is accepted.
void tarvo_async_handle_delete(tarvo_async_handle* handle) {
    delete handle;
}

// Makes one session and splits it over two cells, service client and client factory.
// tarvo_cloud_device_connection_create needs both of them again.
tarvo_status tarvo_cloud_session_create(const tarvo_shared* context, const char* loginUrl,
                                        const char* token, const char* sessionId,
                                        const char* stunServer, tarvo_shared* serviceClient,
                                        tarvo_shared* clientFactory, char** message) {
    return guarded("tarvo_cloud_session_create", message, [&] {
        const auto native = take<NativeContext>(context);
        // Both output cells are checked before the session is made, so a missing one does not cost
        // a session.
        required(serviceClient, "serviceClient");
        required(clientFactory, "clientFactory");
        // C++ leaves the order of these argument checks open, so with several missing strings it
        // is not fixed which one is met first.
        auto session =
            makeCloudSession(*native, Uri(required(loginUrl, "loginUrl")), required(token, "token"),
                             required(sessionId, "sessionId"), required(stunServer, "stunServer"));
        // Each half is moved out of the local session and wrapped with the same reactor, so the
        // host can free the two cells independently. The service client is already in its cell
        // when the factory is stored.
        store(serviceClient,
              releasedUnderReactorLock(native->getReactor(), std::move(session.serviceClient)));
        store(clientFactory,
              releasedUnderReactorLock(native->getReactor(), std::move(session.clientFactory)));
    });
}

// Adds the header to the client object itself, not to a copy, so everything sharing that service
// client works with the same object.
tarvo_status tarvo_cloud_session_add_header(const tarvo_shared* serviceClient, const char* name,
                                            const char* value, char** message) {
    return guarded("tarvo_cloud_session_add_header", message, [&] {
        take<CloudServiceClient>(serviceClient)
            ->addSessionHeader(required(name, "name"), required(value, "value"));
    });
}

// Joins the two halves of a session with a device and a company to make one connection. Nothing
// here compares the halves, so the caller has to pass cells that belong together.
tarvo_status tarvo_cloud_device_connection_create(const tarvo_shared* context,
                                                  const tarvo_shared* serviceClient,
                                                  const tarvo_shared* clientFactory,
                                                  const char* deviceId, const char* companyId,
                                                  int32_t allowIce, tarvo_shared* connection,
                                                  char** message) {
    return guarded("tarvo_cloud_device_connection_create", message, [&] {
        const auto native = take<NativeContext>(context);
        // Rebuilds the pair that tarvo_cloud_session_create split up, because
        // makeCloudDeviceConnection takes them as one struct.
        CloudSessionNatives session;
        session.serviceClient = take<CloudServiceClient>(serviceClient);
        session.clientFactory = take<CloudClientFactory>(clientFactory);
        required(connection, "connection");
        // Any nonzero `allowIce` permits ICE; tarvo_cloud_device_connection_set_allow_ice can
        // change the choice later.
        store(connection, releasedUnderReactorLock(
                              native->getReactor(),
                              makeCloudDeviceConnection(*native, session,
                                                        required(deviceId, "deviceId"),
                                                        required(companyId, "companyId"),
                                                        allowIce != 0)));
    });
}

// The type goes out as a plain number through an implicit conversion, so the host's constants have
// to follow the native values.
tarvo_status tarvo_cloud_device_connection_type(const tarvo_shared* connection, int32_t* type,
                                                char** message) {
    return guarded("tarvo_cloud_device_connection_type", message, [&] {
        *required(type, "type") = take<CloudDeviceConnection>(connection)->connectionType();
    });
}

// Starts the connect with the host's owner handle and a handler built from its callback adapter.
// Both arguments are checked before the connection is touched.
tarvo_status tarvo_cloud_device_connection_connect(const tarvo_shared* connection,
                                                   const tarvo_async_handle* owner,
                                                   const tarvo_delegate_adapter* done,
                                                   char** message) {
    return guarded("tarvo_cloud_device_connection_connect", message, [&] {
        // Bound by reference to the handle inside the host's struct; no copy is made here, so the
        // struct must stay alive during the call.
        const auto& handle = required(owner, "owner")->handle;
        const auto handler = unsignedDelegate(required(done, "done"));
        take<CloudDeviceConnection>(connection)->connect(handle, handler);
    });
}

// Changes the setting on a connection that already exists, with the same nonzero rule as at
// creation.
tarvo_status tarvo_cloud_device_connection_set_allow_ice(const tarvo_shared* connection,
                                                         int32_t allowIce, char** message) {
    return guarded("tarvo_cloud_device_connection_set_allow_ice", message, [&] {
        setCloudAllowIce(*take<CloudDeviceConnection>(connection), allowIce != 0);
    });
}

// Builds a stream controller whose client runs over the cloud connection.
tarvo_status tarvo_cloud_stream_controller_create(const tarvo_shared* context,
                                                  const tarvo_shared* connection,
                                                  const char* cameraId, const char* streamName,
                                                  const char* rtspUrl, uint32_t syncId,
                                                  const tarvo_shared* requester,
                                                  tarvo_shared* controller, char** message) {
    return guarded("tarvo_cloud_stream_controller_create", message, [&] {
        const auto native = take<NativeContext>(context);
        // None of these arguments passes through required() here, so streamSourceOf decides which
        // of them may be null. It runs before the output cell is checked.
        const StreamSource source =
            streamSourceOf(cameraId, streamName, rtspUrl, syncId, requester);
        required(controller, "controller");
        // Uses storeStreamController in place of the usual store: the helper receives the cell,
        // context, client and source and does both the making and the storing.
        storeStreamController(
            controller, *native,
            makeCloudConnectClient(*native, take<CloudDeviceConnection>(connection)), source);
    });
}

// Stacks three layers: the connection from its cell, a connect client over it, and the PTZ client
// for one camera on top.
tarvo_status tarvo_cloud_ptz_client_create(const tarvo_shared* context,
                                           const tarvo_shared* connection, const char* cameraId,
                                           tarvo_shared* ptz, char** message) {
    return guarded("tarvo_cloud_ptz_client_create", message, [&] {
        const auto native = take<NativeContext>(context);
        required(ptz, "ptz");
        // Only the outermost object is wrapped for release and stored; the connect client is
        // handed to makeRyxPtzClient and gets no cell of its own.
        store(ptz, releasedUnderReactorLock(
                       native->getReactor(),
                       makeRyxPtzClient(
                           makeCloudConnectClient(*native, take<CloudDeviceConnection>(connection)),
                           required(cameraId, "cameraId"))));
    });
}

}  // extern "C"
