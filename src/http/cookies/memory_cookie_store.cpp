#include "http/cookies/memory_cookie_store.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/base/bad_format_error.h"
#include "foundation/base/time_provider.h"
#include "foundation/log/logger.h"
#include "http/cookies/cookie_domain.h"
#include "http/message/http_constants.h"
#include "http/message/http_date.h"
#include "http/message/lexical.h"
#include "http/message/message_headers.h"
#include "http/message/segments.h"
#include "http/message/uri.h"

namespace quorvel {

namespace {

const Logger logger("cookiestore");

// 0 marks a session cookie, so a date at the epoch (a common way to delete one)
// must stay a time that has passed.
constexpr Time kEarliestExpiry{1};

bool domainMatches(StringSection host, StringSection domain) {
    return hasSegmentSuffix(host, domain, '.', SegmentCase::IgnoreAscii);
}

bool sameDomain(const std::string& a, const std::string& b) {
    return equalsIgnoreCase(StringSection(a, 0), StringSection(b, 0));
}

bool hasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// RFC 6265 5.1.4: the request path up to, not including, its last '/'; "/" when
// that leaves nothing.
std::string defaultPath(StringSection requestPath) {
    const uint64_t lastSlash = requestPath.rfind('/');
    if (requestPath.empty() || *requestPath.begin() != '/' || lastSlash == 0) {
        return "/";
    }
    return requestPath.substr(0, lastSlash).str();
}

}  // namespace

void MemoryCookieStore::purgeExpired() {
    const Time now = timeProvider_->now();
    std::erase_if(cookies_, [now](const auto& entry) {
        return entry.second.expiry.isValid() && entry.second.expiry <= now;
    });
}

void MemoryCookieStore::storeCookies(const std::string& url, const MessageHeaders& response) {
    purgeExpired();
    const Uri uri(url);
    const StringSection host = hostOf(uri.authority());
    if (!isCookieHost(host)) {
        return;
    }
    for (const auto& field : response) {
        if (equalsIgnoreCase(field.name(), httpheader::SetCookie)) {
            parseSetCookie(url, host, field.value());
        }
    }
}

void MemoryCookieStore::parseSetCookie(const std::string& url, StringSection host,
                                       StringSection text) {
    StringSection pair = splitAtChar(text, ';', true);
    Cookie cookie;
    cookie.name = splitAtChar(pair, '=', true).str();
    cookie.value = pair.trim().str();
    if (cookie.name.empty() || cookie.value.empty()) {
        return;
    }
    const Time now = timeProvider_->now();
    while (!text.empty()) {
        StringSection attribute = splitAtChar(text, ';', true);
        const StringSection name = splitAtChar(attribute, '=', true);
        const StringSection value = attribute.trim();
        if (equalsIgnoreCase(name, "Domain")) {
            if (!domainMatches(host, value)) {
                logf(logger, log::Notice, "Attempt to set cookie on domain %s from URL %s",
                     value.str(), loggableUrl(url));
                return;
            }
            cookie.domain = value.str();
        } else if (equalsIgnoreCase(name, "Path")) {
            cookie.path = value.str();
        } else if (equalsIgnoreCase(name, "Expires")) {
            try {
                cookie.expiry = std::max(parseHttpDate(value), kEarliestExpiry);
            } catch (const BadFormatError& e) {
                logf(logger, log::Debug, "Ignoring cookie expiry %s: %s", value.str(), e.what());
            }
        } else if (equalsIgnoreCase(name, "Max-Age")) {
            uint64_t seconds = 0;
            if (value.tryParseNumber(seconds, false)) {
                seconds = std::min<uint64_t>(seconds, std::numeric_limits<uint32_t>::max());
                cookie.expiry = std::max(now + Duration::seconds(static_cast<int64_t>(seconds)),
                                         kEarliestExpiry);
            } else {
                logf(logger, log::Debug, "Ignoring cookie max-age %s", value.str());
            }
        } else if (equalsIgnoreCase(name, "Secure")) {
            cookie.secure = true;
        }
    }
    if (cookie.domain.empty()) {
        cookie.domain = host.str();
    }
    if (cookie.path.empty()) {
        cookie.path = defaultPath(Uri(url).path());
    }
    putCookie(std::move(cookie));
}

void MemoryCookieStore::storeCookie(StringSection domain, StringSection name, StringSection value) {
    putCookie(
        Cookie{name.str(), value.str(), hostOf(domain).str(), std::string(), Time(), false, 0});
}

void MemoryCookieStore::putCookie(Cookie cookie) {
    // A folded field could carry a line break; it must never reach a request head.
    if (hasLineBreak(cookie.name) || hasLineBreak(cookie.value) || hasLineBreak(cookie.path)) {
        return;
    }
    const std::string key = cookieDomainKey(StringSection(cookie.domain, 0));
    if (key.empty()) {
        logf(logger, log::Notice, "Failed to parse domain %s", cookie.domain);
        return;
    }
    const auto [first, last] = cookies_.equal_range(key);
    const auto found = std::find_if(first, last, [&cookie](const auto& entry) {
        return entry.second.name == cookie.name && entry.second.path == cookie.path &&
               sameDomain(entry.second.domain, cookie.domain);
    });
    const bool expired = cookie.expiry.isValid() && timeProvider_->now() >= cookie.expiry;
    if (found == last) {
        // An expired newcomer could only ever be purged; kept, it would evict a live one.
        if (!expired) {
            cookie.serial = nextSerial_++;
            cookies_.emplace_hint(last, key, std::move(cookie));
            evictOverflow(key);
        }
        return;
    }
    if (expired) {
        cookies_.erase(found);
        return;
    }
    found->second.value = std::move(cookie.value);
    found->second.expiry = cookie.expiry;
    found->second.secure = cookie.secure;
}

void MemoryCookieStore::evictOverflow(const std::string& key) {
    // Entries of one key keep their arrival order, so the first is that domain's oldest.
    if (cookies_.count(key) > kMaxCookiesPerDomain) {
        cookies_.erase(cookies_.find(key));
    }
    if (cookies_.size() > kMaxCookies) {
        cookies_.erase(std::min_element(
            cookies_.begin(), cookies_.end(),
            [](const auto& a, const auto& b) { return a.second.serial < b.second.serial; }));
    }
}

void MemoryCookieStore::addCookies(const std::string& url, MessageHeaders& request, bool secure) {
    purgeExpired();
    const Uri uri(url);
    const StringSection host = hostOf(uri.authority());
    const auto [first, last] = cookies_.equal_range(cookieDomainKey(host));
    std::string text;
    for (auto it = first; it != last; ++it) {
        const Cookie& cookie = it->second;
        if ((cookie.secure && !secure) ||
            !hasSegmentPrefix(uri.path(), StringSection(cookie.path, 0), '/') ||
            !domainMatches(host, StringSection(cookie.domain, 0))) {
            continue;
        }
        if (!text.empty()) {
            text.append("; ");
        }
        text.append(cookie.name).append("=").append(cookie.value);
    }
    if (!text.empty()) {
        request.addField(StringSection(httpheader::Cookie, httpheader::Cookie + 6),
                         StringSection(text, 0));
    }
}

}  // namespace quorvel
