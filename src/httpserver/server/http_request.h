#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/base/delegate.h"
#include "foundation/buffers/buffer_chain_ptr.h"
#include "foundation/buffers/data_pipeline.h"
#include "http/message/message_headers.h"
#include "http/message/web_response.h"

namespace quorvel {

class HttpConnectionControl;

// A request read by an HTTP server connection, and the one response it creates.
// Reactor thread only. The connection holds the request while it is current and
// detaches it when the response is finished or the connection resets; from then on
// isConnectionAlive is false and the response can no longer be started.
class HttpRequest : public WebRequest {
public:
    // Bodies above this are refused, as the client refuses chunks above it.
    static constexpr uint64_t kMaxBodyBytes = uint64_t{1} << 40;

    // Why a head cannot be served; every problem is answered and then the
    // connection closes, since the body's framing cannot be trusted.
    enum class HeadProblem { None, Malformed, BodyTooLarge };

    class Response : public WebResponse {
    public:
        Response(const HttpRequest& request, const HttpStatus& status, StringSection version);

        MessageHeaders& headers() override { return head_; }
        bool start() override;
        bool send(const void* data, uint64_t length) override;
        std::weak_ptr<DataSinkImpl<BufferChainPtr>> bodySink() override { return bodySink_; }
        void retain(std::shared_ptr<void> object) override;
        void abort() override;

        // For the connection.
        bool isChunked() const { return chunked_; }
        bool closesConnection() const { return closeConnection_; }
        void setCloseConnection() { closeConnection_ = true; }
        void detach() { connection_.reset(); }
        const std::vector<uint8_t>& inlineBody() const { return inlineBody_; }
        // Whether bytes follow the head through the body sink.
        bool hasMoreBody() const;
        // The Content-Length the streamed body must add up to, when there is one.
        bool declaredLength(uint64_t& length) const;

    private:
        bool allowsBody() const;

        std::weak_ptr<HttpConnectionControl> connection_;
        MessageHeaders head_;
        std::vector<uint8_t> inlineBody_;
        std::weak_ptr<DataSinkImpl<BufferChainPtr>> bodySink_;
        bool chunked_;
        bool closeConnection_;
        bool headRequest_;
        std::vector<std::shared_ptr<void>> retained_;
    };

    // Parses the first `headLength` bytes of `headBuffer` (through the empty line).
    HttpRequest(std::weak_ptr<HttpConnectionControl> connection, const char* headBuffer,
                uint64_t headLength, std::weak_ptr<DataSourceImpl<BufferChainPtr>> bodySource,
                std::weak_ptr<DataSinkImpl<BufferChainPtr>> responseSink);

    void setErrorHandler(const Delegate<void(unsigned)>& handler) override;
    const MessageHeaders& headers() const override { return head_; }
    MessageHeaders& copyHeaders(MessageHeaders& out) const override;
    const WebPeer& peer() const override { return peer_; }
    bool isInputComplete() const override { return inputComplete_; }
    bool isConnectionAlive() const override { return !connection_.expired(); }
    std::weak_ptr<DataSourceImpl<BufferChainPtr>> bodySource() override { return bodySource_; }
    std::shared_ptr<WebResponse> createResponse(const HttpStatus& status,
                                                StringSection version) override;
    void setAttachment(std::shared_ptr<void> attachment) override;
    std::shared_ptr<void> attachment() const override { return attachment_; }

    // For the connection.
    void setPeer(const WebPeer& peer) { peer_ = peer; }
    bool isValid() const { return problem_ == HeadProblem::None; }
    HeadProblem problem() const { return problem_; }
    // HTTP/1.1: the connection may stay open and the answer may be chunked.
    bool keepAlive() const { return keepAlive_; }
    // The client asked for the connection to close after this answer
    // ("Connection: close").
    bool closeRequested() const { return closeRequested_; }
    bool isChunked() const { return chunked_; }
    uint64_t contentLength() const { return contentLength_; }
    bool expectsBody() const { return chunked_ || contentLength_ > 0; }
    void markInputComplete() { inputComplete_ = true; }
    void notifyError(unsigned code);
    // The request and its response lose their connection.
    void detach();
    Response* response() const { return response_.get(); }
    // A canned text answer; `contentType` empty means "text/plain".
    void sendSimpleResponse(const HttpStatus& status, StringSection text, StringSection contentType,
                            bool withoutNoCache);
    // The answer `info` describes, head and body as they stand.
    void sendInfoResponse(const WebResponseInfo& info);

private:
    // The framing fields of a head: how many of each, and the first value.
    struct FramingFields {
        uint64_t lengths = 0;
        StringSection length;
        uint64_t codings = 0;
        StringSection coding;
    };

    void checkVersion();
    void checkFields();
    void checkConnection(StringSection tokens);
    void checkFraming(const FramingFields& fields);

    std::weak_ptr<HttpConnectionControl> connection_;
    Delegate<void(unsigned)> errorHandler_;
    MessageHeaders head_;
    WebPeer peer_;
    std::shared_ptr<void> attachment_;
    std::weak_ptr<DataSourceImpl<BufferChainPtr>> bodySource_;
    std::weak_ptr<DataSinkImpl<BufferChainPtr>> responseSink_;
    std::shared_ptr<Response> response_;
    HeadProblem problem_ = HeadProblem::None;
    bool keepAlive_ = true;
    bool closeRequested_ = false;
    bool chunked_ = false;
    uint64_t contentLength_ = 0;
    bool inputComplete_ = false;
};

}  // namespace quorvel
