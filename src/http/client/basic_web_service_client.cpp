/*
 * Turns the relative URLs of one web service into requests on a shared HttpClient, resolving each
 * against the fixed base URL.
 */
#include "http/client/basic_web_service_client.h"

#include "http/client/http_client.h"
#include "http/client/url_request.h"
#include "http/message/section_of.h"
#include "http/message/uri.h"

namespace quorvel {

BasicWebServiceClient::BasicWebServiceClient(std::shared_ptr<HttpClient> client,
                                             const std::string& baseUrl)
    : client_(std::move(client)), baseUrl_(baseUrl) {}

std::string BasicWebServiceClient::host() {
    return Uri(baseUrl_).host().str();
}

std::shared_ptr<WebClientRequest> BasicWebServiceClient::createRequest(StringSection method,
                                                                       StringSection relativeUrl) {
    return createUrlRequest(*client_, method, Uri(resolveUrl(baseUrl_, relativeUrl)));
}

std::string BasicWebServiceClient::apiPrefix() {
    return "/api";
}

const std::vector<std::pair<std::string, std::string>>& BasicWebServiceClient::extraHeaders() {
    // Static because callers get a reference, which must stay valid after the call.
    static const std::vector<std::pair<std::string, std::string>> kNone;
    return kNone;
}

}  // namespace quorvel
