// Service login replies as the cloud service sends them: the reader refuses by an
// empty result, never by throwing, and a token it accepts fits in a header field.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/service/service_token_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const auto token = quorvel::readServiceToken(body);
    if (token && (token->empty() || token->find_first_of("\r\n ") != std::string::npos)) {
        __builtin_trap();
    }
    return 0;
}
