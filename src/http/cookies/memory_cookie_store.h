#pragma once

#include <map>
#include <memory>
#include <string>

#include "foundation/base/time.h"
#include "http/cookies/cookie_store.h"

namespace quorvel {

class TimeProvider;

// Cookies in memory for the life of the client, grouped by domain key in the order
// they first arrived. Domains compare ignoring letter case; paths exactly, segment
// by segment. Expired cookies go at the next store or lookup. Reactor thread.
class MemoryCookieStore : public CookieStore {
public:
    explicit MemoryCookieStore(std::shared_ptr<TimeProvider> timeProvider)
        : timeProvider_(std::move(timeProvider)) {}

    void storeCookies(const std::string& url, const MessageHeaders& response) override;
    void storeCookie(StringSection domain, StringSection name, StringSection value) override;
    void addCookies(const std::string& url, MessageHeaders& request, bool secure) override;

private:
    struct Cookie {
        std::string name;
        std::string value;
        std::string domain;
        std::string path;
        Time expiry;  // 0: a session cookie
        bool secure = false;
    };

    void purgeExpired();
    void parseSetCookie(const std::string& url, StringSection host, StringSection text);
    void putCookie(Cookie cookie);

    std::shared_ptr<TimeProvider> timeProvider_;
    std::multimap<std::string, Cookie> cookies_;
};

}  // namespace quorvel
