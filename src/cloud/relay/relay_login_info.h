#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cloud/service/service_login_info.h"

namespace quorvel {

// What the cloud service's device login answers: the relay to use and the values
// that open and keep its session.
struct RelayLoginInfo {
    // The relay's host and optional port.
    std::string relayHost;
    // Every KEY=value line whose key does not start with '$', for the relay host's
    // cookie store.
    HeaderPairs cookies;
    // "RELAY_SESSION" is "local" in any letter case.
    bool local = false;
    // "$PROTOCOL" in lower case.
    std::string scheme;
    // "$SSOTKP": the single-sign-on value; never logged.
    std::string ssoToken;
};

// The longest login text the service may send.
constexpr uint64_t kMaxRelayLoginInfoSize = 524'288;

// The relay host on the first line, then KEY=value lines up to the first empty
// one; lines may end in "\r\n". Empty for a text that is not one: an empty first
// line, a line without key or value, or a relay host that is not a host name or
// address with an optional port. Never throws.
std::shared_ptr<RelayLoginInfo> parseRelayLoginInfo(std::string_view text);

}  // namespace quorvel
