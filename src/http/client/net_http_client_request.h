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
class NetHttpClientRequest : public WebClientRequest,
                             public std::enable_shared_from_this<NetHttpClientRequest> {
public:
    static const Duration kDefaultResponseTimeout;
    static const Duration kDefaultBodyTimeout;
    static constexpr uint64_t kMaxRedirects = 10;
    static constexpr uint64_t kMaxRetries = 4;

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
    unsigned state() const override { return state_; }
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
    std::string requestScheme() const;
    void startSend(bool chunked);
    void askForConnection();
    void onConnection(const std::shared_ptr<HttpClientConnection>& connection);
    void onConnectResult(bool ok);
    void pumpBody();
    bool answerChallenge(const MessageHeaders& response,
                         const std::shared_ptr<WebClientAuthenticator>& authenticator,
                         const std::string& url, bool proxy);
    void replaceAuthorization(bool proxy, const std::string& value);
    void resendAfterChallenge(bool proxy);
    bool followRedirect(const MessageHeaders& response);
    void releaseConnection();
    bool isIdempotentMethod() const;

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<HttpConnectionPool> pool_;
    std::shared_ptr<WebClientAuthenticator> authenticator_;
    std::shared_ptr<CookieStore> cookieStore_;
    std::string url_;
    std::string connectAuthority_;
    bool secure_ = false;
    std::shared_ptr<HttpClientConnection> connection_;
    Delegate<void(const std::shared_ptr<WebClientResponse>&)> responseHandler_;
    Delegate<void(unsigned)> errorHandler_;
    Duration responseTimeout_ = kDefaultResponseTimeout;
    Duration bodyTimeout_ = kDefaultBodyTimeout;
    unsigned state_ = New;
    MessageHeaders head_;
    bool hasCallerAuthorization_ = false;
    bool authChallengeAnswered_ = false;
    bool proxyChallengeAnswered_ = false;
    std::vector<uint8_t> body_;
    bool chunked_ = false;
    bool closeConnection_ = false;
    bool followRedirects_ = false;
    bool attached_ = false;
    bool delivered_ = false;
    bool streaming_ = false;
    bool cancelled_ = false;
    bool errorReported_ = false;
    uint64_t redirectsLeft_ = kMaxRedirects;
    uint64_t retries_ = 0;
    AsyncHandle handle_;
    std::shared_ptr<DataSinkImpl<BufferChainPtr>> bodySink_;
    std::shared_ptr<DataSourceImpl<BufferChainPtr>> bodySource_;
    std::string userAgent_;
    bool rawStream_ = false;
};

}  // namespace quorvel
