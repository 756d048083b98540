/*
 * Takes URLs apart and builds new ones by searching the text, without decoding it. Most Uri
 * accessors rest on authorityStart and authorityEnd, which search again on each call, and they
 * return views into text_ that are valid only while that string lives unchanged. When the first
 * colon is not followed by "//" there is no authority, and path and query are then empty too. The
 * free functions return new strings; resolveUrl and loggableUrl use a local Uri to find the parts.
 */
#include "http/message/uri.h"

#include <cstring>

namespace quorvel {

namespace {

bool isAlpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
bool startsWithScheme(StringSection text) {
    if (text.empty() || !isAlpha(*text.begin())) {
        return false;
    }
    for (const char c : text.view().substr(1)) {
        if (c == ':') {
            return true;
        }
        // A '/' before the colon ends the scan, so "a/b:c" counts as a relative reference.
        if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return false;
}

StringSection whole(const std::string& text) {
    return StringSection(text, 0);
}

}  // namespace

uint64_t Uri::authorityStart() const {
    const size_t colon = text_.find(':');
    // When the colon is the last character, colon + 1 equals the size, which compare accepts and
    // treats as an empty, unequal range.
    if (colon == std::string::npos || text_.compare(colon + 1, 2, "//") != 0) {
        return StringSection::npos;
    }
    return colon + 3;
}

uint64_t Uri::authorityEnd(uint64_t start) const {
    const size_t end = text_.find_first_of("/?#", start);
    return end == std::string::npos ? text_.size() : end;
}

StringSection Uri::scheme() const {
    const size_t colon = text_.find(':');
    return colon == std::string::npos ? StringSection() : StringSection(text_, 0, colon);
}

StringSection Uri::authority() const {
    const uint64_t start = authorityStart();
    if (start == StringSection::npos) {
        return StringSection();
    }
    return StringSection(text_, start, authorityEnd(start) - start);
}

StringSection Uri::hostPort() const {
    const StringSection whole = authority();
    // The last '@' divides, so "u@v@h" gives "h" here and "u@v" in userInfo().
    const uint64_t at = whole.rfind('@');
    return at == StringSection::npos ? whole : whole.substr(at + 1);
}

StringSection Uri::userInfo() const {
    const StringSection whole = authority();
    const uint64_t at = whole.rfind('@');
    return at == StringSection::npos ? StringSection() : whole.substr(0, at);
}

StringSection Uri::host() const {
    const StringSection hostPort = this->hostPort();
    // An IPv6 address contains colons itself, so a bracketed host ends at ']' and not at the first
    // ':'. "[::1]:80" gives "[::1]", brackets included.
    if (!hostPort.empty() && *hostPort.begin() == '[') {
        const uint64_t close = hostPort.find(']');
        return close == StringSection::npos ? hostPort : hostPort.substr(0, close + 1);
    }
    return hostPort.substr(0, hostPort.find(':'));
}

StringSection Uri::path() const {
    const StringSection rest = pathAndQuery();
    return rest.substr(0, rest.find('?'));
}

StringSection Uri::query() const {
    const uint64_t start = authorityStart();
    if (start == StringSection::npos) {
        return StringSection();
    }
    const size_t question = text_.find('?', start);
    return question == std::string::npos ? StringSection() : StringSection(text_, question + 1);
}

StringSection Uri::pathAndQuery() const {
    const uint64_t start = authorityStart();
    if (start == StringSection::npos) {
        return StringSection();
    }
    const uint64_t end = authorityEnd(start);
    if (end == text_.size() || text_[end] != '/') {
        return StringSection();
    }
    return StringSection(text_, end);
}

std::string makeUrl(StringSection scheme, StringSection authority, StringSection path) {
    std::string url = scheme.str();
    url.append("://");
    url.append(authority.view());
    // An empty path becomes "/", and a path without a leading slash gets one, so it cannot run
    // into the authority.
    if (path.empty() || *path.begin() != '/') {
        url.push_back('/');
    }
    url.append(path.view());
    return url;
}

std::string resolveUrl(const std::string& base, StringSection reference) {
    if (reference.empty()) {
        return base;
    }
    if (startsWithScheme(reference)) {
        return reference.str();
    }
    const Uri baseUri(base);
    // Must come before the test for a single '/', which would also match and would join the
    // reference to the base's own authority.
    if (reference.view().starts_with("//")) {
        return baseUri.scheme().str() + ":" + reference.str();
    }
    if (*reference.begin() == '/') {
        return makeUrl(baseUri.scheme(), baseUri.authority(), reference);
    }
    const StringSection basePath = baseUri.path();
    const uint64_t lastSlash = basePath.rfind('/');
    if (lastSlash == StringSection::npos) {
        return makeUrl(baseUri.scheme(), baseUri.authority(), reference);
    }
    const std::string path = basePath.substr(0, lastSlash + 1).str() + reference.str();
    return makeUrl(baseUri.scheme(), baseUri.authority(), whole(path));
}

std::string appendQueryParameters(StringSection url,
                                  const std::map<std::string, std::string>& parameters) {
    std::string out = url.str();
    // Only the first parameter of a URL without a query gets '?': "u" with a=1 and b=2 gives
    // "u?a=1&b=2". Names and values are appended as they stand, in the map's key order.
    bool hasQuery = url.find('?') != StringSection::npos;
    for (const auto& [name, value] : parameters) {
        out.push_back(hasQuery ? '&' : '?');
        hasQuery = true;
        out.append(name);
        out.push_back('=');
        out.append(value);
    }
    return out;
}

std::string appendUrlPath(const std::string& base, StringSection path) {
    if (base.empty() || path.empty()) {
        return base;
    }
    std::string out = base.back() == '/' ? base.substr(0, base.size() - 1) : base;
    out.push_back('/');
    out.append(*path.begin() == '/' ? path.view().substr(1) : path.view());
    return out;
}

std::string replaceUrlScheme(const std::string& url, StringSection scheme) {
    const size_t colon = url.find(':');
    if (colon == std::string::npos) {
        return url;
    }
    // The kept part starts at the colon, so `scheme` is passed without one.
    return scheme.str() + url.substr(colon);
}

namespace {

// "a=1&b" becomes "a=&b": the names say what was asked, the values may be secrets.
std::string queryNamesOnly(StringSection query) {
    std::string out;
    bool inValue = false;
    for (const char c : query.view()) {
        if (c == '&') {
            inValue = false;
        } else if (inValue) {
            continue;
        } else if (c == '=') {
            inValue = true;
        }
        // The '=' that starts a value is written too, so "a=" remains distinct from a bare "a".
        out.push_back(c);
    }
    return out;
}

}  // namespace

std::string loggableUrl(const std::string& url) {
    const Uri uri(url);
    // The pointers below are subtracted from text.data(), so they must point into the Uri's own
    // string, the one authority() views.
    const std::string& text = uri.text();
    const StringSection authority = uri.authority();
    const uint64_t at = authority.rfind('@');
    const char* prefixEnd = at == StringSection::npos ? text.data() : authority.begin();
    const char* afterUserInfo = at == StringSection::npos ? text.data() : authority.at(at + 1);
    const size_t question = text.find('?', static_cast<size_t>(afterUserInfo - text.data()));
    const char* textEnd = text.data() + text.size();
    // Points past the '?', so the second piece includes it. Without a query it equals textEnd and
    // the names part is empty.
    const char* queryStart = question == std::string::npos ? textEnd : text.data() + question + 1;
    std::string out(text.data(), prefixEnd);
    out.append(afterUserInfo, queryStart);
    out.append(queryNamesOnly(StringSection(queryStart, textEnd)));
    return out;
}

}  // namespace quorvel
