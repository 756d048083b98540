// Feeds arbitrary bytes as the server's answer to a client's opening handshake made
// with a fixed key; the seeds carry the matching accept value so that mutations
// reach every step of the check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_text.h"
#include "http/message/http_constants.h"
#include "http/message/message_headers.h"
#include "http/websocket/websocket_handshake.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const StringSection key = fuzz::literal("dGhlIHNhbXBsZSBub25jZQ==");
    const MessageHeaders answer(reinterpret_cast<const char*>(data), size, true);
    if (!answer.isValid()) {
        return 0;
    }
    if (websocket::checkHandshakeAnswer(answer, key) == websocket::AnswerCheck::Accepted) {
        const auto accept = answer.find(httpheader::SecWebSocketAccept);
        if (answer.status() != 101 || accept == answer.end() ||
            accept.value() != websocket::acceptValue(key)) {
            std::abort();
        }
    }
    return 0;
}
