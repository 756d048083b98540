// The recorder form of the audio back channel in the C ABI.
#include <vector>

#include "bridge/abi/abi_guard.h"
#include "bridge/abi/shared_cell.h"
#include "bridge/cloud/cloud_session_natives.h"
#include "bridge/context/locked_release.h"
#include "bridge/context/native_context.h"
#include "bridge/stream/native_audio_backchannel.h"
#include "bridge/stream/recorder_clients.h"
#include "bridge/stream/requester_stub.h"
#include "cloud/connection/cloud_device_connection.h"

using namespace quorvel;
using namespace quorvel::abi;

// The host fills this list through tarvo_backchannel_requests_add and passes it to either create
// call. Both take it as const, so its vector cannot be moved out and the handle stays the host's
// to delete.
struct tarvo_backchannel_requests {
    std::vector<BackchannelRequest> requests;
};

extern "C" {

// The handle starts with an empty list, and the host gives it back through
// tarvo_backchannel_requests_delete.
tarvo_status tarvo_backchannel_requests_new(tarvo_backchannel_requests** requests, char** message) {
    return guarded("tarvo_backchannel_requests_new", message,
                   [&] { *required(requests, "requests") = new tarvo_backchannel_requests(); });
}

// A null handle is accepted, since deleting a null pointer does nothing.
void tarvo_backchannel_requests_delete(tarvo_backchannel_requests* requests) {
    delete requests;
}

// Builds the whole request in a local and appends it as the last step, so a failure on an argument
// leaves the list as it was. Requests keep the order of the calls, and a camera added twice is
// listed twice.
tarvo_status tarvo_backchannel_requests_add(tarvo_backchannel_requests* requests,
                                            const char* cameraId, const tarvo_shared* requester,
                                            char** message) {
    return guarded("tarvo_backchannel_requests_add", message, [&] {
        BackchannelRequest request;
        request.cameraId = required(cameraId, "cameraId");
        // The requester is optional: a null pointer leaves tokenRequester at its default.
        if (requester != nullptr) {
            request.tokenRequester = peek<RequesterStub>(requester);
        }
        required(requests, "requests")->requests.push_back(std::move(request));
    });
}

// Reaches the recorder directly through a client made from the host name. The cloud form below
// differs only in how that client is made.
tarvo_status tarvo_audio_backchannel_create(const tarvo_shared* context, const char* host,
                                            int32_t secure,
                                            const tarvo_backchannel_requests* requests,
                                            int32_t codecType, uint32_t sampleRate,
                                            tarvo_shared* backchannel, char** message) {
    return guarded("tarvo_audio_backchannel_create", message, [&] {
        const auto native = take<NativeContext>(context);
        // The list and the output cell are checked before a client or channel is built for them.
        required(requests, "requests");
        required(backchannel, "backchannel");
        // The cast to CodecType checks no range, so the host's numbers have to match the
        // enumerators. Any nonzero `secure` counts as true.
        store(backchannel,
              releasedUnderReactorLock(
                  native->getReactor(),
                  std::make_shared<NativeAudioBackchannel>(
                      native,
                      makeRecorderConnectClient(*native, required(host, "host"), secure != 0),
                      static_cast<mtype::CodecType>(codecType), sampleRate, requests->requests)));
    });
}

// Takes an existing cloud connection where the recorder form takes a host and a secure flag.
tarvo_status tarvo_cloud_audio_backchannel_create(const tarvo_shared* context,
                                                  const tarvo_shared* connection,
                                                  const tarvo_backchannel_requests* requests,
                                                  int32_t codecType, uint32_t sampleRate,
                                                  tarvo_shared* backchannel, char** message) {
    return guarded("tarvo_cloud_audio_backchannel_create", message, [&] {
        const auto native = take<NativeContext>(context);
        required(requests, "requests");
        required(backchannel, "backchannel");
        // The finished channel passes through releasedUnderReactorLock with the context's own
        // reactor before it is stored, as in the recorder form.
        store(backchannel,
              releasedUnderReactorLock(
                  native->getReactor(),
                  std::make_shared<NativeAudioBackchannel>(
                      native,
                      makeCloudConnectClient(*native, take<CloudDeviceConnection>(connection)),
                      static_cast<mtype::CodecType>(codecType), sampleRate, requests->requests)));
    });
}

// Sends one block stamped with `time`; the host's bytes are copied first, so the channel is given
// a vector and not the caller's pointer.
tarvo_status tarvo_audio_backchannel_send(const tarvo_shared* backchannel, uint64_t time,
                                          const uint8_t* bytes, size_t length, char** message) {
    return guarded("tarvo_audio_backchannel_send", message, [&] {
        const auto native = take<NativeAudioBackchannel>(backchannel);
        std::vector<uint8_t> block;
        // `bytes` may be null when `length` is 0. The block then stays empty, and send is still
        // called with it and the time.
        if (length > 0) {
            const uint8_t* data = required(bytes, "bytes");
            block.assign(data, data + length);
        }
        native->send(Time(time), block);
    });
}

}  // extern "C"
