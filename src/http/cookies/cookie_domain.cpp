/*
 * Reduces an authority to its host, checks the host's characters and derives a lower-case key from
 * its last two labels. The check and the key both test for an address literal first, because an
 * address has no parent domain to be cut down to.
 */
#include "http/cookies/cookie_domain.h"

#include <arpa/inet.h>

#include "http/message/lexical.h"
#include "http/message/segments.h"

namespace quorvel {

namespace {

bool isAddressLiteral(StringSection text, int family) {
    const std::string copy = text.str();
    unsigned char address[16];
    // inet_pton stops at the first NUL, so text with one inside would otherwise be judged by its
    // front part alone.
    return copy.find('\0') == std::string::npos && inet_pton(family, copy.c_str(), address) == 1;
}

bool isIpLiteral(StringSection host) {
    if (host.length() >= 2 && *host.begin() == '[' && host.end()[-1] == ']') {
        return isAddressLiteral(host.substr(1, host.length() - 2), AF_INET6);
    }
    return isAddressLiteral(host, AF_INET);
}

bool isHostCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
}

}  // namespace

StringSection hostOf(StringSection authority) {
    const uint64_t at = authority.rfind('@');
    if (at != StringSection::npos) {
        authority = authority.substr(at + 1);
    }
    const uint64_t colon = authority.rfind(':');
    if (colon == StringSection::npos) {
        return authority;
    }
    uint64_t port = 0;
    // Only a number after the last colon is cut off as a port: "a.b:80" gives "a.b", while "a.b:x"
    // is returned whole.
    if (!authority.substr(colon + 1).tryParseNumber(port, false)) {
        return authority;
    }
    return authority.substr(0, colon);
}

bool isCookieHost(StringSection host) {
    if (isIpLiteral(host)) {
        return true;
    }
    for (const char c : host.view()) {
        if (!isHostCharacter(c)) {
            return false;
        }
    }
    return true;
}

std::string cookieDomainKey(StringSection text) {
    if (isIpLiteral(text)) {
        return text.str();
    }
    const char* secondToLast = nullptr;
    const char* last = nullptr;
    for (SegmentIterator it(text, '.'), end; it != end; ++it) {
        secondToLast = last;
        last = it.segment().begin();
    }
    if (secondToLast == nullptr) {
        return std::string();
    }
    std::string key(secondToLast, text.end());
    for (char& c : key) {
        c = asciiLower(c);
    }
    return key;
}

}  // namespace quorvel
