#pragma once

#include <string>

#include "foundation/base/string_section.h"

namespace quorvel {

class MessageHeaders;

// Where a client keeps cookies between requests. Reactor thread.
class CookieStore {
public:
    virtual ~CookieStore() = default;
    // Takes every "Set-Cookie" field of a response to `url`. Never throws for what
    // the server sent: a malformed cookie or attribute is skipped.
    virtual void storeCookies(const std::string& url, const MessageHeaders& response) = 0;
    // One session cookie for a host, given by the host application.
    virtual void storeCookie(StringSection domain, StringSection name, StringSection value) = 0;
    // Adds one "Cookie" field with what matches `url`, when anything does.
    virtual void addCookies(const std::string& url, MessageHeaders& request, bool secure) = 0;
};

}  // namespace quorvel
