#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/relay/relay_login_info.h"
#include "foundation/base/async_handle.h"
#include "http/client/web_client_request.h"
#include "http/message/message_headers.h"

namespace quorvel {

class CloudDeviceLoginSession;
class HttpClient;
class Reactor;

// A request to a device through its relay: it waits for the device's relay login,
// goes to the relay host with the relay's scheme and cookies, and when the relay
// answers that its login has expired (401 with "X-Relay: true") logs in again and
// goes out once more. A failed login reports neterror::ProxyAuthFailed. Reactor
// thread only; used once. Dropping it or cancel() drops a pending login result and
// the inner request.
class CloudDeviceRequest : public WebClientRequest {
public:
    static constexpr Duration kDefaultResponseTimeout = Duration::seconds(60);
    // New relay logins one request may ask for after an expiry.
    static constexpr int kMaxRelogins = 1;

    CloudDeviceRequest(std::shared_ptr<Reactor> reactor, std::shared_ptr<HttpClient> httpClient,
                       std::shared_ptr<CloudDeviceLoginSession> session, StringSection method,
                       StringSection path);
    ~CloudDeviceRequest() override;

    void setResponseHandler(
        const Delegate<void(const std::shared_ptr<WebClientResponse>&)>& handler) override;
    void setErrorHandler(const Delegate<void(unsigned)>& handler) override;
    void setResponseTimeout(const Duration& timeout) override;
    void setBodyTimeout(const Duration& timeout) override;
    MessageHeaders& headers() override { return headers_; }
    void setCloseConnection() override;
    void setFollowRedirects(bool follow) override;
    void send(const void* data, uint64_t length) override;
    void startStreaming() override;
    // Usable before the inner request exists; what it takes reaches the relay once
    // the login is known.
    std::shared_ptr<DataSinkImpl<BufferChainPtr>> bodySink() override { return sink_; }
    unsigned state() const override;
    void cancel() override;

private:
    void login();
    void sendStep(unsigned code, const std::shared_ptr<RelayLoginInfo>& info);
    void configureInner();
    void onReply(const std::shared_ptr<WebClientResponse>& response);
    void onError(unsigned code);
    void relayBody();
    bool isLoginExpiry(const MessageHeaders& head) const;

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<HttpClient> httpClient_;
    std::shared_ptr<CloudDeviceLoginSession> session_;
    std::string method_;
    std::string path_;
    Delegate<void(const std::shared_ptr<WebClientResponse>&)> responseHandler_;
    Delegate<void(unsigned)> errorHandler_;
    Duration responseTimeout_ = kDefaultResponseTimeout;
    std::optional<Duration> bodyTimeout_;
    MessageHeaders headers_;
    bool closeConnection_ = false;
    bool followRedirects_ = false;
    bool bodyGiven_ = false;
    std::vector<char> body_;
    bool waitingForLogin_ = false;
    int relogins_ = 0;
    std::shared_ptr<WebClientRequest> inner_;
    std::shared_ptr<DataSinkImpl<BufferChainPtr>> sink_;
    std::shared_ptr<DataSourceImpl<BufferChainPtr>> source_;
    AsyncHandle handle_;
};

}  // namespace quorvel
