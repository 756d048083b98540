// Host text from outside (URL authorities, configured device addresses) through the
// resolver's host-and-port split: whatever the text, the host is a piece of it and
// a port taken from the text is exactly what follows its colon.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/net/host_port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string fallback = "http";
    const quorvel::HostAndService split = quorvel::splitHostPort(text, fallback);
    if (text.find(split.host) == std::string::npos) {
        __builtin_trap();
    }
    const bool ownPort =
        text == split.host + ":" + split.service || text == "[" + split.host + "]:" + split.service;
    if (split.service != fallback && !ownPort) {
        __builtin_trap();
    }
    if (ownPort && split.service.empty()) {
        __builtin_trap();  // "name:" keeps the fallback service
    }
    return 0;
}
