/*
 * Makes requests that carry the shared login session, the base URL and the ensure-login choice
 * fixed at construction. The client holds no login state of its own: headers and token are read
 * and written through the session, so a change made here is seen by others using that session.
 */
#include "cloud/service/cloud_service_client.h"

#include "cloud/service/cloud_service_request.h"
#include "cloud/service/http_cloud_service_login_session.h"

namespace quorvel {

CloudServiceClient::CloudServiceClient(std::shared_ptr<Reactor> reactor,
                                       std::shared_ptr<HttpClient> httpClient,
                                       std::shared_ptr<HttpCloudServiceLoginSession> session,
                                       Uri baseUrl, bool ensureLogin)
    : reactor_(std::move(reactor)),
      httpClient_(std::move(httpClient)),
      session_(std::move(session)),
      baseUrl_(std::move(baseUrl)),
      ensureLogin_(ensureLogin) {}

std::string CloudServiceClient::host() {
    return baseUrl_.host().str();
}

std::shared_ptr<WebClientRequest> CloudServiceClient::createRequest(StringSection method,
                                                                    StringSection path) {
    return std::make_shared<CloudServiceRequest>(reactor_, httpClient_, session_, method, baseUrl_,
                                                 path, ensureLogin_);
}

// The reference points into the session's login info, not into this client, and is good only while
// that info object lives.
const HeaderPairs& CloudServiceClient::extraHeaders() {
    return session_->loginInfo()->headers;
}

void CloudServiceClient::addSessionHeader(const std::string& name, const std::string& value) {
    session_->addSessionHeader(name, value);
}

// Changes the current login info in place and starts no login.
void CloudServiceClient::setLoginToken(const std::string& token) {
    session_->loginInfo()->token = token;
}

}  // namespace quorvel
