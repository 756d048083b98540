/*
 * Runs a base URL through the Uri accessors, the cookie domain helpers, reference resolution and
 * path appending, and percent-decodes the reference. Only the split of the authority is checked
 * for its result.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/base/bad_format_error.h"
#include "http/cookies/cookie_domain.h"
#include "http/message/percent_encoding.h"
#include "http/message/uri.h"

using namespace quorvel;

// Input: a base URL, a newline, a reference.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\n');
    const std::string base = input.substr(0, split);
    const std::string reference =
        split == std::string::npos ? std::string() : input.substr(split + 1);
    const Uri uri(base);
    uri.scheme();
    uri.host();
    uri.path();
    uri.query();
    uri.pathAndQuery();
    // What a connection goes to never carries user information, and the two put
    // the authority back together.
    const StringSection hostPort = uri.hostPort();
    const StringSection userInfo = uri.userInfo();
    const bool hasUserInfo = uri.authority().rfind('@') != StringSection::npos;
    // For "u:p@h:80" the parts must be "u:p" and "h:80". The flag tells "@h", with empty user
    // information, from plain "h", and the last '@' is the one that divides.
    if (hostPort.find('@') != StringSection::npos ||
        (hasUserInfo ? userInfo.str() + "@" + hostPort.str() : hostPort.str()) !=
            uri.authority().str()) {
        std::abort();
    }
    isCookieHost(hostOf(uri.authority()));
    cookieDomainKey(uri.host());
    const Uri resolved(resolveUrl(base, StringSection(reference, 0)));
    resolved.pathAndQuery();
    loggableUrl(base);
    appendUrlPath(base, StringSection(reference, 0));
    // Only decoding may throw BadFormatError; from the calls above, outside the try, it would end
    // the run as a failure.
    try {
        percentDecode(reference);
    } catch (const BadFormatError&) {
    }
    return 0;
}
