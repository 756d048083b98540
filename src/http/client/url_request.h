#pragma once

#include <memory>

#include "foundation/base/string_section.h"

namespace quorvel {

class HttpClient;
class Uri;
class WebClientRequest;

// A request for `url` made by `client`, unstarted: the connection goes to, and
// "Host" names, the URL's host and port only. User information in the URL is the
// caller's credentials: user name and password (percent-decoded) go as a Basic
// "Authorization" field, never into a host name or a log line. The target is the
// URL's path and query, "/" when it has none.
std::shared_ptr<WebClientRequest> createUrlRequest(HttpClient& client, StringSection method,
                                                   const Uri& url);

}  // namespace quorvel
