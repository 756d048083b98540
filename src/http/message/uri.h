#pragma once

#include <map>
#include <string>

#include "foundation/base/string_section.h"

namespace quorvel {

// A URL as text (scheme://authority/path?query). The parts are positional cuts of
// the text, computed on each call, never validated, decoded or normalised; each is
// a section into this object's text, empty when absent.
class Uri {
public:
    explicit Uri(std::string text) : text_(std::move(text)) {}

    std::string toString() const { return text_; }
    const std::string& text() const { return text_; }

    // Before the first ':'.
    StringSection scheme() const;
    // Only after "scheme://": up to the next '/', '?' or '#'. Includes user
    // information and port when present.
    StringSection authority() const;
    // The authority without user information and port; a bracketed IPv6 literal
    // keeps its brackets ("[::1]").
    StringSection host() const;
    // The authority without user information: what a connection goes to and what
    // "Host" names.
    StringSection hostPort() const;
    // Before the last '@' of the authority; empty when it has none.
    StringSection userInfo() const;
    // From the '/' after the authority up to the first '?'.
    StringSection path() const;
    // After the first '?' that follows "://".
    StringSection query() const;
    // From the '/' after the authority to the end.
    StringSection pathAndQuery() const;

private:
    // Where the authority starts, or npos when the text has no "scheme://".
    uint64_t authorityStart() const;
    uint64_t authorityEnd(uint64_t start) const;

    std::string text_;
};

// scheme "://" authority path, with a "/" in front of a path that lacks one.
std::string makeUrl(StringSection scheme, StringSection authority, StringSection path);
// `reference` resolved against `base`. A reference is absolute only when it starts
// with a scheme and ':'; "." and ".." segments stay; the base's query never carries.
std::string resolveUrl(const std::string& base, StringSection reference);
// Each parameter in name order, after '?' (the first, when the URL has none) or '&';
// nothing is percent-encoded.
std::string appendQueryParameters(StringSection url,
                                  const std::map<std::string, std::string>& parameters);
// base + "/" + path with one slash at the seam; the base alone when either is empty.
std::string appendUrlPath(const std::string& base, StringSection path);
// `scheme` followed by the URL from its first ':'.
std::string replaceUrlScheme(const std::string& url, StringSection scheme);
// The URL for a log line: no user information, and query names without values.
std::string loggableUrl(const std::string& url);

}  // namespace quorvel
