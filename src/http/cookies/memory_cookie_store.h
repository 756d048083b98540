#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "foundation/base/time.h"
#include "http/cookies/cookie_store.h"

namespace quorvel {

class TimeProvider;

// Cookies in memory for the life of the client, grouped by domain key in the order
// they first arrived. Domains compare ignoring letter case; paths exactly, segment
// by segment. Expired cookies go at the next store or lookup. A server cannot grow
// the store without bound: past a cap the cookie that arrived first goes (per
// domain key, then in total); replacing a cookie keeps its place. Reactor thread.
class MemoryCookieStore : public CookieStore {
public:
    static constexpr uint64_t kMaxCookiesPerDomain = 50;
    static constexpr uint64_t kMaxCookies = 3000;

    explicit MemoryCookieStore(std::shared_ptr<TimeProvider> timeProvider)
        : timeProvider_(std::move(timeProvider)) {}

    void storeCookies(const std::string& url, const MessageHeaders& response) override;
    void storeCookie(StringSection domain, StringSection name, StringSection value) override;
    void addCookies(const std::string& url, MessageHeaders& request, bool secure) override;

    uint64_t cookieCount() const { return cookies_.size(); }

private:
    struct Cookie {
        std::string name;
        std::string value;
        std::string domain;
        std::string path;
        Time expiry;  // 0: a session cookie
        bool secure = false;
        uint64_t serial = 0;  // arrival order across all domains
    };

    void purgeExpired();
    void parseSetCookie(const std::string& url, StringSection host, StringSection text);
    void putCookie(Cookie cookie);
    // Drops the earliest arrivals once `key`'s domain or the whole store is over its cap.
    void evictOverflow(const std::string& key);

    std::shared_ptr<TimeProvider> timeProvider_;
    std::multimap<std::string, Cookie> cookies_;
    uint64_t nextSerial_ = 0;
};

}  // namespace quorvel
