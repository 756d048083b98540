#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cloud/relay/relay_login_client.h"
#include "cloud/service/bounded_body_reader.h"
#include "cloud/service/cloud_error.h"
#include "foundation/base/time.h"
#include "http/auth/credentials.h"

namespace quorvel {

class CloudServiceClient;
class HttpClient;
class Reactor;
class WebClientRequest;
class WebClientResponse;

// The relay login over HTTP: "GET" of "/api/device/login/<device>?rhttpl=1&v=2"
// through the cloud service client, then "GET" of "/?ssotkp=<value>" on the relay
// host; the device id and the single-sign-on value are percent-encoded. Reactor
// thread only.
class HttpRelayLoginClient : public RelayLoginClient {
public:
    static constexpr Duration kResponseTimeout = Duration::seconds(60);
    static constexpr Duration kBodyTimeout = Duration::seconds(60);
    // The sign-on answer's body means nothing to the login: it is read, up to this
    // much, only so that its connection can carry the next request.
    static constexpr uint64_t kMaxSignOnBodySize = 65'536;

    enum class Phase {
        Idle,
        AwaitingLoginReply,
        ReadingLoginInfo,
        AwaitingRelayReply,
        ReadingRelayReply,
        Complete
    };

    HttpRelayLoginClient(std::shared_ptr<Reactor> reactor, std::shared_ptr<HttpClient> httpClient,
                         std::shared_ptr<CloudServiceClient> serviceClient, std::string tenantId,
                         std::string deviceId, Credentials credentials);
    ~HttpRelayLoginClient() override;

    void login(const Handler& handler) override;
    Phase phase() const { return phase_; }

private:
    // The requests and reply of one login, dropped as a whole when it completes.
    struct Attempt {
        std::shared_ptr<WebClientRequest> request;
        std::shared_ptr<WebClientResponse> loginReply;
        std::unique_ptr<BoundedBodyReader> body;
        std::shared_ptr<RelayLoginInfo> info;
        std::unique_ptr<BoundedBodyReader> relayBody;
        // What the sign-on's status decided, given once its body is read.
        unsigned relayCode = clouderror::NoError;
    };

    void onLoginReply(const std::shared_ptr<WebClientResponse>& response);
    void onLoginBody(BoundedBodyReader::Outcome outcome, unsigned code);
    void startRelayRequest();
    void onRelayReply(const std::shared_ptr<WebClientResponse>& response);
    void onRelayBody(BoundedBodyReader::Outcome outcome, unsigned code);
    void onError(unsigned code);
    // False, with a debug line, for an event the current phase does not expect.
    bool expect(Phase phase, const char* event) const;
    void complete(unsigned code);

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<HttpClient> httpClient_;
    std::shared_ptr<CloudServiceClient> serviceClient_;
    std::string tenantId_;
    std::string deviceId_;
    Credentials credentials_;
    Phase phase_ = Phase::Idle;
    Handler handler_;
    std::unique_ptr<Attempt> attempt_;
};

const char* toString(HttpRelayLoginClient::Phase phase);

// Makes the relay login clients of one device of one tenant.
class HttpRelayLoginClientFactory : public RelayLoginClientFactory {
public:
    HttpRelayLoginClientFactory(std::shared_ptr<Reactor> reactor,
                                std::shared_ptr<HttpClient> httpClient,
                                std::shared_ptr<CloudServiceClient> serviceClient,
                                std::string tenantId, std::string deviceId,
                                Credentials credentials);

    std::shared_ptr<RelayLoginClient> createClient() override;
    std::string deviceId() override { return deviceId_; }

private:
    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<HttpClient> httpClient_;
    std::shared_ptr<CloudServiceClient> serviceClient_;
    std::string tenantId_;
    std::string deviceId_;
    Credentials credentials_;
};

}  // namespace quorvel
