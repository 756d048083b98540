/*
 * Splits a URL between the two places a request needs it: scheme, host with port, and target go to
 * the client that creates the request, and user information becomes a header field on the result.
 */
#include "http/client/url_request.h"

#include <string>

#include "foundation/base/bad_format_error.h"
#include "http/auth/credentials.h"
#include "http/client/http_client.h"
#include "http/client/web_client_request.h"
#include "http/message/http_constants.h"
#include "http/message/message_headers.h"
#include "http/message/percent_encoding.h"
#include "http/message/section_of.h"
#include "http/message/uri.h"

namespace quorvel {
namespace {

// A user information text that is not valid percent-encoding is taken as it is.
std::string decoded(const std::string& text) {
    try {
        return percentDecode(text);
    } catch (const BadFormatError&) {
        return text;
    }
}

Credentials credentialsOf(StringSection userInfo) {
    // Only the first colon separates, and it does so before decoding: "a:b:c" gives user "a" with
    // password "b:c", and an encoded colon in the user name stays in the name.
    const uint64_t colon = userInfo.find(':');
    if (colon == StringSection::npos) {
        return Credentials{decoded(userInfo.str()), std::string()};
    }
    return Credentials{decoded(userInfo.substr(0, colon).str()),
                       decoded(userInfo.substr(colon + 1).str())};
}

}  // namespace

std::shared_ptr<WebClientRequest> createUrlRequest(HttpClient& client, StringSection method,
                                                   const Uri& url) {
    StringSection target = url.pathAndQuery();
    if (target.empty()) {
        target = sectionOf("/");
    }
    auto request = client.createRequest(method, url.scheme(), url.hostPort(), target);
    const StringSection userInfo = url.userInfo();
    // Without user information no Authorization field is added here, so the field is left to the
    // caller.
    if (!userInfo.empty()) {
        request->headers().addField(sectionOf(httpheader::Authorization),
                                    sectionOf(makeBasicAuthorization(credentialsOf(userInfo))));
    }
    return request;
}

}  // namespace quorvel
