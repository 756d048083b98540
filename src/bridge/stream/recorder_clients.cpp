/*
 * Assembles the object chains behind a host's recorder streams and PTZ. A connect client goes
 * either into a retriever owned by a stream controller or into a PTZ client, and the context
 * supplies the services they share, such as the reactor and the sample pool.
 */
#include "bridge/stream/recorder_clients.h"

#include "bridge/context/native_context.h"
#include "clients/retriever/ryx_stream_retriever.h"
#include "http/message/uri.h"
#include "ryx/web/web_socket_ryx_connect_client.h"

namespace quorvel {

std::shared_ptr<RyxConnectClient> makeRecorderConnectClient(const NativeContext& context,
                                                            const std::string& host, bool secure) {
    return std::make_shared<WebSocketRyxConnectClient>(
        context.getReactor(), context.getHttpClient(), context.getAllocator(),
        context.getSamplePool(), context.getRandomSource(), host, secure);
}

std::shared_ptr<GenericStreamController> makeRyxStreamController(
    const NativeContext& context, std::shared_ptr<RyxConnectClient> connectClient,
    const StreamSource& source) {
    auto retriever = std::make_shared<RyxStreamRetriever>(context.getReactor(),
                                                          std::move(connectClient), source.cameraId,
                                                          source.streamName, Uri(source.rtspUrl));
    // Without a requester the retriever stays as constructed.
    if (source.tokenRequester) {
        retriever->setTokenRequester(source.tokenRequester);
    }
    auto controller =
        std::make_shared<GenericStreamController>(context.getReactor(), retriever, source.syncId);
    controller->setMaxSmoothPlaybackSpeed(kHostMaxSmoothPlaybackSpeed);
    return controller;
}

std::shared_ptr<RyxPtzClient> makeRyxPtzClient(std::shared_ptr<RyxConnectClient> connectClient,
                                               const std::string& cameraId) {
    // Changes the caller's client itself, so other holders of the same client are turned to PTZ
    // too. It must come before the move, which leaves the pointer null.
    connectClient->setServiceName(kPtzServiceName);
    return std::make_shared<RyxPtzClient>(std::move(connectClient), cameraId);
}

}  // namespace quorvel
