#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cloud/service/service_login_info.h"
#include "foundation/base/async_handle.h"
#include "http/client/web_client_request.h"
#include "http/message/message_headers.h"
#include "http/message/uri.h"

namespace quorvel {

class HttpClient;
class HttpCloudServiceLoginSession;
class Reactor;

// A request to the cloud service that carries the service session id and the
// host's extra fields and, with `ensureLogin`, waits for the service login and
// adds the bearer token. Only a 200 reply reaches the response handler; a 401
// resets the login and reports neterror::AuthFailed, any other status
// neterror::LoginFailed. Reactor thread only; used once. Dropping it or cancel()
// drops a pending login result and the inner request.
class CloudServiceRequest : public WebClientRequest {
public:
    static constexpr Duration kResponseTimeout = Duration::seconds(60);

    CloudServiceRequest(std::shared_ptr<Reactor> reactor, std::shared_ptr<HttpClient> httpClient,
                        std::shared_ptr<HttpCloudServiceLoginSession> session, StringSection method,
                        const Uri& baseUrl, StringSection path, bool ensureLogin);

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
    std::shared_ptr<DataSinkImpl<BufferChainPtr>> bodySink() override;
    unsigned state() const override;
    void cancel() override;

    // Added after the token in the bearer field ("X-Bearer <token>;<tenant>"),
    // percent-encoded so that it cannot end the field or add to it.
    void setTenantId(const std::string& tenantId) { tenantId_ = tenantId; }
    bool ensuresLogin() const { return ensureLogin_; }

private:
    void sendStep(unsigned code, const std::shared_ptr<ServiceLoginInfo>& info);
    void onReply(const std::shared_ptr<WebClientResponse>& response);
    void onError(unsigned code);
    void fail(unsigned code);

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<HttpClient> httpClient_;
    std::shared_ptr<HttpCloudServiceLoginSession> session_;
    const bool ensureLogin_;
    Delegate<void(const std::shared_ptr<WebClientResponse>&)> responseHandler_;
    Delegate<void(unsigned)> errorHandler_;
    MessageHeaders headers_;
    bool bodyGiven_ = false;
    std::vector<char> body_;
    bool waitingForLogin_ = false;
    std::string tenantId_;
    std::shared_ptr<WebClientRequest> inner_;
    AsyncHandle handle_;
};

}  // namespace quorvel
