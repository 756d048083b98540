#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "foundation/base/async_handle.h"
#include "foundation/base/delegate.h"
#include "foundation/buffers/buffer_chain_ptr.h"
#include "foundation/buffers/buffer_chain_source.h"
#include "ryx/web/async_op_manager.h"
#include "ryx/web/long_poll_element_parser.h"
#include "ryx/web/ryx_transport.h"

namespace quorvel {

class BufferChainAllocator;
class HttpExchange;
class RandomSource;
class Reactor;
class WebClientRequest;
class WebClientResponse;
class WebServiceClient;

// The streaming protocol over plain HTTP requests to a device's web server, for
// when no WebSocket can be opened. One kept-open GET brings every object from the
// device; chunked POSTs, one at a time, carry objects to it. All requests of a
// session share one URL, "/streaming?sessid=" and 32 random hexadecimal digits: the
// session id is the session's only credential, so it is drawn from `random` (a
// secure source) and log lines name the session by a short tag derived from it.
//
// The session ends (transportLost, once) on any request failure, a POST or noop
// answered outside 2xx, an unreadable downstream element, and the end of the GET
// body. send never refuses. Reactor thread only; the handler may release the
// transport from inside its calls.
class HttpRyxClientTransport : public RyxTransport {
public:
    static constexpr uint64_t kMaxHeaderElementBytes = 512;
    static constexpr uint64_t kSessionIdBytes = 16;
    // The hexadecimal digits of the session tag in log lines.
    static constexpr uint64_t kSessionTagDigits = 8;

    HttpRyxClientTransport(std::shared_ptr<Reactor> reactor,
                           std::shared_ptr<WebServiceClient> webClient,
                           std::shared_ptr<BufferChainAllocator> allocator,
                           std::shared_ptr<RandomSource> random);
    ~HttpRyxClientTransport() override;
    HttpRyxClientTransport(const HttpRyxClientTransport&) = delete;
    HttpRyxClientTransport& operator=(const HttpRyxClientTransport&) = delete;

    // Appended to the session URL, percent-encoded, from the next connect on.
    void setQueryParameters(const std::map<std::string, std::string>& parameters);

    void setHandler(TransportHandler* handler) override { handler_ = handler; }
    // Never called: this transport never refuses a send.
    void setUnblockCallback(const Delegate<void()>&) override {}
    void connect(const Delegate<void(bool)>& completion) override;
    int state() const override { return state_; }
    void enableMultiplex(bool enable) override { multiplex_ = enable; }
    // Throws std::logic_error "This class does not support sending sample data",
    // "Channel number supplied but multiplex not enabled", "Channel number out of
    // range" or "Header too large" and queues nothing.
    bool send(int channel, const BufferChainPtr& header, const BufferChainPtr& sampleData) override;
    // Fire and forget: "&close=" and the number on the session URL.
    void closeChannel(int channel) override;
    std::string targetName() const override { return host_; }
    bool isLocal() const override { return host_ == "localhost"; }
    bool carriesSamples() const override { return false; }

    // The relative URL of the current session (empty before the first connect).
    const std::string& url() const { return url_; }
    std::size_t pendingCloses() const { return pendingCloses_.outstanding(); }

private:
    struct PendingCloseRequest {
        PendingCloseRequest(AsyncOpManager<PendingCloseRequest>& owner,
                            std::shared_ptr<HttpExchange> closeExchange);
        void onDone();

        AsyncOpManager<PendingCloseRequest>& manager;
        std::shared_ptr<HttpExchange> exchange;
    };

    void onGetResponse(const std::shared_ptr<WebClientResponse>& response);
    void onNoopResponse(const std::shared_ptr<WebClientResponse>& response);
    void onPostResponse(const std::shared_ptr<WebClientResponse>& response);
    void onGetError(unsigned code);
    void onNoopError(unsigned code);
    void onPostError(unsigned code);
    void onDownstreamData();
    void flushUpstream();
    void postFlush();
    void startPost();
    void completeConnect(const char* line);
    void failConnectOrSession();
    void resetSession();
    void loseSession();
    void resetDownstreamSink();

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<WebServiceClient> webClient_;
    std::shared_ptr<BufferChainAllocator> allocator_;
    std::shared_ptr<RandomSource> random_;
    std::string host_;
    std::string url_;
    std::string name_;
    TransportHandler* handler_ = nullptr;
    bool multiplex_ = false;
    Delegate<void(bool)> connectCompletion_;
    int state_ = Idle;
    std::deque<BufferChainPtr> upstreamQueue_;
    // The body of the POST in flight is complete (also while the noop is out):
    // nothing more goes into a POST until it is answered.
    bool postClosed_ = false;
    std::shared_ptr<WebClientRequest> postRequest_;
    std::shared_ptr<WebClientRequest> getRequest_;
    std::shared_ptr<WebClientResponse> getResponse_;
    std::shared_ptr<WebClientRequest> noopRequest_;
    BufferChainSourceHolder upstream_;
    std::shared_ptr<BufferChainSink> downstreamSink_;
    LongPollElementParser parser_;
    AsyncOpManager<PendingCloseRequest> pendingCloses_;
    AsyncHandle token_;
    std::map<std::string, std::string> queryParameters_;
    // Dropped with the transport, so a handler call that releases it is noticed.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace quorvel
