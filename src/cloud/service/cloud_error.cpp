/*
 * Turns a result code into text through a table indexed by CloudError value, so the two must keep
 * the same order: 3 gives "BadResponse", 6 gives "6".
 */
#include "cloud/service/cloud_error.h"

#include <array>

namespace quorvel::clouderror {

std::string toString(unsigned code) {
    static constexpr std::array<const char*, 6> kNames = {
        "NoError", "AuthFailed", "RequestFailed", "BadResponse", "IceSessionFailed", "Canceled"};
    if (code < kNames.size()) {
        return kNames[code];
    }
    return std::to_string(code);
}

}  // namespace quorvel::clouderror
