#pragma once

#include <string>

#include "foundation/base/string_section.h"

// How the cookie store names hosts and groups cookies by domain.
namespace quorvel {

// The authority without user information and without a numeric port; a bracketed
// IPv6 literal without a port stays whole.
StringSection hostOf(StringSection authority);
// An IPv4 literal, a bracketed IPv6 literal, or only letters, digits, '-' and '.'.
bool isCookieHost(StringSection host);
// An IP literal itself; otherwise the last two labels and what lies between them,
// in lower case ("W.B.c" gives "b.c"); empty for a text of fewer than two labels.
std::string cookieDomainKey(StringSection text);

}  // namespace quorvel
