#include "foundation/tls/ssl_error_text.h"

#include <openssl/err.h>

namespace quorvel {

std::string takeSslErrorText() {
    const unsigned long code = ERR_get_error();
    if (code == 0) {
        return "[No error]";
    }
    // OpenSSL 3 keeps no function names; that part of the text stays empty.
    const char* library = ERR_lib_error_string(code);
    const char* reason = ERR_reason_error_string(code);
    std::string text = library != nullptr ? library : "";
    text += "::";
    text += reason != nullptr ? reason : "";
    return text;
}

}  // namespace quorvel
