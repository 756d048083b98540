// The stream-token requester bridge in the C ABI.
#include "bridge/abi/abi_guard.h"
#include "bridge/abi/shared_cell.h"
#include "bridge/context/native_context.h"
#include "bridge/stream/requester_stub.h"

using namespace quorvel;
using namespace quorvel::abi;

extern "C" {

// `request` is mandatory, while `release` goes into the host entry unchecked. The output cell is
// checked before the stub is built, so a missing one is noticed before any stub holds the host's
// `user`.
tarvo_status tarvo_token_requester_create(const tarvo_shared* context,
                                          tarvo_token_request_callback request,
                                          tarvo_release_callback release, void* user,
                                          tarvo_shared* requester, char** message) {
    return guarded("tarvo_token_requester_create", message, [&] {
        RequesterStub::HostEntry host;
        host.request = required(request, "request");
        host.release = release;
        host.user = user;
        required(requester, "requester");
        store(requester,
              std::make_shared<RequesterStub>(take<NativeContext>(context)->getReactor(), host));
    });
}

// Passes the host's answer to the stub, with `request` as the number that says which request is
// meant. A null token becomes an empty string, so a failed answer needs no token, and any nonzero
// `success` counts as success.
tarvo_status tarvo_token_requester_answer(const tarvo_shared* requester, uint64_t request,
                                          int32_t success, const char* token, int64_t validity,
                                          char** message) {
    return guarded("tarvo_token_requester_answer", message, [&] {
        take<RequesterStub>(requester)->respond(request, success != 0,
                                                token != nullptr ? token : "", Duration(validity));
    });
}

// Takes no requester because the call is static on RequesterStub and is not tied to one handle.
tarvo_status tarvo_token_requesters_disarm(char** message) {
    return guarded("tarvo_token_requesters_disarm", message, [] { RequesterStub::disarmAll(); });
}

}  // extern "C"
