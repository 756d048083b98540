#pragma once

#include <memory>
#include <stdexcept>

#include "http/message/message_headers.h"
#include "http/message/web_response.h"

namespace quorvel::testing {

// A server request that is nothing but its head: no body, no live connection and
// no response. For code that reads only the request head.
class HeadOnlyRequest : public WebRequest {
public:
    explicit HeadOnlyRequest(MessageHeaders head = MessageHeaders()) : head_(std::move(head)) {}

    void setErrorHandler(const Delegate<void(unsigned)>&) override {}
    const MessageHeaders& headers() const override { return head_; }
    MessageHeaders& copyHeaders(MessageHeaders& out) const override { return out = head_; }
    const WebPeer& peer() const override { return peer_; }
    bool isInputComplete() const override { return true; }
    bool isConnectionAlive() const override { return false; }
    std::weak_ptr<DataSourceImpl<BufferChainPtr>> bodySource() override { return {}; }
    std::shared_ptr<WebResponse> createResponse(const HttpStatus&, StringSection) override {
        throw std::logic_error("a head-only request has no response");
    }
    void setAttachment(std::shared_ptr<void> attachment) override {
        attachment_ = std::move(attachment);
    }
    std::shared_ptr<void> attachment() const override { return attachment_; }

protected:
    MessageHeaders head_;
    WebPeer peer_;
    std::shared_ptr<void> attachment_;
};

}  // namespace quorvel::testing
