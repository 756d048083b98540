/*
 * Computes the accept value that proves a server has read the client's key, and checks a server's
 * answer against it. The check runs from the status through the upgrade fields to the accept value
 * and returns at the first mismatch, so its result names the earliest failure.
 */
#include "http/websocket/websocket_handshake.h"

#include <cstring>
#include <span>

#include "foundation/base/sha1.h"
#include "http/message/base64.h"
#include "http/message/http_constants.h"
#include "http/message/lexical.h"
#include "http/message/message_headers.h"

namespace quorvel::websocket {

namespace {

// Each round takes one comma-separated element off the front of `tokens`, a by-value copy, so the
// caller's section keeps its full text.
bool hasToken(StringSection tokens, const char* token) {
    while (!tokens.empty()) {
        if (equalsIgnoreCase(splitAtChar(tokens, ',', true), token)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string acceptValue(StringSection key) {
    Sha1 sha1;
    sha1.update(key.begin(), key.end());
    sha1.update(kAcceptGuid, kAcceptGuid + std::strlen(kAcceptGuid));
    sha1.finalize();
    return base64Encode(std::span<const unsigned char>(sha1.digestBegin(), sha1.digestEnd()));
}

AnswerCheck checkHandshakeAnswer(const MessageHeaders& answer, StringSection key) {
    if (answer.status() != static_cast<int32_t>(httpstatus::SwitchingProtocols.code)) {
        return AnswerCheck::NotSwitchingProtocols;
    }
    const auto upgrade = answer.find(httpheader::Upgrade);
    const auto connection = answer.find(httpheader::Connection);
    if (upgrade == answer.end() || !equalsIgnoreCase(upgrade.value(), "websocket") ||
        connection == answer.end() || !hasToken(connection.value(), "upgrade")) {
        return AnswerCheck::NoUpgrade;
    }
    const auto accept = answer.find(httpheader::SecWebSocketAccept);
    if (accept == answer.end()) {
        return AnswerCheck::NoAccept;
    }
    // `key` must be the same text that went out in the request, since the digest covers its
    // characters.
    if (accept.value() != acceptValue(key)) {
        return AnswerCheck::WrongAccept;
    }
    return AnswerCheck::Accepted;
}

}  // namespace quorvel::websocket
