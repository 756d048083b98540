/*
 * Decides whether a request is a WebSocket handshake and carries out the switch when it is. The
 * two steps are separate calls: checkWebSocketUpgradeRequest only reads the request and may fill
 * in a refusal for the caller to send, while acceptWebSocketUpgrade takes the socket from the
 * connection and writes the 101 answer itself. The accept step looks for the key again but does
 * not repeat the other checks, so the check has to come first.
 */
#include "http/websocket/websocket_server_upgrade.h"

#include <stdexcept>

#include "http/message/lexical.h"
#include "http/message/message_headers.h"
#include "http/message/section_of.h"
#include "http/message/web_response.h"
#include "http/websocket/http_connection.h"
#include "http/websocket/http_web_socket.h"
#include "http/websocket/websocket_handshake.h"

namespace quorvel {

namespace {

constexpr uint64_t kWebSocketVersion = 13;
constexpr const char* kMissingKey = "Missing Sec-WebSocket-Key header field";

}  // namespace

void setErrorAnswer(WebResponseInfo& answer, const HttpStatus& status, StringSection body) {
    // Replaces the whole head, so fields set earlier are gone and further ones must be added after
    // this call.
    answer.headers =
        MessageHeaders(status.code, sectionOf(status.reason), sectionOf(httpversion::Http11));
    answer.body = body.str();
}

bool checkWebSocketUpgradeRequest(const MessageHeaders& request, WebResponseInfo& answer) {
    const auto upgrade = request.find(httpheader::Upgrade);
    if (upgrade == request.end() || !equalsIgnoreCase(upgrade.value(), "websocket")) {
        return false;
    }
    // Method names are case-sensitive in HTTP, so "get" is refused as well, unlike the upgrade
    // value above.
    if (request.method() != "GET") {
        setErrorAnswer(answer, httpstatus::BadRequest,
                       sectionOf("WebSocket upgrade request must use GET method"));
        return false;
    }
    if (request.find(httpheader::SecWebSocketKey) == request.end()) {
        setErrorAnswer(answer, httpstatus::BadRequest, sectionOf(kMissingKey));
        return false;
    }
    const auto version = request.find(httpheader::SecWebSocketVersion);
    if (version == request.end()) {
        setErrorAnswer(answer, httpstatus::BadRequest,
                       sectionOf("Missing Sec-WebSocket-Version header field"));
        return false;
    }
    // Anything but 13, a number or not, is a version this side does not speak; the
    // answer tells the client which one it does (RFC 6455, section 4.4).
    uint64_t number = 0;
    // The value has to parse as one whole number: "13a" and "13, 8" are refused although they
    // begin with 13.
    if (!version.value().empty() && version.value().tryParseNumber(number, false) &&
        number == kWebSocketVersion) {
        return true;
    }
    setErrorAnswer(answer, httpstatus::UpgradeRequired, StringSection());
    answer.headers.addField(sectionOf(httpheader::ContentType), sectionOf("text/plain"));
    answer.headers.addNumberField(sectionOf(httpheader::SecWebSocketVersion), kWebSocketVersion);
    return false;
}

std::shared_ptr<WebSocket> acceptWebSocketUpgrade(WebRequest& request, HttpConnection& connection,
                                                  std::shared_ptr<Reactor> reactor,
                                                  std::shared_ptr<RandomSource> randomSource,
                                                  StringSection protocol) {
    const MessageHeaders& head = request.headers();
    const auto key = head.find(httpheader::SecWebSocketKey);
    // Tested before the socket is detached, so that after the throw the connection still owns its
    // socket.
    if (key == head.end()) {
        throw std::logic_error(kMissingKey);
    }
    // From here on the connection no longer has the socket; the WebSocket built below takes it
    // over.
    const std::shared_ptr<AsyncSocket> socket = connection.detachSocket();
    if (!socket) {
        return nullptr;
    }
    MessageHeaders answer(httpstatus::SwitchingProtocols.code,
                          sectionOf(httpstatus::SwitchingProtocols.reason),
                          sectionOf(httpversion::Http11));
    answer.addField(sectionOf(httpheader::Upgrade), sectionOf("websocket"));
    answer.addField(sectionOf(httpheader::Connection), sectionOf("Upgrade"));
    const std::string accept = websocket::acceptValue(key.value());
    answer.addField(sectionOf(httpheader::SecWebSocketAccept), sectionOf(accept));
    if (!protocol.empty()) {
        answer.addField(sectionOf(httpheader::SecWebSocketProtocol), protocol);
    }
    const auto webSocket =
        std::make_shared<HttpWebSocket>(std::move(reactor), socket, std::move(randomSource), true);
    // Goes out raw, without a frame header, because the client still expects HTTP here. Sending
    // before the return puts it ahead of any frame of the owner, who has no WebSocket until then.
    webSocket->sendRaw(answer.data(), answer.size());
    return webSocket;
}

}  // namespace quorvel
