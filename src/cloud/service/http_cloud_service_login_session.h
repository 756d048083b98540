#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cloud/service/bounded_body_reader.h"
#include "cloud/service/cloud_service_login_session.h"
#include "foundation/base/time.h"

namespace quorvel {

class HttpClient;
class Reactor;
class WebClientRequest;
class WebClientResponse;

// The service login over HTTP: "api/login/token" (Basic credentials) for a token,
// "api/version" (the bearer token) to check a held token and learn the session id.
// Reactor thread only, or under the reactor lock. Dropping the session ends a
// running login; its waiting callers then get no call.
class HttpCloudServiceLoginSession : public CloudServiceLoginSession {
public:
    // The token reply is a small JSON object; anything longer is not one.
    static constexpr uint64_t kMaxReplySize = 64 * 1024;
    static constexpr Duration kResponseTimeout = Duration::seconds(60);
    static constexpr Duration kBodyTimeout = Duration::seconds(60);

    HttpCloudServiceLoginSession(std::shared_ptr<Reactor> reactor,
                                 std::shared_ptr<HttpClient> httpClient, Uri loginUrl);
    ~HttpCloudServiceLoginSession() override;

    void login(const AsyncHandle& owner, Completion completion) override;
    bool setCredentials(const Credentials& credentials) override;
    void addSessionHeader(const std::string& name, const std::string& value) override;
    bool isLoggedIn() const override;
    void reset() override;
    std::shared_ptr<ServiceLoginInfo> loginInfo() const override { return info_; }
    Uri loginUrl() const override { return loginUrl_; }

    // The token and session id the host hands over; the pair is appended as given.
    void setLoginInfo(const std::string& token, const std::string& sessionId);

private:
    struct PendingLogin {
        AsyncStub owner;
        Completion completion;
    };
    // One login request and its reply, dropped as a whole.
    struct Exchange {
        bool tokenCheck = false;
        std::shared_ptr<WebClientRequest> request;
        std::shared_ptr<WebClientResponse> response;
        std::unique_ptr<BoundedBodyReader> body;
    };

    std::shared_ptr<ServiceLoginInfo> freshInfo() const;
    void startLogin();
    std::string requestPath(bool tokenCheck) const;
    void onResponse(const std::shared_ptr<WebClientResponse>& response);
    void onError(unsigned code);
    void onBody(BoundedBodyReader::Outcome outcome, unsigned code);
    void onLoggedIn(const std::shared_ptr<WebClientResponse>& response);
    void complete(unsigned code, std::shared_ptr<ServiceLoginInfo> info);

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<HttpClient> httpClient_;
    Uri loginUrl_;
    Credentials credentials_;
    std::vector<PendingLogin> pending_;
    std::unique_ptr<Exchange> running_;
    std::shared_ptr<ServiceLoginInfo> info_;
    HeaderPairs sessionHeaders_;
    AsyncHandle handle_;
};

}  // namespace quorvel
