/*
 * Performs the client handshake of a WebSocket as an HTTP GET and turns the connection into a
 * WebSocket when the answer fits. A constructor makes the request, setRequestHeaders may replace
 * its fields, and connect adds the handshake fields and sends it. The outcome arrives in
 * onResponse or onError, and both lead to finish, which hands over a WebSocket or an empty pointer
 * and schedules the cleanup. The handler_ member doubles as the state of the attempt: once finish
 * has emptied it, later outcomes are ignored.
 */
#include "http/client/http_web_socket_connector.h"

#include <array>
#include <span>
#include <stdexcept>

#include "foundation/base/random_source.h"
#include "foundation/log/logger.h"
#include "foundation/reactor/reactor.h"
#include "http/client/http_client.h"
#include "http/client/net_error.h"
#include "http/client/url_request.h"
#include "http/client/web_client_request.h"
#include "http/client/web_client_response.h"
#include "http/client/web_service_client.h"
#include "http/message/base64.h"
#include "http/message/http_constants.h"
#include "http/message/lexical.h"
#include "http/message/message_headers.h"
#include "http/message/section_of.h"
#include "http/message/uri.h"
#include "http/websocket/http_web_socket.h"
#include "http/websocket/websocket_handshake.h"

namespace quorvel {

namespace {

const Logger kLog("websocketclient");

constexpr size_t kKeyBytes = 16;
constexpr uint32_t kWebSocketVersion = 13;

// Names the fields that setRequestHeaders does not take from its caller. They come from connect,
// or in the case of Host from the request itself, so a caller's copy would duplicate or contradict
// them. Letter case does not matter: "upgrade" is held back like "Upgrade".
bool isHandshakeField(StringSection name) {
    for (const char* owned : {httpheader::SecWebSocketKey, httpheader::SecWebSocketVersion,
                              httpheader::Connection, httpheader::Upgrade, httpheader::Host}) {
        if (equalsIgnoreCase(name, owned)) {
            return true;
        }
    }
    return false;
}

}  // namespace

HttpWebSocketConnector::HttpWebSocketConnector(std::shared_ptr<Reactor> reactor,
                                               std::shared_ptr<WebServiceClient> service,
                                               std::shared_ptr<RandomSource> randomSource,
                                               StringSection relativeUrl)
    : reactor_(std::move(reactor)),
      randomSource_(std::move(randomSource)),
      logUrl_(loggableUrl(relativeUrl.str())),
      request_(service->createRequest(sectionOf("GET"), relativeUrl)) {}

HttpWebSocketConnector::HttpWebSocketConnector(std::shared_ptr<Reactor> reactor,
                                               const std::shared_ptr<HttpClient>& client,
                                               std::shared_ptr<RandomSource> randomSource,
                                               const Uri& url)
    : reactor_(std::move(reactor)),
      randomSource_(std::move(randomSource)),
      logUrl_(loggableUrl(url.text())),
      request_(createUrlRequest(*client, sectionOf("GET"), url)) {}

HttpWebSocketConnector::~HttpWebSocketConnector() = default;

void HttpWebSocketConnector::connect(const ConnectHandler& handler) {
    // started_ stays true after reset, so a finished connector cannot be used for another attempt.
    if (started_ || !request_) {
        throw std::logic_error("Unexpected call");
    }
    started_ = true;
    std::array<unsigned char, kKeyBytes> nonce{};
    randomSource_->fill(nonce.data(), nonce.size());
    // The 16 random bytes become 24 base64 characters. The text is kept in key_ because
    // checkAnswer needs it to compute the accept value.
    key_ = base64Encode(std::span<const unsigned char>(nonce));

    // The fields are added to whatever head the request has by now, so those given to
    // setRequestHeaders before this call go out as well.
    MessageHeaders& head = request_->headers();
    head.addField(sectionOf(httpheader::Connection), sectionOf("Upgrade"));
    head.addField(sectionOf(httpheader::Upgrade), sectionOf("websocket"));
    head.addField(sectionOf(httpheader::SecWebSocketKey), sectionOf(key_));
    head.addNumberField(sectionOf(httpheader::SecWebSocketVersion), kWebSocketVersion);
    request_->setResponseHandler(makeDelegate<&HttpWebSocketConnector::onResponse>(this));
    request_->setErrorHandler(makeDelegate<&HttpWebSocketConnector::onError>(this));
    // Stored first: the request may report a failure from inside send.
    handler_ = handler;
    request_->send(nullptr, 0);
}

// Rebuilds the head from the request line, the present Host and the caller's fields. Given Origin,
// Host and Upgrade, it keeps the request's own Host, adds Origin and drops Upgrade. A second call
// before connect replaces the fields of the first instead of adding to them.
void HttpWebSocketConnector::setRequestHeaders(const MessageHeaders& fields) {
    if (!request_) {
        throw std::logic_error("Unexpected call");
    }
    const MessageHeaders& current = request_->headers();
    MessageHeaders head(current.method(), current.target(), current.version());
    const auto host = current.find(httpheader::Host);
    if (host != current.end()) {
        head.addField(host.name(), host.value());
    }
    for (const auto& field : fields) {
        if (!isHandshakeField(field.name())) {
            head.addField(field.name(), field.value());
        }
    }
    // `current` refers to the headers overwritten here, so the new head has to be complete before
    // the assignment.
    request_->headers() = head;
}

void HttpWebSocketConnector::onError(unsigned code) {
    if (!handler_) {
        return;
    }
    logf(kLog, log::Notice, "Websocket connection to %s failed with error %s", logUrl_,
         neterror::toString(code));
    // Posted, so that a failure reported from inside connect reaches the handler later.
    reactor_->post(handle_, [this] { finish(nullptr); });
}

void HttpWebSocketConnector::onResponse(const std::shared_ptr<WebClientResponse>& response) {
    if (!handler_) {
        return;
    }
    if (!checkAnswer(response->headers())) {
        finish(nullptr);
        return;
    }
    // The answer's own bytes go with the exchange; what followed it belongs to the
    // WebSocket and is read before anything from the socket.
    const std::span<const uint8_t> pastAnswer = response->bytesPastHead();
    const std::shared_ptr<AsyncSocket> socket = response->takeSocket();
    if (!socket) {
        logf(kLog, log::Notice, "Websocket connection to %s failed; failed to obtain base socket",
             logUrl_);
        finish(nullptr);
        return;
    }
    finish(std::make_shared<HttpWebSocket>(reactor_, socket, randomSource_, false, pastAnswer));
}

bool HttpWebSocketConnector::checkAnswer(const MessageHeaders& answer) {
    switch (websocket::checkHandshakeAnswer(answer, sectionOf(key_))) {
        case websocket::AnswerCheck::Accepted:
            break;
        case websocket::AnswerCheck::NotSwitchingProtocols:
            logf(kLog, log::Notice, "Websocket connection to %s failed with status %u %s", logUrl_,
                 answer.status(), answer.reason().view());
            return false;
        case websocket::AnswerCheck::NoUpgrade:
            logf(kLog, log::Notice, "Websocket connection to %s failed; upgrade header not found",
                 logUrl_);
            return false;
        case websocket::AnswerCheck::NoAccept:
            logf(kLog, log::Notice,
                 "Websocket connection to %s failed; Web-Socket-Accept field not present", logUrl_);
            return false;
        case websocket::AnswerCheck::WrongAccept:
            logf(kLog, log::Notice,
                 "Websocket connection to %s failed; Web-Socket-Accept wrong. Expected %s, got %s.",
                 logUrl_, websocket::acceptValue(sectionOf(key_)),
                 answer.find(httpheader::SecWebSocketAccept).value().view());
            return false;
    }
    // Reached only by an accepted answer, so a refused one leaves protocol() empty even if it
    // names a sub-protocol.
    const auto protocol = answer.find(httpheader::SecWebSocketProtocol);
    if (protocol != answer.end()) {
        protocol_ = protocol.value().str();
    }
    return true;
}

void HttpWebSocketConnector::finish(const std::shared_ptr<WebSocket>& webSocket) {
    if (!handler_) {
        return;
    }
    // Moving the handler into a local empties handler_ against a second outcome, and keeps the
    // callable alive if the call below destroys this connector.
    const ConnectHandler handler = std::exchange(handler_, {});
    // Posted because finish can run inside a callback of the very request that reset releases. It
    // is queued before the handler call, since no member may be touched after that, and handle_
    // cancels it if the connector is gone by then.
    reactor_->post(handle_, [this] { reset(); });
    handler(webSocket);
}

void HttpWebSocketConnector::reset() {
    // From here on setRequestHeaders throws. protocol_ is left alone, so the sub-protocol can
    // still be read after the attempt.
    request_.reset();
    key_.clear();
}

}  // namespace quorvel
