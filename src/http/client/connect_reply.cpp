/*
 * Classifies what a proxy has answered to CONNECT so far, keeping no state between calls, so a
 * caller can pass its growing buffer again after each read.
 */
#include "http/client/connect_reply.h"

#include "http/message/http_constants.h"

namespace quorvel {

namespace {

constexpr const char* kHeadEnd = "\r\n\r\n";
constexpr uint64_t kHeadEndBytes = 4;
constexpr int32_t kProxyAuthenticationRequired = 407;

}  // namespace

ConnectReply parseConnectReply(StringSection received) {
    ConnectReply reply;
    const uint64_t end = received.find(kHeadEnd);
    if (end == StringSection::npos) {
        return reply;
    }
    // The parser gets the head with its blank line: an end found at 40 makes 44 bytes.
    MessageHeaders head(received.begin(), end + kHeadEndBytes, true);
    if (!head.isValid()) {
        reply.outcome = ConnectReply::Outcome::Invalid;
        return reply;
    }
    // Only 200 opens the tunnel; a 204 counts as refused.
    if (head.status() == static_cast<int32_t>(httpstatus::Ok.code)) {
        reply.outcome = ConnectReply::Outcome::Tunnel;
    } else if (head.status() == kProxyAuthenticationRequired) {
        reply.outcome = ConnectReply::Outcome::Challenge;
    } else {
        reply.outcome = ConnectReply::Outcome::Refused;
    }
    reply.head = std::move(head);
    return reply;
}

}  // namespace quorvel
