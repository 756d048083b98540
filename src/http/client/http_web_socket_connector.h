#pragma once

#include <memory>
#include <string>

#include "foundation/base/async_handle.h"
#include "foundation/base/string_section.h"
#include "http/websocket/websocket_connector.h"

namespace quorvel {

class HttpClient;
class RandomSource;
class Reactor;
class Uri;
class WebClientRequest;
class WebClientResponse;
class WebServiceClient;

// The client side of the RFC 6455 opening handshake as a GET through the HTTP
// client: a fresh 16-byte key from the random source, the 101 answer checked
// (Upgrade, Connection, and Sec-WebSocket-Accept byte for byte), then the socket is
// taken from the HTTP connection and a client HttpWebSocket laid over it, starting
// with whatever the connection had read past the answer. Failures are logged on
// "websocketclient" and reach the handler as an empty pointer.
//
// Create with std::make_shared; reactor thread only. Both constructors make the
// request at once and send nothing before connect. Dropping the connector drops
// the request and every pending callback; the WebSocket it handed out lives on
// by itself.
class HttpWebSocketConnector : public WebSocketConnector {
public:
    // The handshake goes to `relativeUrl` under the service's base URL.
    HttpWebSocketConnector(std::shared_ptr<Reactor> reactor,
                           std::shared_ptr<WebServiceClient> service,
                           std::shared_ptr<RandomSource> randomSource, StringSection relativeUrl);
    // The handshake goes to `url` ("ws", "wss", "http" or "https").
    HttpWebSocketConnector(std::shared_ptr<Reactor> reactor,
                           const std::shared_ptr<HttpClient>& client,
                           std::shared_ptr<RandomSource> randomSource, const Uri& url);
    ~HttpWebSocketConnector() override;
    HttpWebSocketConnector(const HttpWebSocketConnector&) = delete;
    HttpWebSocketConnector& operator=(const HttpWebSocketConnector&) = delete;

    // Throws std::logic_error "Unexpected call" on a second call, and what the
    // request's send throws for a malformed field set through setRequestHeaders.
    void connect(const ConnectHandler& handler) override;
    // Throws std::logic_error "Unexpected call" once the attempt is over.
    void setRequestHeaders(const MessageHeaders& fields) override;
    std::string protocol() override { return protocol_; }

    // The "Sec-WebSocket-Key" of the current attempt; empty before and after it.
    const std::string& key() const { return key_; }

private:
    void onResponse(const std::shared_ptr<WebClientResponse>& response);
    void onError(unsigned code);
    // False, after logging why, when the answer does not complete the handshake.
    bool checkAnswer(const MessageHeaders& answer);
    // Calls the handler last, so that it may drop this connector.
    void finish(const std::shared_ptr<WebSocket>& webSocket);
    void reset();

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<RandomSource> randomSource_;
    // The URL as log lines show it: no user information, no query values.
    std::string logUrl_;
    std::string key_;
    std::shared_ptr<WebClientRequest> request_;
    std::string protocol_;
    ConnectHandler handler_;
    bool started_ = false;
    AsyncHandle handle_;
};

}  // namespace quorvel
