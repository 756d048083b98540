/*
 * Stands in for a web service so that a test can play the server. The transport gets its requests
 * from createRequest, installs its handlers, then either sends a whole body or streams one through
 * the sink. The service keeps a shared pointer to each request, so the test can find it, read what
 * was recorded and call answer or fail, which run the transport's handlers directly on the
 * caller's stack. An answer's body travels the other way, through the source that the returned
 * response owns.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base/delegate.h"
#include "foundation/buffers/buffer_chain_ptr.h"
#include "foundation/buffers/data_pipeline.h"
#include "http/client/web_client_request.h"
#include "http/client/web_client_response.h"
#include "http/client/web_service_client.h"
#include "http/message/message_headers.h"
#include "http/message/section_of.h"

namespace quorvel::testing {

// A web service whose requests the test answers by hand, for the web transports'
// state machines: every request made is kept, with what was sent on it. Reactor
// thread only.
inline std::string fakeBodyText(const BufferChainPtr& chain) {
    std::string text;
    // A null chain gives an empty string, the same as a chain whose parts hold no bytes.
    for (BufferHeader* part = chain.get() ? chain.get()->first() : nullptr; part != nullptr;
         part = part->next) {
        // The length comes from the part, so zero bytes inside a body are kept.
        text.append(reinterpret_cast<const char*>(part->data()), part->size);
    }
    return text;
}

// An answer whose body the test feeds through its source.
class FakeResponse : public WebClientResponse {
public:
    FakeResponse(uint32_t status, bool finished)
        : headers_(status, sectionOf("Reason"), sectionOf("HTTP/1.1")), finished_(finished) {}
    // The handler is dropped, so code that waits for a completion call from this response will not
    // get one.
    void setCompletionHandler(const Delegate<void(unsigned)>&) override {}
    MessageHeaders& headers() override { return headers_; }
    bool isFinished() const override { return finished_; }
    // Only a weak reference is handed out: the body can be read as long as somebody holds the
    // response or its source.
    std::weak_ptr<DataSourceImpl<BufferChainPtr>> bodySource() override { return source; }
    std::shared_ptr<AsyncSocket> takeSocket() override { return nullptr; }
    std::span<const uint8_t> bytesPastHead() const override { return {}; }

    std::shared_ptr<DataSourceImpl<BufferChainPtr>> source =
        std::make_shared<DataSourceImpl<BufferChainPtr>>();

private:
    MessageHeaders headers_;
    bool finished_;
};

// A request that records what the transport made of it and is answered by the test.
class FakeRequest : public WebClientRequest {
public:
    FakeRequest(const std::string& requestMethod, const std::string& requestUrl)
        : method(requestMethod),
          url(requestUrl),
          headers_(sectionOf(requestMethod), sectionOf(requestUrl), sectionOf("HTTP/1.1")) {
        // The sink already exists here, because default member initializers run before the
        // constructor's body.
        sink_->setReadyCallback(makeDelegate<&FakeRequest::onBody>(this));
    }
    void setResponseHandler(
        const Delegate<void(const std::shared_ptr<WebClientResponse>&)>& handler) override {
        responseHandler_ = handler;
    }
    void setErrorHandler(const Delegate<void(unsigned)>& handler) override {
        errorHandler_ = handler;
    }
    void setResponseTimeout(const Duration&) override {}
    void setBodyTimeout(const Duration&) override {}
    MessageHeaders& headers() override { return headers_; }
    void setCloseConnection() override {
        headers_.addField(sectionOf("Connection"), sectionOf("close"));
    }
    void setFollowRedirects(bool) override {}
    void send(const void* data, uint64_t length) override {
        started = true;
        // An empty send leaves body as it was and does not touch data, so started is what tells it
        // from no send at all.
        if (length > 0) {
            body.assign(static_cast<const char*>(data), length);
        }
    }
    void startStreaming() override { started = streaming = true; }
    std::shared_ptr<DataSinkImpl<BufferChainPtr>> bodySink() override { return sink_; }
    // Only two states are reported: New until send or startStreaming, then Sent, even after an
    // answer, a failure or a cancel.
    unsigned state() const override { return started ? Sent : New; }
    void cancel() override {}

    std::shared_ptr<FakeResponse> answer(uint32_t status, bool finished = false) {
        auto response = std::make_shared<FakeResponse>(status, finished);
        // The handler is called through a copy, so it may install another one while it runs
        // without replacing the delegate being executed.
        const auto handler = responseHandler_;
        handler(response);
        // The caller's pointer keeps the body source alive even when the handler kept nothing.
        return response;
    }
    void fail(unsigned code) {
        const auto handler = errorHandler_;
        handler(code);
    }
    std::string field(const char* name) const {
        const auto it = headers_.find(name);
        // A missing field reads as an empty string, so this cannot tell it from a field that is
        // present but empty.
        return it == headers_.end() ? std::string() : it.value().str();
    }

    std::string method;
    std::string url;
    std::string body;
    std::vector<std::string> chunks;
    bool started = false;
    bool streaming = false;
    bool bodyFinished = false;

private:
    void onBody() {
        if (sink_->hasInput()) {
            // The exchange leaves an empty chain in the sink's element, and only then is the
            // source woken, so a new part cannot be mixed up with the one just recorded. Each call
            // adds at most one entry to chunks.
            chunks.push_back(fakeBodyText(std::exchange(sink_->element(), BufferChainPtr())));
            sink_->wakeSource();
        }
        // Read on every call, after the input was taken, since the end may come with the last part
        // or without one.
        bodyFinished = sink_->sourceFinished();
    }

    MessageHeaders headers_;
    Delegate<void(const std::shared_ptr<WebClientResponse>&)> responseHandler_;
    Delegate<void(unsigned)> errorHandler_;
    std::shared_ptr<DataSinkImpl<BufferChainPtr>> sink_ =
        std::make_shared<DataSinkImpl<BufferChainPtr>>();
};

class FakeWebService : public WebServiceClient {
public:
    explicit FakeWebService(std::string host) : host_(std::move(host)) {}
    std::string host() override { return host_; }
    std::shared_ptr<WebClientRequest> createRequest(StringSection method,
                                                    StringSection relativeUrl) override {
        auto request = std::make_shared<FakeRequest>(method.str(), relativeUrl.str());
        // Requests stay here in the order they were made, with the relative URL as given: neither
        // host nor apiPrefix is put in front.
        requests.push_back(request);
        return request;
    }
    std::string apiPrefix() override { return "/api"; }
    // Returned by reference, so the list has to be a member; nothing fills it, and callers see no
    // extra headers.
    const std::vector<std::pair<std::string, std::string>>& extraHeaders() override {
        return extra_;
    }

    std::vector<std::shared_ptr<FakeRequest>> requests;

private:
    std::string host_;
    std::vector<std::pair<std::string, std::string>> extra_;
};

}  // namespace quorvel::testing
