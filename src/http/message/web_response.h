#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/base/delegate.h"
#include "foundation/base/string_section.h"
#include "foundation/buffers/buffer_chain_ptr.h"
#include "foundation/buffers/data_pipeline.h"
#include "foundation/net/socket_address.h"
#include "http/message/http_constants.h"
#include "http/message/message_headers.h"

namespace quorvel {

// Who sent a server request: the client's address, the local address it reached
// and the scheme of the server that took it ("http").
struct WebPeer {
    SocketAddress address;
    SocketAddress localAddress;
    std::string scheme;
};

// A response the HTTP server is building. Reactor thread only. Add fields, then
// either send a whole body at once or start and stream the rest through bodySink.
class WebResponse {
public:
    virtual ~WebResponse() = default;
    virtual MessageHeaders& headers() = 0;
    // Sends the head; the body follows through bodySink (chunk framed when the head
    // has no Content-Length and the client speaks HTTP/1.1). False when the
    // connection has gone; nothing is sent then.
    virtual bool start() = 0;
    // Sends the head and a copy of the whole body, adding Content-Length when the
    // status allows a body and the head has none. False as for start.
    virtual bool send(const void* data, uint64_t length) = 0;
    virtual std::weak_ptr<DataSinkImpl<BufferChainPtr>> bodySink() = 0;
    // Keeps `object` alive as long as the response.
    virtual void retain(std::shared_ptr<void> object) = 0;
    // Gives up a response whose body cannot be completed: the connection closes
    // at once, so the client sees the response cut short instead of waiting.
    virtual void abort() = 0;

    // Adds "Cache-Control: no-cache" and "Pragma: no-cache" unless the response
    // already has a "Cache-Control" field, in which case nothing is added.
    void setNoCache();
};

// A request the HTTP server received. Reactor thread only. The body, when there is
// one, arrives through bodySource one chain at a time; the client is read only as
// fast as the consumer takes them.
class WebRequest {
public:
    virtual ~WebRequest() = default;
    // Called once when the connection fails before the request has been answered.
    virtual void setErrorHandler(const Delegate<void(unsigned)>& handler) = 0;
    // Method, target, version and fields.
    virtual const MessageHeaders& headers() const = 0;
    virtual MessageHeaders& copyHeaders(MessageHeaders& out) const = 0;
    virtual const WebPeer& peer() const = 0;
    // The whole body has arrived, or the connection failed.
    virtual bool isInputComplete() const = 0;
    virtual bool isConnectionAlive() const = 0;
    virtual std::weak_ptr<DataSourceImpl<BufferChainPtr>> bodySource() = 0;
    // The one response; an empty version answers in the request's own version.
    // Throws std::logic_error "response already exists" the second time.
    virtual std::shared_ptr<WebResponse> createResponse(const HttpStatus& status,
                                                        StringSection version) = 0;
    virtual void setAttachment(std::shared_ptr<void> attachment) = 0;
    virtual std::shared_ptr<void> attachment() const = 0;
};

// An answer the HTTP server sends itself: the head, then the body, when the head
// is valid.
struct WebResponseInfo {
    MessageHeaders headers;
    std::string body;
};

// The scheme the client used: "X-QV-Client-Proto" when present, else
// "X-Forwarded-Proto", else the scheme of the server that took the request.
StringSection clientProtocol(const WebRequest& request);

}  // namespace quorvel
