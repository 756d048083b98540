/*
 * Hands one fixed user name and password to whichever scheme asks, and builds the Basic header
 * value from such a pair.
 */
#include "http/auth/credentials.h"

#include "http/message/base64.h"

namespace quorvel {

bool SingleUserCredentialsProvider::getCredentials(const std::string&, const std::string&,
                                                   Credentials& credentials) {
    // On false the caller's `credentials` stay untouched; an empty password with a user name still
    // counts.
    if (userName_.empty()) {
        return false;
    }
    credentials.userName = userName_;
    credentials.password = password_;
    return true;
}

std::string makeBasicAuthorization(const Credentials& credentials) {
    const std::string pair = credentials.userName + ":" + credentials.password;
    return "Basic " + base64Encode(std::span<const char>(pair));
}

}  // namespace quorvel
