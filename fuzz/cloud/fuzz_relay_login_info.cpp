// Relay login text as the cloud service sends it: the parser refuses by an empty
// result, never by throwing, and what it accepts names a host and carries only
// complete KEY=value pairs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloud/relay/relay_login_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto info = quorvel::parseRelayLoginInfo(text);
    if (!info) {
        return 0;
    }
    if (info->relayHost.empty() ||
        info->relayHost.find_first_of("/?#@ \r\n") != std::string::npos) {
        __builtin_trap();
    }
    for (const auto& [name, value] : info->cookies) {
        if (name.empty() || value.empty() || name.front() == '$' ||
            value.find('\n') != std::string::npos) {
            __builtin_trap();
        }
    }
    return 0;
}
