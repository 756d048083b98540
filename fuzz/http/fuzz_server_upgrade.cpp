// Feeds arbitrary bytes as a request head to the server's check of an opening
// handshake, and holds its verdict to what the answer says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "http/message/http_constants.h"
#include "http/message/message_headers.h"
#include "http/message/web_response.h"
#include "http/websocket/websocket_handshake.h"
#include "http/websocket/websocket_server_upgrade.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const MessageHeaders request(reinterpret_cast<const char*>(data), size, false);
    if (!request.isValid()) {
        return 0;
    }
    WebResponseInfo answer;
    const bool valid = checkWebSocketUpgradeRequest(request, answer);
    const auto key = request.find(httpheader::SecWebSocketKey);
    if (valid) {
        if (answer.headers.isValid() || request.method() != "GET" || key == request.end() ||
            websocket::acceptValue(key.value()).size() != 28) {
            std::abort();
        }
        return 0;
    }
    if (answer.headers.isValid()) {
        const int32_t status = answer.headers.status();
        if (status != static_cast<int32_t>(httpstatus::BadRequest.code) &&
            status != static_cast<int32_t>(httpstatus::UpgradeRequired.code)) {
            std::abort();
        }
    }
    return 0;
}
