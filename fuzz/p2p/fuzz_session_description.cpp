// Session descriptions as the signalling service hands them over: the parser may
// refuse them by its result or by BadFormatError or std::invalid_argument, never
// otherwise, and what it accepts carries credentials a check can use.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "foundation/base/bad_format_error.h"
#include "foundation/net/socket_address.h"
#include "p2p/ice/session_description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvel;
    const char* text = reinterpret_cast<const char*>(data);
    const ice::NameTable names = {{"cam.local", SocketAddress(inet::IPv4, "10.0.0.1", 0)}};
    ice::SessionDescription description;
    try {
        if (ice::parseSessionDescription(StringSection(text, text + size), description, names) &&
            (description.ufrag.empty() || description.password.empty() ||
             description.ufrag.size() > ice::kMaxRemoteUfragLength ||
             description.password.size() > ice::kMaxRemotePasswordLength)) {
            __builtin_trap();
        }
    } catch (const BadFormatError&) {
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
