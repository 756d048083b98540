#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/async_handle.h"
#include "foundation/base/time.h"
#include "http/client/web_client_request.h"
#include "http/message/message_headers.h"

namespace quorvel {

class CookieStore;
class HttpClientConnection;
class HttpConnectionPool;
class NetHttpClientResponse;
class Reactor;
class WebClientAuthenticator;

// One HTTP/1.1 request: completes its head (User-Agent, Authorization, cookies),
// gets a connection from the pool, hands it the head and body, and decides what
// each response means: a 401 or 407 challenge to answer, a redirect to follow, or
// the final answer. Idempotent requests whose connection was lost before an
// answer are sent again. Made by NetHttpClient through make_shared; reactor thread
// only; see WebClientRequest for the caller's contract.
//
// The time before the request is written is bounded by the connector's connect
// deadline; a connect that fails for any reason reaches the error handler as
// ConnectFailed.
class NetHttpClientRequest : public WebClientRequest,
                             public std::enable_shared_from_this<NetHttpClientRequest> {
public:
    static const Duration kDefaultResponseTimeout;
    static const Duration kDefaultBodyTimeout;
    static constexpr uint64_t kMaxRedirects = 10;
    static constexpr uint64_t kMaxRetries = 4;

    // Where the request stands. state() folds these into the caller's numbers:
    // WaitingForConnection and Connecting are both WaitingForConnection, Answered
    // keeps Sending or Sent, Cancelled keeps what it was cancelled in.
    enum class Phase {
        New,
        // The pool has been asked for a connection.
        WaitingForConnection,
        // A connection is held and opening for this request.
        Connecting,
        // The head is out; a chunked body is still coming from the caller.
        Sending,
        // The request is out; waiting for the answer.
        Sent,
        // The final response went to the caller.
        Answered,
        Failed,
        Cancelled,
    };

    NetHttpClientRequest(std::shared_ptr<Reactor> reactor, std::shared_ptr<HttpConnectionPool> pool,
                         std::shared_ptr<WebClientAuthenticator> authenticator,
                         StringSection method, StringSection scheme, StringSection authority,
                         StringSection connectAuthority, StringSection path);
    ~NetHttpClientRequest() override;
    NetHttpClientRequest(const NetHttpClientRequest&) = delete;
    NetHttpClientRequest& operator=(const NetHttpClientRequest&) = delete;

    void setResponseHandler(
        const Delegate<void(const std::shared_ptr<WebClientResponse>&)>& handler) override;
    void setErrorHandler(const Delegate<void(unsigned)>& handler) override;
    void setResponseTimeout(const Duration& timeout) override { responseTimeout_ = timeout; }
    void setBodyTimeout(const Duration& timeout) override { bodyTimeout_ = timeout; }
    MessageHeaders& headers() override { return head_; }
    void setCloseConnection() override;
    void setFollowRedirects(bool follow) override { followRedirects_ = follow; }
    void send(const void* data, uint64_t length) override;
    void startStreaming() override;
    std::shared_ptr<DataSinkImpl<BufferChainPtr>> bodySink() override { return bodySink_; }
    unsigned state() const override;
    void cancel() override;
    void setRawStream() override { rawStream_ = true; }

    void setCookieStore(std::shared_ptr<CookieStore> store) { cookieStore_ = std::move(store); }
    void setUserAgent(const std::string& userAgent) { userAgent_ = userAgent; }
    const std::string& url() const { return url_; }

    // From the connection. onResponse answers true when the response went to the
    // caller, false when the request goes on and the connection drops it.
    bool onResponse(const std::shared_ptr<NetHttpClientResponse>& response);
    void onError(unsigned code);

private:
    // How the body goes out: given whole to send(), or streamed by the caller with
    // chunked framing or as it comes (its own Content-Length, or raw).
    enum class BodyFraming { Whole, Chunked, Unframed };

    // What one try of the request holds; a retry, a challenge answer or a redirect
    // starts from a fresh one.
    struct Attempt {
        std::shared_ptr<HttpClientConnection> connection;
    };

    // What the request may still do across its tries.
    struct Allowance {
        bool authChallengeAnswered = false;
        bool proxyChallengeAnswered = false;
        uint64_t redirectsLeft = kMaxRedirects;
        uint64_t retries = 0;
    };

    // The one place the phase changes; logs the move by name.
    void moveTo(Phase next);
    // A connection is held and working for this request.
    bool isAttached() const;
    const std::string& requestScheme();
    std::string schemeOfUrl() const;
    void start(BodyFraming framing);
    void startSend();
    void waitForConnection();
    void onConnection(const std::shared_ptr<HttpClientConnection>& connection);
    void onConnectResult(bool ok);
    void pumpBody();
    bool answerChallenge(const MessageHeaders& response,
                         const std::shared_ptr<WebClientAuthenticator>& authenticator,
                         const std::string& url, bool proxy);
    void replaceAuthorization(bool proxy, const std::string& value);
    void resendAfterChallenge(bool proxy);
    bool followRedirect(const MessageHeaders& response);
    bool mayRetry(unsigned code) const;
    bool isIdempotentMethod() const;

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<HttpConnectionPool> pool_;
    std::shared_ptr<WebClientAuthenticator> authenticator_;
    std::shared_ptr<CookieStore> cookieStore_;
    std::string url_;
    // The scheme the pool is asked for, from url_; empty until first asked.
    std::string requestScheme_;
    std::string connectAuthority_;
    bool secure_ = false;
    Delegate<void(const std::shared_ptr<WebClientResponse>&)> responseHandler_;
    Delegate<void(unsigned)> errorHandler_;
    Duration responseTimeout_ = kDefaultResponseTimeout;
    Duration bodyTimeout_ = kDefaultBodyTimeout;
    Phase phase_ = Phase::New;
    // What state() keeps showing once cancelled.
    unsigned stateWhenCancelled_ = New;
    MessageHeaders head_;
    bool hasCallerAuthorization_ = false;
    std::vector<uint8_t> body_;
    BodyFraming framing_ = BodyFraming::Whole;
    bool closeConnection_ = false;
    bool followRedirects_ = false;
    bool rawStream_ = false;
    Attempt attempt_;
    Allowance allowance_;
    AsyncHandle handle_;
    std::shared_ptr<DataSinkImpl<BufferChainPtr>> bodySink_;
    std::shared_ptr<DataSourceImpl<BufferChainPtr>> bodySource_;
    std::string userAgent_;
};

const char* toString(NetHttpClientRequest::Phase phase);

}  // namespace quorvel
